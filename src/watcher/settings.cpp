// Constants of the watcher (folders, log file, parser service URL) and the
// shared timing limits. Every value lives in an object that is never
// destroyed, so detached event threads may still read them while the process
// exits.
#include "settings.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform.h"

#ifndef RESUME_PARSER_URL_DEFAULT
#error "RESUME_PARSER_URL_DEFAULT must name the default upload endpoint"
#endif

namespace watcher {

namespace {

// Supplies the watcher's paths, service URL, access token and wait limits. Paths are computed on
// first use and kept in function-level statics, while the URL and the timing limits sit in slots
// whose mutex is held for each read and write, with copies handed out. The service URL comes from
// the environment or the build default, can be replaced at run time, and is judged by its scheme
// and host. The token is not cached: parser_token() searches its sources again on each call.
std::string _configured_api_url() {
    const char* from_env = std::getenv("RESUME_PARSER_URL");
    if (from_env != nullptr && *from_env != '\0') {
        return from_env;
    }
    return RESUME_PARSER_URL_DEFAULT;
}

std::string _lower(std::string text) {
    // tolower() is undefined for negative values other than EOF, so each byte is taken as unsigned
    // char first.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    bool valid = false;
};

UrlParts _split_url(const std::string& url) {
    UrlParts parts;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return parts;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        parts.scheme = _lower(scheme);
        parts.host = _lower(host);
        parts.valid = !parts.host.empty();
    }
    curl_free(scheme);
    curl_free(host);
    return parts;
}

bool _is_loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

struct TimingSlot {
    std::mutex lock;
    Timing value;
};

TimingSlot& _timing_slot() {
    static auto& slot = *new TimingSlot;
    return slot;
}

}  // namespace

const std::string& downloads_folder() {
    static const auto& value = *new std::string(platform::download_directory());
    return value;
}

std::string downloads_folder_problem() {
    if (!downloads_folder().empty()) {
        return {};
    }
    return "No home directory: HOME is not set to an absolute path and the password database has "
           "no entry for this user; there is no folder to watch.";
}

const std::string& app_dir() {
    static const auto& value = *new std::string(platform::application_directory().string());
    return value;
}

const std::string& log_file() {
    static const auto& value =
        *new std::string((std::filesystem::path(app_dir()) / "resume_watcher.log").string());
    return value;
}

namespace {

struct UrlSlot {
    std::mutex lock;
    // Read from the environment once, when _url_slot() first builds the slot; a later change of
    // the variable has no effect here.
    std::string url = _configured_api_url();
};

UrlSlot& _url_slot() {
    static auto& slot = *new UrlSlot;
    return slot;
}

}  // namespace

std::string api_url() {
    UrlSlot& slot = _url_slot();
    const std::lock_guard<std::mutex> guard(slot.lock);
    return slot.url;
}

void set_api_url(const std::string& url) {
    UrlSlot& slot = _url_slot();
    const std::lock_guard<std::mutex> guard(slot.lock);
    slot.url = url;
}

const std::string DOWNLOADS_FOLDER = downloads_folder();
const std::string APP_DIR = app_dir();
const std::string LOG_FILE = log_file();
// Bypasses the slot, so it keeps the configured endpoint after set_api_url() has replaced the one
// that api_url() returns.
const std::string API_URL = _configured_api_url();

std::string api_url_problem(const std::string& url) {
    const UrlParts parts = _split_url(url);
    if (!parts.valid) {
        return "The parser service URL is not a valid URL; no resume will be uploaded.";
    }
    if (parts.scheme == "https" || (parts.scheme == "http" && _is_loopback_host(parts.host))) {
        return {};
    }
    return "The parser service URL (scheme \"" + parts.scheme + "\", host \"" + parts.host +
           "\") is refused: only HTTPS is allowed, plain HTTP only to a loopback host; no resume "
           "will be uploaded.";
}

namespace {

constexpr const char* TOKEN_VARIABLE = "RESUME_PARSER_TOKEN";

// The token's value in an env file, read by the store's rules for such files
// (a leading "export ", quotes, a comment after a blank in an unquoted
// value), or nothing when the file does not set it.
std::optional<std::string> _token_in_env_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::optional<std::string> found;
    bool first = true;
    for (std::string line; std::getline(in, line);) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) {
            line.erase(0, 3);
        }
        first = false;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        line.erase(0, start);
        if (line.rfind("export ", 0) == 0) {
            // The search starts at 7, the length of "export "; when blanks alone follow, it finds
            // nothing, the whole line is erased and the test for '=' skips it.
            line.erase(0, line.find_first_not_of(' ', 7));
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, equals);
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name != TOKEN_VARIABLE) {
            continue;
        }
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const auto close = value.find(value.front(), 1);
            // For "a b" in double quotes the closing quote is at 4, so substr(1, 3) gives a b, and
            // what follows the quote is dropped. Without a closing quote the rest of the line is
            // the value.
            value = close == std::string::npos ? value.substr(1) : value.substr(1, close - 1);
        } else {
            // In abc # note the '#' at 4 follows a blank, so the value is cut to 4 characters and
            // then trimmed to abc; ab#c stays whole.
            for (std::size_t i = 1; i < value.size(); ++i) {
                if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
                    value.resize(i);
                    break;
                }
            }
            value.erase(value.find_last_not_of(" \t") + 1);
        }
        // The loop goes on, so the last assignment in the file wins. An empty value still counts
        // as found, which ends the search in parser_token().
        found = value;
    }
    return found;
}

std::optional<std::string> _token_from_working_folder() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::current_path(error);
    if (error) {
        return std::nullopt;
    }
    for (;;) {
        const std::filesystem::path candidate = folder / ".env";
        if (std::filesystem::is_regular_file(candidate, error)) {
            // The nearest .env ends the climb even when it does not set the token; folders further
            // up are not consulted then.
            return _token_in_env_file(candidate);
        }
        // The root folder is its own parent, which ends the loop.
        if (!folder.has_parent_path() || folder.parent_path() == folder) {
            return std::nullopt;
        }
        folder = folder.parent_path();
    }
}

}  // namespace

std::string parser_token() {
    if (auto from_app = _token_in_env_file(std::filesystem::path(app_dir()) / ".env")) {
        return *from_app;
    }
    if (const char* from_env = std::getenv(TOKEN_VARIABLE); from_env != nullptr) {
        return from_env;
    }
    return _token_from_working_folder().value_or("");
}

bool api_url_is_loopback(const std::string& url) {
    const UrlParts parts = _split_url(url);
    return parts.valid && _is_loopback_host(parts.host);
}

std::string api_url_problem() {
    return api_url_problem(api_url());
}

Timing timing() {
    TimingSlot& slot = _timing_slot();
    const std::lock_guard<std::mutex> guard(slot.lock);
    return slot.value;
}

// An upload already under way keeps the copy it took from timing(); new limits apply from the next
// call of timing().
void set_timing(const Timing& t) {
    TimingSlot& slot = _timing_slot();
    const std::lock_guard<std::mutex> guard(slot.lock);
    slot.value = t;
}

}  // namespace watcher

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
#include <memory>
#include <mutex>

#include "platform.h"

#ifndef RESUME_PARSER_URL_DEFAULT
#error "RESUME_PARSER_URL_DEFAULT must name the default upload endpoint"
#endif

namespace watcher {

namespace {

std::string _configured_api_url() {
    const char* from_env = std::getenv("RESUME_PARSER_URL");
    if (from_env != nullptr && *from_env != '\0') {
        return from_env;
    }
    return RESUME_PARSER_URL_DEFAULT;
}

std::string _lower(std::string text) {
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

std::string api_url_problem() {
    return api_url_problem(api_url());
}

Timing timing() {
    TimingSlot& slot = _timing_slot();
    const std::lock_guard<std::mutex> guard(slot.lock);
    return slot.value;
}

void set_timing(const Timing& t) {
    TimingSlot& slot = _timing_slot();
    const std::lock_guard<std::mutex> guard(slot.lock);
    slot.value = t;
}

}  // namespace watcher

// The user's download folder, as the desktop's user-dirs.dirs names it.
//
// The file holds shell-style lines such as
//   XDG_DOWNLOAD_DIR="$HOME/Téléchargements"
// with the value in double quotes, either an absolute path or one that starts
// with $HOME; a backslash takes the next character as it is.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform.h"

namespace platform {

namespace {

constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR";

// The value of one line that sets KEY, or nothing for any other line.
std::optional<std::string> _value_of_line(std::string_view line) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line.substr(at, KEY.size()) != KEY) {
        return std::nullopt;
    }
    at += KEY.size();
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos || line[at] != '=') {
        return std::nullopt;
    }
    ++at;
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) {
        return std::string();
    }
    std::string value;
    if (line[at] != '"') {
        // Unquoted: the word up to a blank or a comment.
        const std::size_t end = line.find_first_of(" \t#", at);
        return std::string(line.substr(at, end == std::string_view::npos ? end : end - at));
    }
    for (std::size_t i = at + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            return value;
        }
        if (c == '\\' && i + 1 < line.size()) {
            value += line[++i];
        } else {
            value += c;
        }
    }
    return std::nullopt;  // no closing quote: not a setting
}

std::filesystem::path _config_home(const std::string& home) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        return xdg;
    }
    return std::filesystem::path(home) / ".config";
}

}  // namespace

std::string download_directory_from_user_dirs(const std::string& content,
                                              const std::filesystem::path& home) {
    std::string found;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::optional<std::string> value = _value_of_line(line);
        if (!value) {
            continue;
        }
        std::string path = *value;
        if (path == "$HOME" || path.rfind("$HOME/", 0) == 0) {
            path = home.string() + path.substr(std::string_view("$HOME").size());
        } else if (path.empty() || path.front() != '/') {
            continue;
        }
        found = std::filesystem::path(path).lexically_normal().string();
        if (found.size() > 1 && found.back() == '/') {
            found.pop_back();
        }
    }
    return found;
}

std::string download_directory() {
    const std::string home = home_directory();
    if (home.empty()) {
        return {};
    }
    std::ifstream file(_config_home(home) / "user-dirs.dirs", std::ios::binary);
    if (file) {
        const std::string content((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        if (std::string folder = download_directory_from_user_dirs(content, home);
            !folder.empty()) {
            return folder;
        }
    }
    return (std::filesystem::path(home) / "Downloads").string();
}

}  // namespace platform

// Where paths lead and which file they name; see file_checks.h.
#include "file_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace watcher {

namespace {

// An in-place rewrite keeps device and inode, so only the size or the modification time, kept to
// the nanosecond, can tell it from the file seen before.
FileIdentity _identity(const struct stat& info) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::int64_t>(info.st_size);
    identity.mtime_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    identity.mtime_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return identity;
}

std::optional<std::string> _real_path(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence the free deleter. It
    // returns null when a component is missing or links form a loop.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

// The resolved folder that holds `path`.
std::optional<std::string> _real_folder(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        return std::nullopt;
    }
    // The last component is cut off before links are resolved, so a link is judged by the folder
    // it sits in, not by the one its target sits in.
    return _real_path(absolute.lexically_normal().parent_path().string());
}

bool _inside(const std::string& real_target, const std::string& real_folder) {
    // The root already ends in a slash; the general test below would look for a second one at
    // index 1 and reject "/etc".
    if (real_folder == "/") {
        return real_target.size() > 1 && real_target.front() == '/';
    }
    // The slash test stops sibling folders with a common prefix: for "/a/in" and "/a/inbox/x" the
    // first five characters match, but index 5 holds 'b'. The folder itself does not count as
    // inside.
    return real_target.size() > real_folder.size() + 1 &&
           real_target.compare(0, real_folder.size(), real_folder) == 0 &&
           real_target[real_folder.size()] == '/';
}

// The path the kernel holds for the open file `fd`, when it still has one.
std::optional<std::string> _path_of_descriptor(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    // Descriptors without a file path, such as pipes, give text like "pipe:[123]", which has no
    // leading slash. readlink adds no terminator, so the string is built from the length.
    if (length <= 0 || buffer[0] != '/') {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<FileIdentity> identity_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    return _identity(info);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return _identity(info);
}

bool opened_outside_folder(int fd, const std::string& path) {
    const std::optional<std::string> folder = _real_folder(path);
    if (!folder) {
        // An unresolvable folder counts as outside, so doubt leads to refusal.
        return true;
    }
    std::optional<std::string> target = _path_of_descriptor(fd);
    if (!target) {
        // Without /proc: the path's resolved target, when it is the very file
        // that is open.
        target = _real_path(path);
        struct stat open_info {};
        struct stat named_info {};
        // The path may have been given another file since the open, so device and inode must both
        // match before its target stands for the descriptor.
        if (!target || ::fstat(fd, &open_info) != 0 || ::stat(target->c_str(), &named_info) != 0 ||
            open_info.st_dev != named_info.st_dev || open_info.st_ino != named_info.st_ino) {
            return true;
        }
    }
    return !_inside(*target, *folder);
}

bool link_leads_outside(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself, where stat would follow it and never report one.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return false;
    }
    const std::optional<std::string> target = _real_path(path);
    const std::optional<std::string> folder = _real_folder(path);
    if (!target) {
        return false;
    }
    // Here the target exists, so an unresolvable folder counts as outside, as in
    // opened_outside_folder.
    return !folder || !_inside(*target, *folder);
}

}  // namespace watcher

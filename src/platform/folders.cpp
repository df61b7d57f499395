// The home, application and resource directories.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform.h"

namespace platform {

namespace {

// XDG_DATA_HOME counts only when it is absolute, as the XDG base directory
// rules say; otherwise ~/.local/share, or nothing without a home.
std::filesystem::path _data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        return xdg;
    }
    const std::string home = home_directory();
    if (home.empty()) {
        return {};
    }
    return std::filesystem::path(home) / ".local" / "share";
}

// A folder under /usr belongs to the package manager even when the user
// (root) may write there.
bool _writable_folder(const std::filesystem::path& folder) {
    // The path is normalised as text, without following symlinks, so /opt/../usr/bin counts as
    // /usr/bin. The slash in the prefix test keeps a sibling such as /usrlocal from matching.
    const std::string text = folder.lexically_normal().string();
    if (text == "/usr" || text.rfind("/usr/", 0) == 0) {
        return false;
    }
    return ::access(folder.c_str(), W_OK) == 0;
}

// Every missing folder on the way is made private to the user.
void _make_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    // An absolute path yields "/" first, then one name at a time, so each parent is tried before
    // its child. For a folder that exists mkdir fails and leaves its mode as it was.
    for (const auto& part : folder) {
        partial /= part;
        ::mkdir(partial.c_str(), 0700);
    }
}

}  // namespace

std::string home_directory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    // sysconf gives -1 when the system names no size, and the buffer then starts at 16384 bytes.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // getpwuid_r returns its error number, and ERANGE means the buffer is too small. From 16384
    // bytes, six doublings reach the 1 MiB cap, where one last try is made.
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // A user without an entry gives error 0 and a null found. pw_dir points into buffer, so it
    // must be copied into the returned string before buffer goes.
    if (error == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

std::filesystem::path executable_directory() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) {
        // This call resets error, so the next test concerns the working directory alone.
        const std::filesystem::path cwd = std::filesystem::current_path(error);
        return error ? std::filesystem::path("/") : cwd;
    }
    return exe.parent_path();
}

std::filesystem::path application_directory_for(const std::filesystem::path& exe_dir) {
    if (_writable_folder(exe_dir)) {
        return exe_dir;
    }
    const std::filesystem::path data_home = _data_home();
    if (data_home.empty()) {
        return exe_dir;
    }
    const std::filesystem::path folder = data_home / "resume-automation";
    _make_private_folders(folder);
    return folder;
}

std::filesystem::path application_directory() {
    return application_directory_for(executable_directory());
}

std::filesystem::path resource_directory_for(const std::filesystem::path& exe_dir) {
    // The order lets assets beside the program win over installed ones. From /opt/x/bin the second
    // candidate is /opt/x/share/resume-automation.
    for (const std::filesystem::path& candidate :
         {exe_dir, (exe_dir / ".." / "share" / "resume-automation").lexically_normal(),
          std::filesystem::path("/usr/share/resume-automation")}) {
        // With an error code, a candidate that cannot be examined counts as having no assets
        // instead of throwing.
        std::error_code error;
        if (std::filesystem::is_directory(candidate / "assets", error)) {
            return candidate;
        }
    }
    return exe_dir;
}

}  // namespace platform

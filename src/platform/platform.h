// The rules of the machine that every program of the desk follows: where the
// user's home and download folders are, where a program keeps its writable
// files (the application directory) and finds its read-only ones (the
// resource directory), the lock that keeps one watcher per application
// directory, and how a text from outside is shown on one line.
//
// The library sits below the subsystems: the watcher, the store, the parser
// service and the console all take these answers from here, so no two copies
// of a rule can drift apart, and the subsystems still never call each other.
// Nothing here logs; failures are values (an empty path, an unheld lock).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// HOME when it names an absolute path, else the password database's home of
// the real user (getpwuid_r), else empty. A relative or missing HOME would
// make every folder below it relative to whatever the working directory is.
std::string home_directory();

// The folder holding the running executable (from /proc/self/exe), or the
// working directory when that cannot be read.
std::filesystem::path executable_directory();

// Where a program installed in `exe_dir` keeps its writable files: `exe_dir`
// itself when the user may write there and it is not under /usr (a build
// tree, a copy on a USB stick); else $XDG_DATA_HOME/resume-automation, or
// home_directory()/.local/share/resume-automation when XDG_DATA_HOME is unset
// or not absolute, with every missing folder on the way made with mode 0700.
// With neither an absolute XDG_DATA_HOME nor a home directory the answer is
// `exe_dir`, never a path relative to the working directory.
std::filesystem::path application_directory_for(const std::filesystem::path& exe_dir);
// application_directory_for(executable_directory()).
std::filesystem::path application_directory();

// Where a program installed in `exe_dir` finds its read-only files: the first
// of `exe_dir`, `exe_dir`/../share/resume-automation and
// /usr/share/resume-automation that holds an assets folder; `exe_dir` when
// none does.
std::filesystem::path resource_directory_for(const std::filesystem::path& exe_dir);

// The user's download folder: XDG_DOWNLOAD_DIR as set in user-dirs.dirs of
// the configuration home ($XDG_CONFIG_HOME when absolute, else
// home_directory()/.config), with "$HOME" at its start replaced by the home
// directory; else home_directory()/Downloads. Empty when there is no home
// directory.
std::string download_directory();
// The XDG_DOWNLOAD_DIR value that the user-dirs.dirs text `content` sets,
// relative to `home`: an absolute path, or empty when the text sets none (or
// only a relative path, which the format does not allow). A later line wins
// over an earlier one.
std::string download_directory_from_user_dirs(const std::string& content,
                                              const std::filesystem::path& home);

// One holder per application directory: an exclusive flock() on a file in
// the folder. The kernel drops the lock when its holder ends, however it
// ends, so a crashed holder never blocks the next start. The file tells a
// refused caller who holds it: the holder's pid, its program name and the
// folder it watches.
class InstanceLock {
public:
    struct Holder {
        pid_t pid = 0;
        std::string program;
        std::string folder;
    };

    // Takes the lock on `lock_file` at once, or holds nothing. `program` and
    // `folder` are what a refused caller is told.
    InstanceLock(const std::filesystem::path& lock_file, const std::string& program,
                 const std::string& folder);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool held() const { return _fd >= 0; }
    // When held() is false: the one who holds the lock, as its file says
    // (its pid may be 0 when it has not yet written the file), or nothing
    // when the file could not be opened at all (why is in error()).
    const std::optional<Holder>& holder() const { return _holder; }
    const std::string& error() const { return _error; }
    // Rewrites the folder that a refused caller is told about (a window
    // whose run watches another folder than the one it started with).
    void set_folder(const std::string& folder);

private:
    void _write(const std::string& folder);

    int _fd = -1;
    std::string _program;
    std::optional<Holder> _holder;
    std::string _error;
};

// The lock file of the watcher in `app_dir`: "resume-watcher.lock".
std::filesystem::path watcher_lock_file(const std::filesystem::path& app_dir);

// The text a refused program reports: "PROGRAM is already watching FOLDER
// (pid N)".
std::string already_watching_message(const InstanceLock::Holder& holder);

// `text` as one line of a log or a terminal shows it, with every byte
// visible and nothing that moves the cursor or reorders the line: line breaks
// become \n and \r, the other C0 controls, DEL and bytes that are not UTF-8
// \xNN, and the C1 controls, the line and paragraph separators and the
// bidirectional controls \u{XXXX}. Tabs stay tabs, or become \x09 where
// they would move a table's columns.
enum class Tabs { KEPT, ESCAPED };
std::string escape_controls(std::string_view text, Tabs tabs = Tabs::KEPT);

}  // namespace platform

// Temporary folders, bounded waiting and the capture of activity-log lines.
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "activity_log.h"

// Ties scratch files, child processes, log capture and stderr redirection to object lifetimes, so
// leaving a test's scope undoes them. Child output goes to files that the parent reads back with
// read_text, while log lines arrive through a callback into a mutex-guarded store. The bounded
// waits on both are built on wait_for, which re-evaluates a condition instead of being notified.
// The environ table declared here is what a ChildProcess starts from when it builds its child's
// environment.
extern char** environ;

#if defined(__SANITIZE_THREAD__)
// cpp-httplib comes as an uninstrumented shared library; ThreadSanitizer
// reports the std::regex objects that it shares between its worker threads
// from inside it, without any frame of ours. Every program that links these
// helpers runs the HTTPS stand-in, so the suppression lives here.
//
// Qt is uninstrumented too: its own locks and atomics are invisible, so the
// memory that its worker threads (image conversion, the painting thread
// pool) allocate, copy and free through the intercepted C library looks
// unsynchronised. The same holds for GLib, whose main contexts and slice
// allocator Qt's event dispatcher uses on each of those threads.
// OpenSSL is uninstrumented as well: the uploads share one certificate store,
// whose reference counts and caches OpenSSL guards with its own atomics.
// called_from_lib ignores only the interceptors called from inside those
// libraries; every access made by our code is still checked.
extern "C" const char* __tsan_default_suppressions() {
    // Each suppression ends with a newline, and the adjacent literals join into one string. The
    // patterns contain library version suffixes, so a library with another suffix, such as
    // libcrypto.so.4, would need its own entry.
    return "race:libcpp-httplib.so\n"
           "called_from_lib:libcrypto.so.3\n"
           "called_from_lib:libssl.so.3\n"
           "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n";
}
#endif

namespace test_support {

TempDir::TempDir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    // The lookup fails when, for example, TMPDIR names something that is not a directory; /tmp
    // then serves as the base.
    if (ec) {
        base = "/tmp";
    }
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and afterwards it holds the real folder name.
    std::string pattern = (base / "resume-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    _path = pattern;
}

// Cleans up with error codes only, because a destructor that throws would end the program.
TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken permissions away from the folder, and its entries can't be listed or
    // removed without them. Only the top folder gets them back, not its subfolders.
    std::filesystem::permissions(_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(_path, ec);
}

// Replaces an existing file of that name. A name with a subfolder works only if that subfolder
// exists, since no folders are created here.
std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::filesystem::path file = _path / name;
    write_text(file, content);
    return file.string();
}

// A file that is missing or can't be opened reads as an empty string, not an error.
// ChildProcess::wait_for_output and similar polls can therefore treat "nothing there yet" like
// "not found yet".
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::filesystem::path& file, const std::string& content) {
    // Binary mode keeps the bytes exactly as given. A failed open also leaves the stream in a
    // failed state, so the check below covers it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
              std::chrono::milliseconds step) {
    // The steady clock keeps the deadline unaffected by changes to the system time. The timeout
    // does not interrupt a running condition, so a slow one can exceed it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last evaluation catches a condition that became true after the check above. With
            // a zero timeout the condition may thus run twice, so it must tolerate repeated calls.
            return condition();
        }
        std::this_thread::sleep_for(step);
    }
}

namespace {

// Reads exactly `digits` decimal digits at `pos` and tests the value against the inclusive range.
// For "06" at position 5 of a stamp the value goes 0, then 0 * 10 + 6 = 6, which lies within 1 to
// 12. Signs and spaces are refused, as is a field that runs past the end.
bool _number_at(const std::string& text, std::size_t pos, std::size_t digits, int low, int high) {
    if (pos + digits > text.size()) {
        return false;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value >= low && value <= high;
}

}  // namespace

// The length test comes first because the separators are then read by index. Fields are checked
// one by one, not as a calendar date, so 2024-02-31 passes; text after the 23 characters is
// ignored.
bool starts_with_stamp(const std::string& text) {
    // 0123456789012345678901
    // 2024-06-03 14:05:09,041
    return text.size() >= 23 && _number_at(text, 0, 4, 0, 9999) && text[4] == '-' &&
           _number_at(text, 5, 2, 1, 12) && text[7] == '-' && _number_at(text, 8, 2, 1, 31) &&
           text[10] == ' ' && _number_at(text, 11, 2, 0, 23) && text[13] == ':' &&
           _number_at(text, 14, 2, 0, 59) && text[16] == ':' && _number_at(text, 17, 2, 0, 59) &&
           text[19] == ',' && _number_at(text, 20, 3, 0, 999);
}

std::optional<ParsedLine> parse_log_line(const std::string& text) {
    if (!starts_with_stamp(text) || text.compare(23, 2, " [") != 0) {
        return std::nullopt;
    }
    // In "2024-06-03 14:05:09,041 [INFO] message" the stamp fills 0 to 22, " [" sits at 23 and the
    // level starts at 25. "] " is found at 29, so the level has 29 - 25 = 4 characters and the
    // message starts at 31.
    const auto close = text.find("] ", 25);
    // An empty level is refused, and so is one holding a space, newline or bracket. Without that,
    // a "] " found far into the message could turn half the line into a level. The same characters
    // after the closing bracket are allowed.
    if (close == std::string::npos || close == 25 || text.find_first_of(" \n[", 25) < close) {
        return std::nullopt;
    }
    return ParsedLine{text.substr(0, 23), text.substr(25, close - 25), text.substr(close + 2)};
}

LogCapture::LogCapture(const std::string& log_file) : _store(std::make_shared<Store>()) {
    if (log_file.empty()) {
        _dir = std::make_unique<TempDir>();
        _log_file = (_dir->path() / "resume_watcher.log").string();
    } else {
        _log_file = log_file;
    }
    watcher::setup_activity_log(_log_file);
    // The callback holds its own reference to the store and never touches the LogCapture itself,
    // so a call still running on another thread stays valid after the object is gone.
    std::shared_ptr<Store> store = _store;
    watcher::register_gui_callback([store](const std::string& text, const std::string& level) {
        std::shared_ptr<const std::function<void(const LogLine&)>> hook;
        {
            const std::lock_guard<std::mutex> guard(store->lock);
            store->lines.push_back({text, level});
            // The hook is copied under the lock and called after its release. It can therefore
            // call lines() or count() without deadlock, and the copied pointer keeps it alive if
            // on_line() replaces it meanwhile.
            hook = store->hook;
        }
        // Two tests are needed: the pointer is null until on_line() is called, and on_line() may
        // have been given an empty function.
        if (hook && *hook) {
            (*hook)(LogLine{text, level});
        }
    });
}

LogCapture::~LogCapture() {
    watcher::register_gui_callback(watcher::GuiCallback{});
}

std::vector<LogLine> LogCapture::lines() const {
    const std::lock_guard<std::mutex> guard(_store->lock);
    return _store->lines;
}

// Counts lines, not occurrences: a line that contains the text twice adds one. An empty needle
// matches every line.
std::size_t LogCapture::count(const std::string& needle) const {
    const std::lock_guard<std::mutex> guard(_store->lock);
    std::size_t n = 0;
    for (const LogLine& line : _store->lines) {
        if (line.text.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

// The lock is taken anew for each poll and is free during the sleeps, so writing threads can keep
// adding lines. Earlier lines count too, so waiting for a further one needs n set to the previous
// count plus one.
bool LogCapture::wait_for_count(const std::string& needle, std::size_t n,
                                std::chrono::milliseconds timeout) const {
    return wait_for([&] { return count(needle) >= n; }, timeout);
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    // Works on the copy from lines(), so the lock is not held while the texts are cut. A line
    // without "] " is kept whole.
    for (const LogLine& line : lines()) {
        const auto close = line.text.find("] ");
        out.push_back(close == std::string::npos ? line.text : line.text.substr(close + 2));
    }
    return out;
}

void LogCapture::on_line(std::function<void(const LogLine&)> hook) {
    auto shared = std::make_shared<const std::function<void(const LogLine&)>>(std::move(hook));
    const std::lock_guard<std::mutex> guard(_store->lock);
    _store->hook = std::move(shared);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Environment& env, const std::filesystem::path& cwd,
                           const std::filesystem::path& stdout_file,
                           const std::filesystem::path& stderr_file)
    : _stdout_file(stdout_file), _stderr_file(stderr_file) {
    // Inherited variables named in `env` are left out first, then those with a value are added.
    // With HOME mapped to "/x", the inherited HOME entry is dropped and "HOME=/x" appended; with
    // HOME mapped to nullopt, it is only dropped. This way an override never leaves two entries of
    // one name.
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (env.find(entry.substr(0, entry.find('='))) == env.end()) {
            entries.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    // The pointers refer into the strings of `entries`, so that vector must be complete first:
    // growing it later could move the strings. The same holds for `words` and argv below. Both
    // arrays must end with a null pointer.
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const auto target = [](const std::filesystem::path& file) {
        return file.empty() ? std::string("/dev/null") : file.string();
    };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, target(stdout_file).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, target(stderr_file).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added. The output files are opened before the folder
    // changes, so relative paths resolve against the parent's folder, where output() and
    // standard_output() look for them too.
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    // posix_spawn returns an error number and does not search PATH. After a failure the pid is set
    // to -1, which makes started() false and keeps the destructor and _reap() from acting on a
    // process that was never created.
    if (posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        _pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    // A recorded status means the child was already reaped, and its pid may since belong to
    // another process, so it must not be killed then.
    if (_pid > 0 && !_status) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
}

std::string ChildProcess::output() const {
    return _stderr_file.empty() ? std::string() : read_text(_stderr_file);
}

std::string ChildProcess::standard_output() const {
    return _stdout_file.empty() ? std::string() : read_text(_stdout_file);
}

bool ChildProcess::wait_for_output(const std::string& needle,
                                   std::chrono::milliseconds timeout) const {
    return wait_for([&] { return output().find(needle) != std::string::npos; }, timeout,
                    std::chrono::milliseconds(20));
}

void ChildProcess::signal(int number) const {
    ::kill(_pid, number);
}

bool ChildProcess::alive() {
    _reap();
    return !_status;
}

// Returns nullopt if the child is still running at the timeout, and does not kill it. The value is
// the raw wait status: on Linux, exit code 3 arrives as 768 and needs WIFEXITED and WEXITSTATUS to
// decode.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    wait_for([&] { return !alive(); }, timeout, std::chrono::milliseconds(10));
    return _status;
}

void ChildProcess::_reap() {
    if (_status || _pid <= 0) {
        return;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child runs. A child can be reaped only
    // once, so the status is stored and later calls return early.
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _status = status;
    }
}

std::filesystem::path private_program(const std::filesystem::path& program,
                                      const std::filesystem::path& folder) {
    const std::filesystem::path copy = folder / program.filename();
    std::error_code error;
    // The match is by file name alone, so two programs of the same name need different folders.
    if (std::filesystem::exists(copy, error)) {
        return copy;
    }
    // A hard link is quick and takes no extra space, but can't cross file systems. Any link error
    // leads to a real copy, which throws if it fails as well.
    std::filesystem::create_hard_link(program, copy, error);
    if (error) {
        std::filesystem::copy_file(program, copy);
    }
    return copy;
}

// ProgramFolder is the first base class, so its folder exists when the arguments for ChildProcess
// are worked out. It is also destroyed last, after a child still running has been killed and
// reaped.
WatcherProcess::WatcherProcess(const std::string& program, const std::filesystem::path& home,
                               const std::string& api_url, const std::filesystem::path& stderr_file,
                               const std::string& ca_bundle)
    : ChildProcess(private_program(program, program_folder.path()).string(), {},
                   {{"HOME", home.string()},
                    {"RESUME_PARSER_URL", api_url},
                    {"CURL_CA_BUNDLE", ca_bundle.empty() ? test_tls().ca_cert : ca_bundle}},
                   {}, {}, stderr_file) {}

StderrCapture::StderrCapture() : _file((_dir.path() / "stderr.txt").string()) {
    // Text already buffered belongs to the old target and must leave before fd 2 is switched.
    std::fflush(stderr);
    const int fd = ::open(_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open stderr capture");
    }
    // This duplicate is the only way back to the previous standard error. The destructor restores
    // it before the member _dir removes the folder with the capture file.
    _saved_fd = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    if (_saved_fd >= 0) {
        ::dup2(_saved_fd, 2);
        ::close(_saved_fd);
    }
}

std::string StderrCapture::text() const {
    // Pushes out what stdio may still hold, so that the file contains everything this process has
    // written through stderr so far.
    std::fflush(stderr);
    return read_text(_file);
}

}  // namespace test_support

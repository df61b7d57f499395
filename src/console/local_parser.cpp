// Starting and stopping the desktop program's own parser service.
#include "local_parser.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <QUrl>

#include "watcher.h"

namespace gui_app {

namespace {

// Pause between two looks in launch() and in the destructor, so either can overrun its time limit
// by about one step.
constexpr auto POLL_STEP = std::chrono::milliseconds(20);

bool is_loopback(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") ||
           host == QLatin1String("::1");
}

// HOST and PORT of "HOST:PORT" or "[V6]:PORT".
std::pair<std::string, std::string> split_listen(const std::string& listen) {
    // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:8000"
    // splits into "[::1]" and "8000", and the brackets then go because getaddrinfo takes the bare
    // address.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
        return {listen, ""};
    }
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return {host, listen.substr(colon + 1)};
}

bool executable_file(const std::filesystem::path& file) {
    std::error_code error;
    // Directories usually pass the X_OK test too, so the file type is checked first; the
    // error_code overload makes a missing file read as false instead of throwing.
    return std::filesystem::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

// The wait status once `pid` has ended, without waiting.
std::optional<int> ended(pid_t pid) {
    int status = 0;
    // This also reaps the child, so a status can be had just once. A later call for the same pid
    // gets -1 from waitpid and returns nullopt, which reads as "still running"; callers must drop
    // the pid after a status.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        return status;
    }
    return std::nullopt;
}

pid_t spawn(const std::string& program, const std::string& listen) {
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<std::string> args{program, "serve", "--listen", listen};
    // The pointers lead into the strings of `args`, which must stay unchanged until execv; the
    // closing null ends the list.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Taken before the fork so that the child can tell whether the desktop died before prctl took
    // effect, in which case no signal would ever come. Linux ties that signal to the forking
    // thread, so the end of the thread that calls spawn() ends the service too.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    // Ends the service when the desktop dies without stopping it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
        ::_exit(0);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::close(null_fd);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Starts `program` serving on `listen` and waits until it answers there, or
// for the ready limit (then it keeps starting). -1, after a WARNING line,
// when it cannot be started or ends first.
pid_t launch(const std::string& program, const std::string& listen, const LocalParserLimits& limits,
             const std::string& url) {
    const pid_t pid = spawn(program, listen);
    // Catches a failed fork only. A program that cannot be executed shows up as a child that exits
    // with code 127, which the loop below finds through ended().
    if (pid < 0) {
        watcher::log_warning("The local resume parser could not be started: " + program);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limits.ready;
    // The deadline is tested after the probe, so even a ready limit of zero gives the service one
    // try.
    while (!answers(listen)) {
        if (const auto status = ended(pid)) {
            watcher::log_warning("The local resume parser (" + program + " serve --listen " +
                                 listen + ") ended at start with status " +
                                 std::to_string(*status) + "; uploads to " + url +
                                 " fail until a parser service answers there.");
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            watcher::log_warning("The local resume parser does not answer on " + listen +
                                 " yet; it keeps starting.");
            return pid;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    return pid;
}

// How a child ended, for the activity log.
std::string describe_end(int status) {
    // waitpid is called without WUNTRACED, so a child has either exited or been killed. Exit code
    // 3 arrives as raw status 768 and is reported as 3.
    if (WIFSIGNALED(status)) {
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::optional<std::string> local_listen_address(const std::string& url_in_force,
                                                const std::string& local_default) {
    // An exact text match: any other URL, even an equivalent spelling, counts as a service that
    // the desktop does not run itself.
    if (url_in_force != local_default) {
        return std::nullopt;
    }
    const QUrl url(QString::fromStdString(local_default), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http") || !is_loopback(url.host())) {
        return std::nullopt;
    }
    const QString host = url.host().contains(':') ? "[" + url.host() + "]" : url.host();
    return (host + ":" + QString::number(url.port(80))).toStdString();
}

// Tests for a listener by connecting only; no request is sent, so any program that accepts on the
// port counts as answering.
bool answers(const std::string& listen) {
    const auto [host, port] = split_listen(listen);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return false;
    }
    bool accepted = false;
    // A name such as localhost can resolve to both an IPv6 and an IPv4 address while the service
    // listens on one, so the addresses are tried until one accepts.
    for (const addrinfo* entry = found; entry != nullptr && !accepted; entry = entry->ai_next) {
        const int fd =
            ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {
            continue;
        }
        accepted = ::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return accepted;
}

std::string find_parser_program(const std::filesystem::path& exe_dir,
                                const std::string& path_list) {
    if (executable_file(exe_dir / "resume-parser")) {
        return (exe_dir / "resume-parser").string();
    }
    std::size_t begin = 0;
    // For "/a::/b" begin takes the values 0, 3 and 4, then 7, which ends the loop. The empty entry
    // at 3 is skipped, so it does not stand for the working directory as it would in a shell.
    while (begin <= path_list.size()) {
        std::size_t end = path_list.find(':', begin);
        if (end == std::string::npos) {
            end = path_list.size();
        }
        const std::string folder = path_list.substr(begin, end - begin);
        if (!folder.empty() && executable_file(std::filesystem::path(folder) / "resume-parser")) {
            return (std::filesystem::path(folder) / "resume-parser").string();
        }
        begin = end + 1;
    }
    return {};
}

std::string find_parser_program() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    const char* path = std::getenv("PATH");
    // getenv returns null when PATH is unset, and a std::string must not be built from null.
    return find_parser_program(error ? std::filesystem::path() : exe.parent_path(),
                               path != nullptr ? path : "");
}

// Without a program to run, keep_running() can only report the end of this child; the destructor
// still stops it.
LocalParser::LocalParser(pid_t pid, std::chrono::milliseconds stop_limit)
    : _pid(pid), _stop_limit(stop_limit) {}

LocalParser::LocalParser(pid_t pid, std::string program, std::string listen,
                         LocalParserLimits limits)
    : _pid(pid),
      _stop_limit(limits.stop),
      _program(std::move(program)),
      _listen(std::move(listen)),
      _limits(limits) {}

bool LocalParser::keep_running() {
    if (_pid <= 0) {
        return false;
    }
    const std::optional<int> status = ended(_pid);
    if (!status) {
        return true;
    }
    const pid_t old = _pid;
    // The child is reaped and the system may reuse its number, so the pid is cleared before
    // anything else; otherwise the destructor could signal an unrelated process.
    _pid = -1;
    const std::string url = "http://" + _listen + "/";
    if (_program.empty()) {
        watcher::log_warning("The local resume parser (pid " + std::to_string(old) + ") " +
                             describe_end(*status) + "; uploads to it fail from now on.");
        return false;
    }
    if (answers(_listen)) {
        watcher::log_warning("The local resume parser (pid " + std::to_string(old) + ") " +
                             describe_end(*status) + "; another service answers on " + _listen +
                             " now, so it is not started again.");
        return false;
    }
    watcher::log_warning("The local resume parser (pid " + std::to_string(old) + ") " +
                         describe_end(*status) + "; starting it again on " + _listen + ".");
    // Blocks for up to about the ready limit. A failure leaves -1 in _pid, so later calls return
    // false at once and do not try again.
    _pid = launch(_program, _listen, _limits, url);
    if (_pid < 0) {
        return false;
    }
    watcher::log_info("Started the local resume parser again: " + _program + " serve --listen " +
                      _listen);
    return true;
}

LocalParser::~LocalParser() {
    // A child that has already ended is reaped by this check and must not be signalled.
    if (_pid <= 0 || ended(_pid)) {
        return;
    }
    ::kill(_pid, SIGTERM);
    // The service gets this long to finish after SIGTERM, and the destructor blocks meanwhile.
    // After SIGKILL the last waitpid may wait without a limit, since the signal cannot be ignored,
    // and it leaves no zombie.
    const auto deadline = std::chrono::steady_clock::now() + _stop_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ended(_pid)) {
            return;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
}

std::unique_ptr<LocalParser> start_local_parser(const std::string& url_in_force,
                                                const std::string& local_default,
                                                const std::string& program,
                                                const LocalParserLimits& limits) {
    const std::optional<std::string> listen = local_listen_address(url_in_force, local_default);
    // Null here means that there is nothing to own: the URL is not the local default, or a service
    // already answers and must not be stopped by this program.
    if (!listen || answers(*listen)) {
        return nullptr;
    }
    if (program.empty()) {
        watcher::log_warning(
            "No resume-parser program beside this program or on PATH: uploads to " + url_in_force +
            " fail until a parser service answers there (or set "
            "RESUME_PARSER_URL to one).");
        return nullptr;
    }
    const pid_t pid = launch(program, *listen, limits, url_in_force);
    if (pid < 0) {
        return nullptr;
    }
    watcher::log_info("Started the local resume parser: " + program + " serve --listen " + *listen);
    // The returned object owns the child, and destroying it stops the service, so the caller keeps
    // it for as long as uploads need the parser.
    return std::make_unique<LocalParser>(pid, program, *listen, limits);
}

}  // namespace gui_app

#include "worker.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

extern char** environ;

namespace parser {

namespace {

using Clock = std::chrono::steady_clock;

// A child that runs out of memory in our own code ends with this status;
// inside a C library it may as well end from a signal.
constexpr int OUT_OF_MEMORY_EXIT = 3;
constexpr int BAD_ARGUMENTS_EXIT = 2;
// The worker parent's end of the control socket.
constexpr int CONTROL_FD = 3;
// More than any record; a child that writes this much is not well.
constexpr std::size_t MAX_OUTPUT = 64u * 1024 * 1024;
constexpr std::size_t MAX_PATH_BYTES = 16 * 1024;
// The child's own timer kills it at the wall-clock limit. The worker parent
// kills a child still there this much later, and the service gives up on a
// worker parent that has not answered by then.
constexpr auto PARENT_BACKSTOP = std::chrono::seconds(1);
constexpr auto SERVICE_BACKSTOP = std::chrono::seconds(5);
// A worker parent that dies sooner than this after its start is started
// again this much later (or when the next document needs it), not at once.
constexpr auto STEADY_LIFETIME = std::chrono::seconds(1);

// Service to worker parent: one document. The output pipe's write end
// travels with it as SCM_RIGHTS; the path follows the header.
struct RequestHeader {
    std::uint64_t id;
    std::uint32_t path_size;
};

// Worker parent to service: how one child ended.
struct Reply {
    std::uint64_t id = 0;
    std::int32_t fork_errno = 0;  // the child could not be made
    std::int32_t status = 0;      // as waitpid gives it
    std::int64_t cpu_us = 0;
    std::int64_t elapsed_us = 0;
    std::int32_t killed_late = 0;  // the worker parent killed it past its time
    std::int64_t peak_rss_kib = 0;
};

const char* failure_key(Failure failure) {
    switch (failure) {
        case Failure::none:
            return "none";
        case Failure::unsupported_format:
            return "unsupported_format";
        case Failure::encrypted:
            return "encrypted";
        case Failure::damaged:
            return "damaged";
        case Failure::too_large:
            return "too_large";
        case Failure::no_text:
            return "no_text";
    }
    return "damaged";
}

std::optional<Failure> failure_from_key(const std::string& key) {
    for (Failure failure : {Failure::none, Failure::unsupported_format, Failure::encrypted,
                            Failure::damaged, Failure::too_large, Failure::no_text}) {
        if (key == failure_key(failure)) {
            return failure;
        }
    }
    return std::nullopt;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    void reset(int fd = -1) {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = fd;
    }

private:
    int _fd = -1;
};

std::filesystem::path self_program() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

// The environment of the worker parent: the service's, with OCR's thread
// pool held to one thread, so that the worker parent stays single-threaded
// (it forks), the CPU limit measures one document's work, and eight children
// do not start eight pools each.
std::vector<std::string> worker_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "OMP_THREAD_LIMIT=", 17) != 0) {
            env.emplace_back(*entry);
        }
    }
    env.emplace_back("OMP_THREAD_LIMIT=1");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

std::string signal_name(int number) {
    const char* text = ::sigabbrev_np(number);
    return text != nullptr ? std::string("SIG") + text : "signal " + std::to_string(number);
}

// Reads the child's output until every writer has closed the pipe or the
// deadline passes. False on the deadline or on too much output.
bool read_output(int fd, Clock::time_point deadline, std::string& out, bool& overflow) {
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        struct pollfd entry {
            fd, POLLIN, 0
        };
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            return true;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return true;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > MAX_OUTPUT) {
            overflow = true;
            return false;
        }
    }
}

bool parse_number(const std::string& text, long long low, long long high, long long& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && value >= low && value <= high;
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
    struct rlimit limit {
        soft, hard
    };
    ::setrlimit(resource, &limit);
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

long long microseconds(const struct timeval& value) {
    return static_cast<long long>(value.tv_sec) * 1'000'000 + value.tv_usec;
}

// ---- the worker parent's side ---------------------------------------------

struct ChildLimits {
    long long cpu_seconds = 30;
    long long memory_mib = 0;
    long long wall_ms = 60'000;
    bool allow_ocr = true;
};

// The child: from the fork to its outcome on standard output. Never returns.
[[noreturn]] void run_child(int output, const std::string& file, const ChildLimits& limits,
                            pid_t worker_parent) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The child ends with the worker parent (which ends with the service).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != worker_parent) {
        std::_Exit(BAD_ARGUMENTS_EXIT);
    }
    if (::dup2(output, STDOUT_FILENO) < 0) {
        std::_Exit(BAD_ARGUMENTS_EXIT);
    }
    // The control socket and every other document's descriptor stay with
    // the worker parent.
    ::close_range(3, ~0U, 0);

    // The limits are in place before the file is opened. The hard CPU limit
    // one second later kills a child that survives SIGXCPU; the timer kills
    // one that passes its wall-clock time, whatever it is doing.
    if (limits.cpu_seconds > 0) {
        const auto soft = static_cast<rlim_t>(limits.cpu_seconds);
        set_limit(RLIMIT_CPU, soft, soft + 1);
    }
    if (limits.memory_mib > 0 && ADDRESS_SPACE_LIMIT_USABLE) {
        const auto bytes = static_cast<rlim_t>(limits.memory_mib) * 1024u * 1024u;
        set_limit(RLIMIT_AS, bytes, bytes);
    }
    if (limits.wall_ms > 0) {
        struct sigevent event {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGKILL;
        timer_t timer{};
        if (::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
            struct itimerspec when {};
            when.it_value.tv_sec = static_cast<time_t>(limits.wall_ms / 1000);
            when.it_value.tv_nsec = static_cast<long>(limits.wall_ms % 1000) * 1'000'000;
            ::timer_settime(timer, 0, &when, nullptr);
        }
    }
    ParseOptions options;
    options.allow_ocr = limits.allow_ocr;
    try {
        const ParseOutcome outcome = parse_resume_file(file, options);
        nlohmann::json answer = {{"failure", failure_key(outcome.failure)},
                                 {"detail", outcome.detail}};
        if (outcome.failure == Failure::none) {
            answer["record"] = outcome.record;
        }
        std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text += '\n';
        // One parse per process: its memory goes back with the process, so
        // the libraries' clean-up at exit is skipped (it costs time, and a
        // leak checker's report at exit would read as a failed parse).
        std::_Exit(write_all(STDOUT_FILENO, text) ? 0 : 1);
    } catch (const std::bad_alloc&) {
        std::_Exit(OUT_OF_MEMORY_EXIT);
    } catch (const std::exception&) {
        const nlohmann::json answer = {{"failure", failure_key(Failure::damaged)},
                                       {"detail", "the document could not be read"}};
        std::_Exit(write_all(STDOUT_FILENO, answer.dump() + "\n") ? 0 : 1);
    }
}

struct RunningChild {
    std::uint64_t id = 0;
    Clock::time_point started;
    Clock::time_point backstop;
    bool killed_late = false;
};

void send_reply(const Reply& reply) {
    while (::send(CONTROL_FD, &reply, sizeof reply, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Reaps every child that has ended and tells the service how each did.
void reap_children(std::map<pid_t, RunningChild>& running) {
    for (;;) {
        int status = 0;
        struct rusage usage {};
        const pid_t pid = ::wait4(-1, &status, WNOHANG, &usage);
        if (pid <= 0) {
            return;
        }
        const auto found = running.find(pid);
        if (found == running.end()) {
            continue;
        }
        Reply reply;
        reply.id = found->second.id;
        reply.status = status;
        reply.cpu_us = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
        reply.elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               Clock::now() - found->second.started)
                               .count();
        reply.killed_late = found->second.killed_late ? 1 : 0;
        reply.peak_rss_kib = usage.ru_maxrss;
        running.erase(found);
        send_reply(reply);
    }
}

// Takes one request off the control socket and forks its child. False when
// the service has gone (the socket closed).
bool take_request(std::map<pid_t, RunningChild>& running, const ChildLimits& limits) {
    RequestHeader header{};
    std::string path(MAX_PATH_BYTES, '\0');
    struct iovec parts[2] = {{&header, sizeof header}, {path.data(), path.size()}};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(CONTROL_FD, &message, MSG_CMSG_CLOEXEC);
    if (got == 0) {
        return false;
    }
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    Fd output;
    for (struct cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_RIGHTS &&
            item->cmsg_len == CMSG_LEN(sizeof(int))) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(item), sizeof fd);
            output.reset(fd);
        }
    }
    Reply refusal;
    refusal.id = header.id;
    if (static_cast<std::size_t>(got) < sizeof header || output.get() < 0 ||
        header.path_size != static_cast<std::size_t>(got) - sizeof header) {
        refusal.fork_errno = EINVAL;
        send_reply(refusal);
        return true;
    }
    path.resize(header.path_size);
    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        refusal.fork_errno = errno;
        send_reply(refusal);
        return true;
    }
    if (pid == 0) {
        run_child(output.get(), path, limits, self);
    }
    RunningChild child;
    child.id = header.id;
    child.started = Clock::now();
    child.backstop = child.started + std::chrono::milliseconds(limits.wall_ms) + PARENT_BACKSTOP;
    running[pid] = child;
    return true;
}

// ---- the service's side ---------------------------------------------------

// Starts the worker parent with the control socket as its descriptor 3 and
// /dev/null on 0, 1 and 2, in a process group of its own, no other
// descriptor of the service (its sockets stay its own), default signal
// actions and an empty signal mask.
pid_t spawn_parent(const std::filesystem::path& program, std::vector<std::string> args, int control,
                   std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, control, CONTROL_FD);
    posix_spawn_file_actions_addclosefrom_np(&actions, CONTROL_FD + 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGCHLD}) {
        sigaddset(&defaults, number);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> env = worker_environment();
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    const int code =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (code != 0) {
        error = std::string("cannot start the parser process: ") + std::strerror(code);
        return -1;
    }
    return pid;
}

}  // namespace

struct WorkerParent::Impl {
    explicit Impl(WorkerSettings given) : settings(std::move(given)) {
        program = settings.program.empty() ? self_program() : settings.program;
    }

    struct Pending {
        std::uint64_t generation = 0;
        bool answered = false;
        bool parent_ended = false;
        Reply reply;
    };

    void keep();
    void start_parent();
    void end_parent();
    void take_replies();
    void wake_keeper() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
    WorkerResult judge(const Reply& reply, const std::string& output, bool overflow,
                       std::chrono::milliseconds elapsed) const;

    WorkerSettings settings;
    std::filesystem::path program;

    mutable std::mutex mutex;
    std::condition_variable changed;
    // The running worker parent; its control socket is shared with the
    // threads sending on it, so that it is closed only when none does.
    pid_t pid = -1;
    std::shared_ptr<Fd> control;
    std::uint64_t generation = 0;  // counts the starts (and failed starts)
    Clock::time_point started_at;
    std::string start_error;
    bool start_wanted = false;
    bool restart_wanted = false;
    std::optional<Clock::time_point> restart_at;
    bool stopping = false;
    int parsing = 0;  // parse() calls in progress
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, Pending*> pending;

    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    // Starts the worker parent and must outlive it: the parent-death signal
    // follows the thread that started a process, not the whole service.
    std::thread keeper;
};

void WorkerParent::Impl::start_parent() {
    ++generation;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        start_error = std::string("cannot make a socket: ") + std::strerror(errno);
        return;
    }
    auto ours = std::make_shared<Fd>(ends[0]);
    Fd theirs(ends[1]);
    // A worker parent that stops reading must not hold a sending thread for
    // good.
    struct timeval send_limit {
        5, 0
    };
    ::setsockopt(ours->get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    std::vector<std::string> args = {
        program.string(),
        WORKER_COMMAND,
        "--parent",
        std::to_string(::getpid()),
        "--cpu-seconds",
        std::to_string(settings.limits.cpu_seconds),
        "--memory-mib",
        std::to_string(ADDRESS_SPACE_LIMIT_USABLE ? settings.limits.memory_mib : 0),
        "--wall-ms",
        std::to_string(settings.limits.wall_time.count()),
    };
    if (!settings.allow_ocr) {
        args.emplace_back("--no-ocr");
    }
    std::string error;
    const pid_t started = spawn_parent(program, std::move(args), theirs.get(), error);
    if (started < 0) {
        start_error = error;
        return;
    }
    pid = started;
    control = std::move(ours);
    started_at = Clock::now();
    start_error.clear();
}

void WorkerParent::Impl::end_parent() {
    if (pid <= 0) {
        return;
    }
    // The group first, while the worker parent (alive or a zombie) still
    // holds its number: every child of it goes too.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    control.reset();
    for (auto& [id, waiting] : pending) {
        if (waiting->generation == generation) {
            waiting->parent_ended = true;
        }
    }
    changed.notify_all();
}

void WorkerParent::Impl::take_replies() {
    for (;;) {
        Reply reply;
        const ssize_t got = ::recv(control->get(), &reply, sizeof reply, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (got != static_cast<ssize_t>(sizeof reply)) {
            // Closed, broken or talking nonsense: the worker parent is done.
            // It is started again at once, or a moment later when it died
            // soon after its start (it may do so again, and at once).
            const bool steady = Clock::now() - started_at >= STEADY_LIFETIME;
            end_parent();
            restart_at = Clock::now() + (steady ? Clock::duration::zero() : STEADY_LIFETIME);
            return;
        }
        if (const auto found = pending.find(reply.id); found != pending.end()) {
            found->second->reply = reply;
            found->second->answered = true;
            pending.erase(found);
            changed.notify_all();
        }
    }
}

void WorkerParent::Impl::keep() {
    std::unique_lock lock(mutex);
    start_parent();
    changed.notify_all();
    for (;;) {
        if (stopping) {
            end_parent();
            // Parses waiting for a worker parent to start hear of the end too.
            changed.notify_all();
            return;
        }
        if (restart_wanted) {
            restart_wanted = false;
            end_parent();
            start_parent();
            changed.notify_all();
        } else if (start_wanted || (restart_at && *restart_at <= Clock::now())) {
            start_wanted = false;
            restart_at.reset();
            if (pid <= 0) {
                start_parent();
            }
            changed.notify_all();
        }
        int timeout = -1;
        if (restart_at) {
            timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           *restart_at - Clock::now())
                                           .count()) +
                      1;
            timeout = std::max(timeout, 0);
        }
        const std::shared_ptr<Fd> watched = control;
        lock.unlock();
        struct pollfd entries[2] = {{wake.get(), POLLIN, 0},
                                    {watched ? watched->get() : -1, POLLIN, 0}};
        const int ready = ::poll(entries, 2, timeout);
        lock.lock();
        if (ready <= 0) {
            continue;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
        }
        if (entries[1].revents != 0 && watched == control && control) {
            take_replies();
        }
    }
}

WorkerResult WorkerParent::Impl::judge(const Reply& reply, const std::string& output, bool overflow,
                                       std::chrono::milliseconds elapsed) const {
    WorkerResult result;
    result.elapsed = elapsed;
    if (reply.fork_errno != 0) {
        result.end = WorkerEnd::not_started;
        result.detail =
            std::string("cannot start the parser process: ") + std::strerror(reply.fork_errno);
        return result;
    }
    const int status = reply.status;
    if (overflow) {
        result.end = WorkerEnd::crashed;
        result.detail = "the parser process wrote more output than any record needs";
        return result;
    }
    const long long wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(settings.limits.wall_time).count();
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        const bool cpu_used_up =
            settings.limits.cpu_seconds > 0 &&
            reply.cpu_us >= static_cast<long long>(settings.limits.cpu_seconds) * 1'000'000;
        // SIGXCPU at the soft CPU limit, SIGKILL from the kernel at the hard
        // one (the child ignored the first); SIGKILL from the child's timer
        // at the wall-clock limit.
        if (number == SIGXCPU || (number == SIGKILL && cpu_used_up)) {
            result.end = WorkerEnd::cpu_limit;
            result.detail = "the parser process used up its CPU time (" + signal_name(number) + ")";
        } else if (number == SIGKILL && (reply.killed_late != 0 || reply.elapsed_us >= wall_us)) {
            result.end = WorkerEnd::wall_time_limit;
            result.detail = "the parser process ran past its time limit and was stopped";
        } else {
            result.end = WorkerEnd::crashed;
            result.detail = "the parser process died from " + signal_name(number);
        }
        return result;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == OUT_OF_MEMORY_EXIT) {
        result.end = WorkerEnd::memory_limit;
        result.detail = "the parser process ran out of its memory limit";
        return result;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.end = WorkerEnd::crashed;
        result.detail = "the parser process ended with status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status);
        return result;
    }
    const nlohmann::json answer = nlohmann::json::parse(output, nullptr, false);
    const auto failure =
        answer.is_object() && answer.contains("failure") && answer["failure"].is_string()
            ? failure_from_key(answer["failure"].get<std::string>())
            : std::nullopt;
    if (!failure) {
        result.end = WorkerEnd::crashed;
        result.detail = "the parser process gave no readable outcome";
        return result;
    }
    result.end = WorkerEnd::finished;
    result.peak_rss_kib = static_cast<long>(reply.peak_rss_kib);
    result.outcome.failure = *failure;
    if (answer.contains("detail") && answer["detail"].is_string()) {
        result.outcome.detail = answer["detail"].get<std::string>();
    }
    if (*failure == Failure::none) {
        if (!answer.contains("record") || !answer["record"].is_object()) {
            result.end = WorkerEnd::crashed;
            result.detail = "the parser process gave no record";
            return result;
        }
        result.outcome.record = answer["record"];
    }
    return result;
}

WorkerParent::WorkerParent(WorkerSettings settings)
    : _impl(std::make_unique<Impl>(std::move(settings))) {
    Impl* impl = _impl.get();
    impl->keeper = std::thread([impl] { impl->keep(); });
    // Ready once the first start has been tried, so that pid() tells.
    std::unique_lock lock(impl->mutex);
    impl->changed.wait(lock, [impl] { return impl->generation > 0; });
}

WorkerParent::~WorkerParent() {
    {
        const std::lock_guard lock(_impl->mutex);
        _impl->stopping = true;
    }
    _impl->wake_keeper();
    _impl->keeper.join();
    // The keeper has ended the worker parent with its children; a parse
    // still in progress now finds that out and returns.
    std::unique_lock lock(_impl->mutex);
    _impl->changed.wait(lock, [this] { return _impl->parsing == 0; });
}

pid_t WorkerParent::pid() const {
    const std::lock_guard lock(_impl->mutex);
    return _impl->pid;
}

WorkerResult WorkerParent::parse(const std::filesystem::path& file) {
    Impl& impl = *_impl;
    WorkerResult result;
    const auto started = Clock::now();
    const auto elapsed = [&started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    };
    const std::string path = file.string();
    if (path.size() > MAX_PATH_BYTES) {
        result.end = WorkerEnd::crashed;
        result.detail = "the file's path is too long for the parser process";
        return result;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.detail = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);

    // Counted for the destructor, which waits for every parse to return.
    struct Counted {
        explicit Counted(Impl& owner) : impl(owner) {
            const std::lock_guard lock(impl.mutex);
            ++impl.parsing;
        }
        ~Counted() {
            const std::lock_guard lock(impl.mutex);
            --impl.parsing;
            impl.changed.notify_all();
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        Impl& impl;
    };
    const Counted counted(impl);

    Impl::Pending mine;
    std::uint64_t id = 0;
    {
        std::unique_lock lock(impl.mutex);
        // A worker parent found gone is started again once; a send that
        // fails finds the worker parent gone and tries the next one.
        for (int attempt = 0;; ++attempt) {
            if (impl.pid <= 0) {
                const std::uint64_t seen = impl.generation;
                impl.start_wanted = true;
                impl.wake_keeper();
                impl.changed.wait_for(lock, std::chrono::seconds(30), [&] {
                    return impl.generation != seen || impl.pid > 0 || impl.stopping;
                });
            }
            if (impl.pid <= 0 || impl.stopping) {
                result.end = WorkerEnd::not_started;
                result.detail = impl.start_error.empty() ? "the parser process is not running"
                                                         : impl.start_error;
                return result;
            }
            id = impl.next_id++;
            mine.generation = impl.generation;
            impl.pending[id] = &mine;
            const std::shared_ptr<Fd> control = impl.control;
            lock.unlock();
            RequestHeader header{id, static_cast<std::uint32_t>(path.size())};
            struct iovec parts[2] = {{&header, sizeof header},
                                     {const_cast<char*>(path.data()), path.size()}};
            alignas(struct cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
            struct msghdr message {};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            message.msg_control = space;
            message.msg_controllen = sizeof space;
            struct cmsghdr* item = CMSG_FIRSTHDR(&message);
            item->cmsg_level = SOL_SOCKET;
            item->cmsg_type = SCM_RIGHTS;
            item->cmsg_len = CMSG_LEN(sizeof(int));
            const int fd = write_end.get();
            std::memcpy(CMSG_DATA(item), &fd, sizeof fd);
            ssize_t sent = -1;
            do {
                sent = ::sendmsg(control->get(), &message, MSG_NOSIGNAL);
            } while (sent < 0 && errno == EINTR);
            const int send_errno = errno;
            lock.lock();
            if (sent >= 0) {
                break;
            }
            impl.pending.erase(id);
            if (attempt >= 1) {
                result.end = WorkerEnd::not_started;
                result.detail =
                    std::string("cannot reach the parser process: ") + std::strerror(send_errno);
                return result;
            }
            // Gone, or not reading: let the keeper find out and start anew.
            if (mine.generation == impl.generation && impl.pid > 0 && send_errno != EPIPE &&
                send_errno != ECONNRESET) {
                impl.restart_wanted = true;
                impl.wake_keeper();
            }
            impl.changed.wait_for(lock, std::chrono::seconds(10), [&] {
                return impl.generation != mine.generation || impl.pid <= 0 || impl.stopping;
            });
        }
    }
    // Only the child holds the pipe's write end now: its end closes it.
    write_end.reset();

    std::string output;
    bool overflow = false;
    const auto deadline = started + impl.settings.limits.wall_time + SERVICE_BACKSTOP;
    read_output(read_end.get(), deadline, output, overflow);
    read_end.reset();

    std::unique_lock lock(impl.mutex);
    const bool heard = impl.changed.wait_until(
        lock, deadline, [&] { return mine.answered || mine.parent_ended || impl.stopping; });
    if (!mine.answered) {
        impl.pending.erase(id);
        if (!heard && mine.generation == impl.generation) {
            // The worker parent neither ended the child nor answered: it is
            // stuck, and so is every document in its hands.
            impl.restart_wanted = true;
            impl.wake_keeper();
            result.end = WorkerEnd::wall_time_limit;
            result.detail = "the parser process ran past its time limit and was stopped";
        } else {
            result.end = WorkerEnd::crashed;
            result.detail = "the worker parent ended during the parse";
        }
        result.elapsed = elapsed();
        return result;
    }
    const Reply reply = mine.reply;
    lock.unlock();
    return impl.judge(reply, output, overflow, elapsed());
}

int run_worker_command(const std::vector<std::string>& args) {
    ChildLimits limits;
    long long parent = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        long long* target = nullptr;
        if (arg == "--parent") {
            target = &parent;
        } else if (arg == "--cpu-seconds") {
            target = &limits.cpu_seconds;
        } else if (arg == "--memory-mib") {
            target = &limits.memory_mib;
        } else if (arg == "--wall-ms") {
            target = &limits.wall_ms;
        } else if (arg == "--no-ocr") {
            limits.allow_ocr = false;
            continue;
        } else {
            return BAD_ARGUMENTS_EXIT;
        }
        if (i + 1 >= args.size() || !parse_number(args[++i], 0, 1'000'000'000, *target)) {
            return BAD_ARGUMENTS_EXIT;
        }
    }
    // Only a service that handed over its control socket is served.
    int type = 0;
    socklen_t size = sizeof type;
    if (parent <= 0 || ::getsockopt(CONTROL_FD, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        type != SOCK_SEQPACKET) {
        return BAD_ARGUMENTS_EXIT;
    }
    // The worker parent ends with its service, even one killed outright; a
    // service gone before this line is seen by the parent's pid.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != static_cast<pid_t>(parent)) {
        return BAD_ARGUMENTS_EXIT;
    }
    // No core files of strangers' documents, in the children either.
    set_limit(RLIMIT_CORE, 0, 0);

    // The OCR engine is left to the children that meet a scanned page: its
    // model is some 14 MiB of heap that every fork would copy the page
    // tables of (a quarter of the worker parent's CPU time per document),
    // for the few documents that need it.
    ParseOptions options;
    options.allow_ocr = false;
    try {
        prepare_parsing(options);
    } catch (const std::exception&) {
        // Each child sets up on its own what could not be set up here.
    }
    // The set-up's garbage goes back to the system: pages that are not
    // mapped cost a fork nothing.
    ::malloc_trim(0);

    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_ended, nullptr);
    const Fd signals(::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
    std::map<pid_t, RunningChild> running;
    bool serving = true;
    while (serving || !running.empty()) {
        int timeout = -1;
        const auto now = Clock::now();
        for (auto& [pid, child] : running) {
            if (child.backstop <= now) {
                if (!child.killed_late) {
                    child.killed_late = true;
                    ::kill(pid, SIGKILL);
                }
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(child.backstop - now).count();
            timeout = timeout < 0 ? static_cast<int>(left + 1)
                                  : std::min(timeout, static_cast<int>(left + 1));
        }
        struct pollfd entries[2] = {{signals.get(), POLLIN, 0},
                                    {serving ? CONTROL_FD : -1, POLLIN, 0}};
        if (::poll(entries, 2, timeout) < 0 && errno != EINTR) {
            break;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            struct signalfd_siginfo info;
            while (::read(signals.get(), &info, sizeof info) > 0) {
            }
        }
        reap_children(running);
        if (entries[1].revents != 0 && !take_request(running, limits)) {
            // The service has gone: nobody waits for these children.
            serving = false;
            for (const auto& [pid, child] : running) {
                ::kill(pid, SIGKILL);
            }
        }
    }
    // The libraries' clean-up at exit would only cost time.
    std::_Exit(0);
}

}  // namespace parser

#include "worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <thread>

extern char** environ;

namespace parser {

namespace {

using Clock = std::chrono::steady_clock;

// A worker that runs out of memory in our own code ends with this status;
// inside a C library it may as well end from a signal.
constexpr int OUT_OF_MEMORY_EXIT = 3;
constexpr int BAD_ARGUMENTS_EXIT = 2;
// More than any record; a worker that writes this much is not well.
constexpr std::size_t MAX_OUTPUT = 64u * 1024 * 1024;

// Sanitizer runtimes reserve terabytes of address space for their shadow
// memory, so an address-space limit would stop the worker before main.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ADDRESS_SPACE_LIMIT_USABLE = false;
#else
constexpr bool ADDRESS_SPACE_LIMIT_USABLE = true;
#endif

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
        case Failure::not_a_resume:
            return "not_a_resume";
    }
    return "damaged";
}

std::optional<Failure> failure_from_key(const std::string& key) {
    for (Failure failure :
         {Failure::none, Failure::unsupported_format, Failure::encrypted, Failure::damaged,
          Failure::too_large, Failure::no_text, Failure::not_a_resume}) {
        if (key == failure_key(failure)) {
            return failure;
        }
    }
    return std::nullopt;
}

// Owns a spawned child until it has been reaped: whatever path leaves the
// parent's wait, the child is killed and collected, so none is left behind
// as a zombie or as a stray process.
class Child {
public:
    explicit Child(pid_t pid) : _pid(pid) {}
    ~Child() {
        if (_pid > 0) {
            kill_now();
            reap(true);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void kill_now() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
        }
    }
    // True once reaped; then status() holds its end.
    bool reap(bool block) {
        if (_pid <= 0) {
            return true;
        }
        for (;;) {
            const pid_t got = ::waitpid(_pid, &_status, block ? 0 : WNOHANG);
            if (got == _pid) {
                _pid = -1;
                return true;
            }
            if (got == 0) {
                return false;
            }
            if (errno != EINTR) {
                // Someone else reaped it (a handler that should not exist);
                // nothing is left to collect.
                _pid = -1;
                _status = -1;
                return true;
            }
        }
    }
    int status() const { return _status; }

private:
    pid_t _pid;
    int _status = 0;
};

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

// The environment of a worker: the parent's, with OCR's thread pool held to
// one thread, so that the CPU limit measures one document's work and eight
// workers do not start eight pools each.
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

// Starts the worker with standard output on `pipe_write`, standard input and
// error on /dev/null, no other descriptor of the service (its sockets stay
// its own), default signal actions and an empty signal mask.
pid_t spawn_worker(const std::filesystem::path& program, std::vector<std::string> args,
                   int pipe_write, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_write, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXCPU}) {
        sigaddset(&defaults, number);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

std::string signal_name(int number) {
    const char* text = ::sigabbrev_np(number);
    return text != nullptr ? std::string("SIG") + text : "signal " + std::to_string(number);
}

// Reads the worker's output until it closes the pipe or the deadline passes.
// False on the deadline or on too much output.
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

// The high-water mark of this process's own memory since its exec. The
// parent's wait4 cannot tell it: a child of posix_spawn runs on the parent's
// memory until its exec, and the kernel carries that mark over.
long own_peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
    struct rlimit limit {
        soft, hard
    };
    ::setrlimit(resource, &limit);
}

}  // namespace

WorkerResult run_parse_worker(const WorkerSettings& settings, const std::filesystem::path& file) {
    WorkerResult result;
    const auto started = Clock::now();
    const std::filesystem::path program =
        settings.program.empty() ? self_program() : settings.program;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.detail = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);

    std::vector<std::string> args = {
        program.string(),
        WORKER_COMMAND,
        "--cpu-seconds",
        std::to_string(settings.limits.cpu_seconds),
        "--memory-mib",
        std::to_string(ADDRESS_SPACE_LIMIT_USABLE ? settings.limits.memory_mib : 0),
    };
    if (!settings.allow_ocr) {
        args.emplace_back("--no-ocr");
    }
    args.emplace_back("--");
    args.push_back(file.string());

    std::string error;
    const pid_t pid = spawn_worker(program, std::move(args), write_end.get(), error);
    write_end.reset();
    if (pid < 0) {
        result.detail = error;
        return result;
    }
    Child child(pid);

    std::string output;
    bool overflow = false;
    const bool read_all =
        read_output(read_end.get(), started + settings.limits.wall_time, output, overflow);
    read_end.reset();
    bool killed = false;
    if (read_all) {
        // The pipe closes as the worker exits; give it until the deadline to
        // be gone.
        while (!child.reap(false)) {
            if (Clock::now() >= started + settings.limits.wall_time) {
                killed = true;
                child.kill_now();
                child.reap(true);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        killed = true;
        child.kill_now();
        child.reap(true);
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    const int status = child.status();

    if (overflow) {
        result.end = WorkerEnd::crashed;
        result.detail = "the parser process wrote more output than any record needs";
        return result;
    }
    if (killed) {
        result.end = WorkerEnd::wall_time_limit;
        result.detail = "the parser process ran past its time limit and was stopped";
        return result;
    }
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        // SIGXCPU at the soft CPU limit; SIGKILL from the kernel at the hard
        // one (the worker ignored the first).
        if (number == SIGXCPU || number == SIGKILL) {
            result.end = WorkerEnd::cpu_limit;
            result.detail = "the parser process used up its CPU time (" + signal_name(number) + ")";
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
    if (answer.contains("peak_rss_kib") && answer["peak_rss_kib"].is_number_integer()) {
        result.peak_rss_kib = answer["peak_rss_kib"].get<long>();
    }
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

int run_worker_command(const std::vector<std::string>& args) {
    long long cpu_seconds = 30;
    long long memory_mib = 0;
    ParseOptions options;
    std::optional<std::filesystem::path> file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if ((arg == "--cpu-seconds" || arg == "--memory-mib") && i + 1 < args.size()) {
            long long& target = arg == "--cpu-seconds" ? cpu_seconds : memory_mib;
            if (!parse_number(args[++i], 0, 1'000'000, target)) {
                return BAD_ARGUMENTS_EXIT;
            }
        } else if (arg == "--no-ocr") {
            options.allow_ocr = false;
        } else if (arg == "--" && i + 2 == args.size()) {
            file = args[i + 1];
            break;
        } else {
            return BAD_ARGUMENTS_EXIT;
        }
    }
    if (!file) {
        return BAD_ARGUMENTS_EXIT;
    }
    // No core files of strangers' documents, and the limits in place before
    // the file is opened. The hard CPU limit one second later kills a worker
    // that survives SIGXCPU.
    set_limit(RLIMIT_CORE, 0, 0);
    if (cpu_seconds > 0) {
        const auto soft = static_cast<rlim_t>(cpu_seconds);
        set_limit(RLIMIT_CPU, soft, soft + 1);
    }
    if (memory_mib > 0) {
        const auto bytes = static_cast<rlim_t>(memory_mib) * 1024u * 1024u;
        set_limit(RLIMIT_AS, bytes, bytes);
    }
    try {
        const ParseOutcome outcome = parse_resume_file(*file, options);
        nlohmann::json answer = {{"failure", failure_key(outcome.failure)},
                                 {"detail", outcome.detail}};
        if (outcome.failure == Failure::none) {
            answer["record"] = outcome.record;
        }
        answer["peak_rss_kib"] = own_peak_rss_kib();
        const std::string text =
            answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        // One parse per process: its memory goes back with the process, so
        // the libraries' clean-up at exit is skipped (it costs time, and a
        // leak checker's report at exit would read as a failed worker).
        std::_Exit(std::fflush(stdout) == 0 ? 0 : 1);
    } catch (const std::bad_alloc&) {
        std::_Exit(OUT_OF_MEMORY_EXIT);
    } catch (const std::exception& error) {
        const nlohmann::json answer = {{"failure", failure_key(Failure::damaged)},
                                       {"detail", "the document could not be read"}};
        std::cout << answer.dump() << "\n" << std::flush;
        std::cerr << error.what() << "\n";
        return 0;
    }
}

}  // namespace parser

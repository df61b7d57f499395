// The desktop program's own parser service. An installed copy points at a
// parser on loopback by default; when that is the URL in force and nothing
// answers there, the desktop starts `resume-parser serve` on that address for
// its lifetime, so it works out of the box. A team that sets
// RESUME_PARSER_URL to its shared service never gets a local one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace gui_app {

// "HOST:PORT" to serve on when `url_in_force` is `local_default` and that is
// plain HTTP to a loopback host (127.0.0.1, localhost, ::1); nothing
// otherwise. A URL without a port means port 80.
std::optional<std::string> local_listen_address(const std::string& url_in_force,
                                                const std::string& local_default);

// Whether a TCP connection to `listen` ("HOST:PORT") is accepted.
bool answers(const std::string& listen);

// `exe_dir`/resume-parser when it is executable, else the first executable
// resume-parser in the folders of `path_list` (PATH's form); empty when none.
std::string find_parser_program(const std::filesystem::path& exe_dir, const std::string& path_list);
// The same for the running program's folder and PATH.
std::string find_parser_program();

struct LocalParserLimits {
    // Longest wait for the started service to answer.
    std::chrono::milliseconds ready{10000};
    // Longest wait for it to end after SIGTERM before it is killed.
    std::chrono::milliseconds stop{5000};
};

// A running `PROGRAM serve --listen ADDRESS` child. It is ended (SIGTERM,
// then SIGKILL after the stop limit) when the object goes, and by the kernel
// when the thread that started it dies first, so it never outlives the
// desktop program.
class LocalParser {
public:
    LocalParser(pid_t pid, std::chrono::milliseconds stop_limit);
    // One that keep_running() can start again: `program` serving on `listen`.
    LocalParser(pid_t pid, std::string program, std::string listen, LocalParserLimits limits);
    ~LocalParser();
    LocalParser(const LocalParser&) = delete;
    LocalParser& operator=(const LocalParser&) = delete;

    pid_t pid() const { return _pid; }

    // Called now and then while the desktop runs, from the thread that
    // started the service (so that a new child gets its parent-death signal
    // with that thread too). When the service has ended on its own (it
    // crashed, or was killed), reaps it, says so with a WARNING line and
    // starts it again on the same address, unless something else answers
    // there by then. A new start that ends before it answers is reported and
    // not tried again. True while a child of this object runs.
    bool keep_running();

private:
    pid_t _pid;
    std::chrono::milliseconds _stop_limit;
    std::string _program;
    std::string _listen;
    LocalParserLimits _limits;
};

// The start-up rule: when local_listen_address() gives an address and
// nothing answers there, starts `program` on it and waits until it answers.
// Nothing is started when the URL is not the local default or a service
// already answers; a missing program or one that ends at once is reported
// as a WARNING line of the activity log and gives nothing.
std::unique_ptr<LocalParser> start_local_parser(const std::string& url_in_force,
                                                const std::string& local_default,
                                                const std::string& program,
                                                const LocalParserLimits& limits = {});

}  // namespace gui_app

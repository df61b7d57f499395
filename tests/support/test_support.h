// Helpers shared by the tests of the watcher and of the desktop console.
//
//   TempDir            a unique temporary folder, removed with its contents
//   wait_for           bounded polling of a condition
//   test_tls()         a certificate authority and a certificate for 127.0.0.1
//                      made at test time; trust_test_ca() makes uploads trust it
//   FakeParserService  a local HTTPS stand-in of the parser service that plays
//                      any status/body, delays or never answers, and records
//                      every request with its decoded multipart parts; it
//                      reads bodies as a stream and queues up to 4,096
//                      connections, so it keeps pace with a burst
//   LogCapture         sets the activity log up on a temporary file and
//                      collects every line that reaches the GUI callback
//   ChildProcess       one child process with its own arguments, environment
//                      changes, folder and output files, reaped when it goes
//   WatcherProcess     a ChildProcess of the resume-watcher program
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// ---- files and waiting ---------------------------------------------------

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    // Writes `content` to `name` inside the folder and returns the full path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path _path;
};

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& content);

// Polls `condition` every `step` until it holds or `timeout` has passed; the
// result is the condition's last value.
bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(10),
              std::chrono::milliseconds step = std::chrono::milliseconds(5));

// ---- TLS -----------------------------------------------------------------

// PEM files of one certificate authority and of a server certificate that it
// signed for 127.0.0.1 and localhost.
struct TlsFiles {
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;
};

// Made once per process, in a temporary folder.
const TlsFiles& test_tls();
// A second, unrelated authority: nothing trusts it.
const TlsFiles& untrusted_tls();
// Makes uploads trust test_tls()'s authority (CURL_CA_BUNDLE) and keeps
// proxies away from loopback. Call before any thread of the test starts.
void trust_test_ca();

// ---- the parser service's stand-in ----------------------------------------

struct RecordedPart {
    std::string name;          // form field name
    std::string filename;      // decoded with decode_file_name()
    std::string raw_filename;  // the text between the quotes, as sent
    std::string content_type;
    std::string bytes;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;
    std::multimap<std::string, std::string> headers;  // as sent (case kept by the server)
    std::size_t body_size = 0;
    bool multipart_ok = false;  // the body parsed as multipart/form-data
    std::vector<RecordedPart> parts;
};

struct Reply {
    int status = 200;
    std::string body =
        R"({"success": true, "candidate": {"name": "Ada", "email": "ada@example.com"}, "candidate_id": 1})";
    std::string content_type = "application/json";
    // Waits this long before answering.
    std::chrono::milliseconds delay{0};
    // Never answers; the request is held until the service stops.
    bool never_answer = false;
    // Waits this long before reading the request's body (the client stalls
    // once the socket buffers are full).
    std::chrono::milliseconds read_delay{0};
    // When set, the answer is sent chunked, one blank every `trickle_step`,
    // and never ends while the client reads it and the service runs.
    std::chrono::milliseconds trickle_step{0};
    // Called on the service's thread once the request is recorded (and no
    // longer held), before the answer.
    std::function<void()> before_answer{};
};

class FakeParserService {
public:
    explicit FakeParserService(const TlsFiles& tls = test_tls());
    ~FakeParserService();
    FakeParserService(const FakeParserService&) = delete;
    FakeParserService& operator=(const FakeParserService&) = delete;

    int port() const { return _port; }
    // https://127.0.0.1:{port}/upload-resume
    std::string url() const;
    void set_reply(const Reply& reply);
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Requests whose handling has begun (before their body is read).
    std::size_t started_count() const;
    // The most requests that were being handled at one moment so far.
    std::size_t peak_open_count() const;
    // Keeps at most `limit` bytes of each later part; body_size still counts
    // them all (for uploads too large to hold).
    void keep_part_bytes(std::size_t limit);
    // While held, requests are recorded but not answered until release().
    void hold();
    void release();
    // Releases held requests and stops listening; also done by the destructor.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
    int _port = 0;
};

// The standard decoding of a quoted file name parameter: backslash pairs of
// the quoted-string are unescaped, then %XX sequences are percent-decoded.
std::string decode_file_name(const std::string& quoted_text);

// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
int closed_port();

// Joins `thread` when it goes, if nobody has: a failed assertion that leaves
// the test early then reports its cause instead of ending the program with
// "terminate called without an active exception".
class JoinGuard {
public:
    explicit JoinGuard(std::thread& thread) : _thread(thread) {}
    ~JoinGuard() {
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    JoinGuard(const JoinGuard&) = delete;
    JoinGuard& operator=(const JoinGuard&) = delete;

private:
    std::thread& _thread;
};

// ---- the resume-watcher program ---------------------------------------------

// One child process started with posix_spawn: `program` with `args`, the
// inherited environment with `env` applied (a value sets the variable,
// nothing removes it), working directory `cwd` (the parent's when empty),
// standard input from /dev/null, standard output to `stdout_file` and
// standard error to `stderr_file` (/dev/null for an empty path). A child
// still running when the object goes is killed and reaped.
class ChildProcess {
public:
    using Environment = std::map<std::string, std::optional<std::string>>;

    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const Environment& env, const std::filesystem::path& cwd,
                 const std::filesystem::path& stdout_file,
                 const std::filesystem::path& stderr_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _pid > 0; }
    pid_t pid() const { return _pid; }
    // What the child wrote to standard error, and to standard output, so far.
    std::string output() const;
    std::string standard_output() const;
    bool wait_for_output(const std::string& needle,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void signal(int number) const;
    bool alive();
    // The wait status once the process has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    void _reap();

    std::filesystem::path _stdout_file;
    std::filesystem::path _stderr_file;
    pid_t _pid = -1;
    std::optional<int> _status;
};

// `program` hard-linked (or, across file systems, copied) into `folder`;
// returns the new path (made once per folder). A program in a folder of its
// own has that folder as its application directory: its log, its store and
// its watcher lock are its own, so programs of tests that run at the same
// time never meet there.
std::filesystem::path private_program(const std::filesystem::path& program,
                                      const std::filesystem::path& folder);

// A temporary folder made before the class that derives from it.
struct ProgramFolder {
    TempDir program_folder;
};

// The resume-watcher program as a child, run from a private_program() copy in
// a folder of its own (app_dir()): HOME, RESUME_PARSER_URL and CURL_CA_BUNDLE
// (`ca_bundle`, the test authority when empty) replace the inherited ones,
// standard output goes to /dev/null and standard error to `stderr_file`.
class WatcherProcess : private ProgramFolder, public ChildProcess {
public:
    WatcherProcess(const std::string& program, const std::filesystem::path& home,
                   const std::string& api_url, const std::filesystem::path& stderr_file,
                   const std::string& ca_bundle = "");
    const std::filesystem::path& app_dir() const { return program_folder.path(); }
};

// ---- the activity log ------------------------------------------------------

// One formatted record: "2024-06-03 14:05:09,041 [INFO] message". The message
// holds the exception form's further lines, if any.
struct ParsedLine {
    std::string stamp;
    std::string level;
    std::string message;
};
// nullopt unless `text` starts with a valid time stamp (month 01-12, day
// 01-31, hour 00-23, minute and second 00-59, three digits of milliseconds),
// one space and a bracketed level name followed by one space.
std::optional<ParsedLine> parse_log_line(const std::string& text);
bool starts_with_stamp(const std::string& text);

struct LogLine {
    std::string text;
    std::string level;
};

// Sets the activity log up on `log_file` (a file in a fresh temporary folder
// when empty) and registers a callback that collects every line. The
// destructor registers an empty callback; lines written by threads still
// running afterwards are dropped safely.
class LogCapture {
public:
    explicit LogCapture(const std::string& log_file = "");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& log_file() const { return _log_file; }
    std::vector<LogLine> lines() const;
    // Lines that contain `needle`.
    std::size_t count(const std::string& needle) const;
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    // Waits until `n` lines contain `needle`.
    bool wait_for_count(const std::string& needle, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_line(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return wait_for_count(needle, 1, timeout);
    }
    // The message part of every line (without time stamp and level).
    std::vector<std::string> messages() const;
    // Runs `hook` on the writing thread for every later line, after the line
    // has been recorded (the hook must not write to the activity log).
    void on_line(std::function<void(const LogLine&)> hook);

private:
    struct Store {
        mutable std::mutex lock;
        std::vector<LogLine> lines;
        std::shared_ptr<const std::function<void(const LogLine&)>> hook;
    };
    std::unique_ptr<TempDir> _dir;
    std::string _log_file;
    std::shared_ptr<Store> _store;
};

// Sends this process's standard error (fd 2) to a temporary file until
// destroyed.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const;

private:
    TempDir _dir;
    std::string _file;
    int _saved_fd = -1;
};

}  // namespace test_support

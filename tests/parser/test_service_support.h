// Helpers for the service's tests: resumes made by the document makers, the
// service in this process on a free loopback port with its workers run by
// the real resume-parser program, uploads as a browser or the watcher sends
// them (through an HTTP client, or byte by byte on a raw socket where the
// test needs to control what is sent), and a look at this process's
// children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/service.h"

namespace service_test {

// A one-page resume with a name, an e-mail address, a phone, one job and a
// few skills; `marker` goes into the summary so that two resumes of one
// person differ in their bytes.
std::string resume_docx(const std::string& name, const std::string& email,
                        const std::string& marker = "");
std::string resume_pdf(const std::string& name, const std::string& email,
                       const std::string& marker = "");

// A resume of some 340,000 paragraphs: tens of megabytes of markup in a DOCX
// of a few megabytes, under the reader's caps. Reading it takes seconds of
// CPU time and far more memory than a resume. Made once per process.
const std::string& heavy_docx();

// The options of a service for tests: 127.0.0.1, a free port, `storage`,
// workers run by the resume-parser program that the build made.
parser::ServiceOptions test_options(const std::filesystem::path& storage);

struct Answer {
    int status = 0;  // 0: no answer at all
    std::string body;
    std::multimap<std::string, std::string> headers;
    // The body as JSON (discarded when it is not JSON).
    nlohmann::json json() const;
};

struct Part {
    std::string name;
    std::string raw_filename;  // put between the quotes as given; empty: no filename
    std::string bytes;
};

// A multipart/form-data body with `boundary`.
std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary);

// POSTs one part `file` to http://127.0.0.1:port/upload-resume with the name
// put between the quotes as given (so the caller writes the escapes).
Answer upload(int port, const std::string& bytes, const std::string& raw_filename);
// The same with further request headers (an Authorization header, say).
Answer upload(int port, const std::string& bytes, const std::string& raw_filename,
              const std::multimap<std::string, std::string>& headers);
// Any request through the HTTP client.
Answer request(int port, const std::string& method, const std::string& path,
               const std::string& body = "", const std::string& content_type = "");

// One connection written to byte by byte: the request head as given, then
// whatever the test sends; reads the answer the service gives.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& bytes);
    // Half-closes: the service reads the end of the request, and the answer
    // can still come.
    void finish_sending();
    // False once the service has closed the connection (looked at without
    // waiting and without taking any of the answer).
    bool open();
    // True when the service has sent something, or closed, so that a read
    // would not wait.
    bool readable();
    // Reads until the service closes or `limit` has passed; parses the status
    // line, headers and a Content-Length body.
    Answer read_answer(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // True when the service has closed its side within `limit`.
    bool closed_by_peer(std::chrono::milliseconds limit);

private:
    int _fd = -1;
    std::string _pending;
};

// The processes of the machine as /proc shows them.
struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';  // R, S, D, Z (a zombie), ...
    pid_t parent = 0;
    pid_t group = 0;
};
std::vector<ProcessEntry> processes();

// The pids of the children of `parent` (this process) that still exist,
// zombies included.
std::vector<pid_t> children_of(pid_t parent);
std::vector<pid_t> children_of_this_process();
// The members of a process group that are not zombies.
std::vector<pid_t> live_members_of_group(pid_t group);
// True while `pid` exists and is not a zombie.
bool process_running(pid_t pid);

}  // namespace service_test

/*
 * Builds test resumes, sends them to a service on the loopback interface and inspects the
 * processes around it. Requests travel either through an HTTP client, where request() and upload()
 * meet in request_with(), or over RawConnection, which leaves every byte and the moment of each
 * read to the test. Both routes hand back an Answer, whose status stays 0 when nothing arrived.
 * RawConnection connects while it is constructed, so the service must already be listening, and
 * its reading methods consume the same stream, so their order matters. The process helpers filter
 * a fresh snapshot of /proc on each call.
 */
#include "test_service_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "test_documents.h"

namespace service_test {

namespace {

using Clock = std::chrono::steady_clock;

// The same person, job and skills as in resume_pdf(), with headings in mixed case instead of
// capitals. Wording changed here has to be changed there too if both formats are to describe one
// resume.
test_documents::DocxContent resume_spec(const std::string& name, const std::string& email,
                                        const std::string& marker) {
    using test_documents::DocxParagraph;
    test_documents::DocxContent content;
    content.body = {
        DocxParagraph(name, "Title"),
        DocxParagraph(email + " | +1 415 555 0134 | San Francisco, CA"),
        DocxParagraph("Summary", "Heading1"),
        DocxParagraph("Engineer who builds reliable services. " + marker),
        DocxParagraph("Experience", "Heading1"),
        DocxParagraph("Senior Engineer, Analytical Engines Ltd", "", true),
        DocxParagraph("March 2019 - Present"),
        DocxParagraph("Built the payment service in C++ and PostgreSQL.", "", false, true),
        DocxParagraph("Education", "Heading1"),
        DocxParagraph("BSc Computer Science, University of Edinburgh, 2012 - 2015"),
        DocxParagraph("Skills", "Heading1"),
        DocxParagraph("C++, Python, PostgreSQL, Docker, Kubernetes"),
    };
    return content;
}

}  // namespace

std::string resume_docx(const std::string& name, const std::string& email,
                        const std::string& marker) {
    // The marker lands at the end of the summary paragraph; with an empty marker that paragraph
    // ends in a blank.
    return test_documents::docx(resume_spec(name, email, marker));
}

std::string resume_pdf(const std::string& name, const std::string& email,
                       const std::string& marker) {
    using test_documents::PdfRun;
    test_documents::PdfPage page = {
        PdfRun(name, 72, 80, 20, true),
        PdfRun(email + " | +1 415 555 0134 | San Francisco, CA", 72, 104),
        PdfRun("SUMMARY", 72, 140, 13, true),
        PdfRun("Engineer who builds reliable services. " + marker, 72, 158),
        PdfRun("EXPERIENCE", 72, 190, 13, true),
        PdfRun("Senior Engineer, Analytical Engines Ltd", 72, 208, 11, true),
        PdfRun("March 2019 - Present", 420, 208),
        PdfRun("Built the payment service in C++ and PostgreSQL.", 84, 224),
        PdfRun("EDUCATION", 72, 256, 13, true),
        PdfRun("BSc Computer Science, University of Edinburgh, 2012 - 2015", 72, 274),
        PdfRun("SKILLS", 72, 306, 13, true),
        PdfRun("C++, Python, PostgreSQL, Docker, Kubernetes", 72, 324),
    };
    return test_documents::text_pdf({page});
}

const std::string& heavy_docx() {
    // A static local initialised by a lambda: the first call pays for the build, later calls
    // return the same bytes, and the language makes a concurrent first call wait. The reference
    // stays valid until the program ends.
    static const std::string bytes = [] {
        using test_documents::DocxParagraph;
        test_documents::DocxContent content;
        content.body.emplace_back(DocxParagraph("Heavy Weight", "Title"));
        content.body.emplace_back(DocxParagraph("heavy@example.com"));
        for (int i = 0; i < 300000; ++i) {
            // The item number keeps each paragraph's text distinct, while the remainder limits the
            // company names to 977: item 1000 is at Company 23, as are items 23 and 1977.
            content.body.emplace_back(DocxParagraph(
                "Worked on item " + std::to_string(i) + " with C++ and Python at Company " +
                std::to_string(i % 977) + ", March 2019 - May 2021"));
        }
        // Entries of a few words with their dates cost the field parser far
        // more than their bytes: reading the whole takes seconds also when
        // plain lines are read quickly.
        for (int i = 0; i < 40000; ++i) {
            content.body.emplace_back(DocxParagraph("Item " + std::to_string(i) + ", Co " +
                                                    std::to_string(i % 977) +
                                                    ", 03/2019 - 05/2021"));
        }
        return test_documents::docx(content);
    }();
    return bytes;
}

parser::ServiceOptions test_options(const std::filesystem::path& storage) {
    parser::ServiceOptions options;
    options.host = "127.0.0.1";
    // Port 0 makes the system choose a free port at bind time, so a test must ask the running
    // service for the real one before it connects.
    options.port = 0;
    options.storage_dir = storage;
    options.workers = 4;
    options.worker.program = RESUME_PARSER_PROGRAM;
    return options;
}

nlohmann::json Answer::json() const {
    // The last argument turns exceptions off: a body that is not JSON, the empty one of a failed
    // request included, gives a discarded value, so check is_discarded() before reading fields.
    return nlohmann::json::parse(body, nullptr, false);
}

// Parts are written in order, and an empty list leaves only the closing delimiter. Nothing is
// escaped or checked, so the boundary must not occur in the bytes of a part.
std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary) {
    std::string body;
    for (const Part& part : parts) {
        // Each delimiter is the boundary with two more dashes in front: boundary "b" gives "--b"
        // before a part and "--b--" at the end.
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
        if (!part.raw_filename.empty()) {
            body += "; filename=\"" + part.raw_filename + "\"";
        }
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
        body += part.bytes;
        // This line break belongs to the delimiter that follows, not to the content, so the
        // receiver gets the bytes of the part unchanged.
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

namespace {

// Runs one request on a client of its own, so no connection is reused between calls. GET drops the
// body and content type, and a method other than GET, PUT or DELETE goes out as POST.
Answer request_with(int port, const std::string& method, const std::string& path,
                    const std::string& body, const std::string& content_type,
                    const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", port);
    // Reading heavy_docx() takes the service seconds, so the wait for an answer has to be
    // generous.
    client.set_read_timeout(std::chrono::seconds(120));
    client.set_write_timeout(std::chrono::seconds(120));
    httplib::Result result = [&] {
        if (method == "GET") {
            return client.Get(path, headers);
        }
        if (method == "PUT") {
            return client.Put(path, headers, body, content_type);
        }
        if (method == "DELETE") {
            return client.Delete(path, headers, body, content_type);
        }
        return client.Post(path, headers, body, content_type);
    }();
    Answer answer;
    // A result is false when no answer came, for example on a refused connection or a timeout; the
    // Answer then keeps status 0 and an empty body.
    if (result) {
        answer.status = result->status;
        answer.body = result->body;
        for (const auto& [key, value] : result->headers) {
            answer.headers.emplace(key, value);
        }
    }
    return answer;
}

}  // namespace

Answer request(int port, const std::string& method, const std::string& path,
               const std::string& body, const std::string& content_type) {
    return request_with(port, method, path, body, content_type, {});
}

Answer upload(int port, const std::string& bytes, const std::string& raw_filename) {
    return upload(port, bytes, raw_filename, {});
}

Answer upload(int port, const std::string& bytes, const std::string& raw_filename,
              const std::multimap<std::string, std::string>& headers) {
    // The header names the boundary without the two extra dashes that multipart_body() adds, so
    // the same string must go to both.
    const std::string boundary = "------------------------d41d8cd98f00b204";
    httplib::Headers sent;
    for (const auto& [name, value] : headers) {
        sent.emplace(name, value);
    }
    return request_with(port, "POST", "/upload-resume",
                        multipart_body({{"file", raw_filename, bytes}}, boundary),
                        "multipart/form-data; boundary=" + boundary, sent);
}

RawConnection::RawConnection(int port) {
    // Close-on-exec matters because the service under test starts worker programs from this same
    // process: a worker that inherited the descriptor would hold the connection open after the
    // destructor closed it.
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(_fd);
        // The constructor reports no error; -1 marks a failed connection, and every method tests
        // for it before using the descriptor.
        _fd = -1;
    }
}

RawConnection::~RawConnection() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

// One call may take only part of the bytes, so the loop goes on from where it stopped: if 60 of
// 100 are taken, the next call offers the last 40. True means the kernel accepted everything, not
// that the service has read it.
bool RawConnection::send(const std::string& bytes) {
    std::size_t done = 0;
    while (_fd >= 0 && done < bytes.size()) {
        // Without MSG_NOSIGNAL, writing after the service has closed would raise SIGPIPE and end
        // the whole test program instead of returning an error.
        const ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return _fd >= 0;
}

void RawConnection::finish_sending() {
    // Only the sending side ends, so read_answer() still works while a later send() fails.
    if (_fd >= 0) {
        ::shutdown(_fd, SHUT_WR);
    }
}

bool RawConnection::open() {
    if (_fd < 0) {
        return false;
    }
    pollfd entry{_fd, POLLIN, 0};
    // A zero timeout makes this a look, not a wait; no event means neither data nor a close has
    // arrived.
    if (::poll(&entry, 1, 0) <= 0) {
        return true;
    }
    if ((entry.revents & (POLLHUP | POLLERR)) != 0) {
        return false;
    }
    char byte = 0;
    // Readable can mean data or end of stream, and only a read tells them apart: 0 is the end, a
    // positive count is data. Peeking leaves the byte for read_answer().
    const ssize_t n = ::recv(_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool RawConnection::readable() {
    pollfd entry{_fd, POLLIN, 0};
    // poll() reports a hang-up or error even though only POLLIN was asked for, so a closed
    // connection counts as readable.
    return _fd >= 0 && ::poll(&entry, 1, 0) > 0;
}

// Collects bytes in _pending until one whole answer is there, and returns early on a close or at
// the limit. What follows the answer stays in _pending for the next call, so a 100 Continue and
// the final answer are read by two calls. After a timeout the bytes are kept as well, and the next
// call parses the head again.
Answer RawConnection::read_answer(std::chrono::milliseconds limit) {
    Answer answer;
    const auto deadline = Clock::now() + limit;
    std::string& data = _pending;
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    bool have_length = false;
    for (;;) {
        if (head_end == std::string::npos) {
            // The blank line may arrive split over two reads, so the search covers all the
            // collected data, not just the newest piece.
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::istringstream head(data.substr(0, head_end));
                std::string line;
                std::getline(head, line);
                std::istringstream status_line(line);
                std::string version;
                // "HTTP/1.1 200 OK" yields the version and 200; the reason phrase is left unread.
                status_line >> version >> answer.status;
                while (std::getline(head, line)) {
                    if (!line.empty() && line.back() == '\r') {
                        line.pop_back();
                    }
                    const auto colon = line.find(':');
                    if (colon == std::string::npos) {
                        continue;
                    }
                    std::string key = line.substr(0, colon);
                    std::string value = line.substr(colon + 1);
                    // A value made only of blanks, or an empty one, finds no position, and the
                    // erase then clears it.
                    value.erase(0, value.find_first_not_of(' '));
                    // Header names ignore case in HTTP but the map's keys do not, so look these
                    // headers up in lower case.
                    for (char& c : key) {
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    }
                    if (key == "content-length") {
                        body_length = std::stoul(value);
                        have_length = true;
                    }
                    answer.headers.emplace(key, value);
                }
            }
        }
        // An interim answer (100 Continue) has no body.
        if (head_end != std::string::npos && (have_length || answer.status / 100 == 1) &&
            data.size() >= head_end + 4 + body_length) {
            answer.body = data.substr(head_end + 4, body_length);
            // Removes exactly this answer: with the blank line at offset 60 and a length of 5,
            // that is 60 + 4 + 5 = 69 bytes.
            data.erase(0, head_end + 4 + body_length);
            return answer;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // At the limit the answer may be partial: status and headers are filled in if the head had
        // arrived, but the body stays empty.
        if (left.count() <= 0 || _fd < 0) {
            return answer;
        }
        pollfd entry{_fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            // Going round again recomputes the time left, so the deadline check above decides when
            // to give up.
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // Without a Content-Length the close marks the end of the body, so everything after
            // the head is taken; the same branch returns a body that was cut short.
            if (head_end != std::string::npos) {
                answer.body = data.substr(head_end + 4);
            }
            return answer;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads and throws away whatever arrives until the stream ends, bypassing _pending, so call
// read_answer() first if the answer matters. A connection that was never made counts as closed.
bool RawConnection::closed_by_peer(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (_fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{_fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        // A reset is also a close by the peer, as happens when it closes with request bytes still
        // unread.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
    }
    return true;
}

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only directories with all-digit names are processes; /proc also holds entries such as
        // "meminfo".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
        const auto close = text.rfind(')');
        // A process can exit between the listing and the read; its stat then gives no text and the
        // entry is skipped.
        if (close == std::string::npos) {
            continue;
        }
        // For "42 (a) b) S 1 42" the last parenthesis is the one after "b", which leaves "S 1 42":
        // state S, parent 1, group 42.
        std::istringstream rest(text.substr(close + 1));
        ProcessEntry process;
        process.pid = static_cast<pid_t>(std::stol(name));
        long parent = 0;
        long group = 0;
        rest >> process.state >> parent >> group;
        process.parent = static_cast<pid_t>(parent);
        process.group = static_cast<pid_t>(group);
        out.push_back(process);
    }
    return out;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const ProcessEntry& process : processes()) {
        if (process.parent == parent) {
            children.push_back(process.pid);
        }
    }
    return children;
}

std::vector<pid_t> children_of_this_process() {
    return children_of(::getpid());
}

std::vector<pid_t> live_members_of_group(pid_t group) {
    std::vector<pid_t> members;
    for (const ProcessEntry& process : processes()) {
        // A killed process keeps its group as a zombie (Z) until its parent reaps it, so counting
        // it would make a stopped group look alive; X is a dead process.
        if (process.group == group && process.state != 'Z' && process.state != 'X') {
            members.push_back(process.pid);
        }
    }
    return members;
}

bool process_running(pid_t pid) {
    for (const ProcessEntry& process : processes()) {
        if (process.pid == pid) {
            return process.state != 'Z' && process.state != 'X';
        }
    }
    return false;
}

}  // namespace service_test

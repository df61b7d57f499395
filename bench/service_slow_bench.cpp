// The latency of a normal upload to the parser service while hostile
// clients hold connections: first unloaded, then with 1,000 idle
// connections and 50 slow ones open (half send their headers a byte at a
// time, half their body), each reopened as soon as the service closes it, as
// an attacker would. Each upload is new bytes (parsed and stored).
//
//   service_slow_bench [--port PORT] [--idle N] [--slow N] [--uploads N] [CORPUS_DIR]
//
// Without --port the service runs in this process on a free loopback port
// with its defaults (4 workers, header and body deadlines of 10 and 120 s)
// and a throw-away SQLite store; with it, the bench aims at a service already
// running on 127.0.0.1:PORT.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "db.h"
#include "service/service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Reads in binary mode so the archive's bytes arrive unchanged. A file that can't be opened gives
// an empty string, which main treats like a corpus without a DOCX.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// New bytes of the same DOCX: the archive comment at its end.
std::string unique_copy(const std::string& docx, int n) {
    const std::string tag = "bench " + std::to_string(n);
    std::string bytes = docx;
    // A DOCX is a ZIP archive, whose closing record starts with this signature and is 22 bytes
    // long when it carries no comment. The search runs from the back because the record is the
    // last one.
    const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    // An archive that already ends in a comment, or bytes without the record, come back unchanged,
    // since the length field below could not be set for them.
    if (end == std::string::npos || end + 22 != bytes.size()) {
        return bytes;
    }
    // The record's last two bytes, at offsets 20 and 21, hold the comment length, low byte first.
    // For n = 12 the tag "bench 12" has 8 characters, so they become 8 and 0 and the archive stays
    // well formed.
    bytes[end + 20] = static_cast<char>(tag.size() & 0xff);
    bytes[end + 21] = static_cast<char>(tag.size() >> 8);
    return bytes + tag;
}

// The status and the seconds one upload took; status 0 when no answer came.
std::pair<int, double> timed_upload(int port, const std::string& bytes) {
    // The boundary must not occur in the uploaded bytes, or the form would end early. In the body
    // it is preceded by two dashes, and the closing one is also followed by two.
    const std::string boundary = "----bench-boundary-51c2";
    const std::string body =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"cv.docx\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
        bytes + "\r\n--" + boundary + "--\r\n";
    // A new client for each upload means that the time includes opening a connection, which is
    // where held connections would be felt.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(60s);
    client.set_read_timeout(60s);
    client.set_write_timeout(60s);
    // The clock starts once the body is built, so the figure covers connecting, sending, and
    // waiting for the answer, but not the copying of the file.
    const auto start = Clock::now();
    const auto result =
        client.Post("/upload-resume", body, "multipart/form-data; boundary=" + boundary);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {result ? result->status : 0, seconds};
}

// The socket is non-blocking, so connect returns while the handshake is still under way and a full
// backlog can't stall the caller. Its result is not looked at here: a refused connection shows up
// later in check(). The caller owns the descriptor, and SOCK_CLOEXEC keeps it out of programs this
// process starts.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

// The hostile clients, kept up by one thread: idle connections that send
// nothing, slow ones that send a byte every 100 ms. A connection the service
// closes is opened again.
class Load {
public:
    Load(int port, int idle, int slow) : _port(port) {
        const std::string body(100000, 'x');
        // The even requests hold one header line that never ends, so their headers stay
        // incomplete. At one byte a round, 100,000 bytes would take about 10,000 s, so a slow
        // connection doesn't run out of bytes during a normal run.
        for (int i = 0; i < slow; ++i) {
            Conn conn;
            conn.bytes = i % 2 == 0 ? "POST /upload-resume HTTP/1.1\r\nHost: x\r\nX-Slow: " +
                                          std::string(100000, 'a')
                                    : "POST /upload-resume HTTP/1.1\r\nHost: x\r\n"
                                      "Content-Type: multipart/form-data; boundary=b\r\n"
                                      "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body;
            _slow.push_back(conn);
        }
        _idle.resize(static_cast<std::size_t>(idle));
        for (Conn& conn : _idle) {
            conn.fd = connect_to(_port);
        }
        for (Conn& conn : _slow) {
            conn.fd = connect_to(_port);
        }
        // Started last, because run() uses both vectors without a lock and they must be complete
        // by then.
        _thread = std::thread([this] { run(); });
    }
    ~Load() {
        // The thread is joined before the descriptors are closed, so it can't poll, send on or
        // replace one that is already gone. The wait is about one round of 100 ms.
        _stop = true;
        _thread.join();
        for (const auto* group : {&_idle, &_slow}) {
            for (const Conn& conn : *group) {
                ::close(conn.fd);
            }
        }
    }
    // The thread keeps a pointer to this object and the destructor closes its descriptors, so a
    // copy would close them twice.
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    // Atomic, so it can be read while the thread is still counting.
    int reopened() const { return _reopened; }

private:
    // One connection and its progress: next is the index of the first byte not yet sent. Idle
    // connections keep bytes empty, so they have nothing to send.
    struct Conn {
        int fd = -1;
        std::string bytes;
        std::size_t next = 0;
    };

    // Closed by the service: opened again from the start.
    void check(std::vector<Conn>& group) {
        // Rebuilt on each call because reopening changes descriptors; entry i belongs to group[i].
        std::vector<pollfd> entries;
        for (const Conn& conn : group) {
            entries.push_back({conn.fd, POLLIN, 0});
        }
        ::poll(entries.data(), entries.size(), 0);
        // Bytes that arrive are read and dropped, up to 4096 a round, and the connection stays. It
        // is replaced when recv gives 0 (closed by the other side) or an error, so one that is
        // answered and then closed is reopened once the answer has been read.
        for (std::size_t i = 0; i < group.size(); ++i) {
            char buffer[4096];
            if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                ::recv(group[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                ::close(group[i].fd);
                group[i].fd = connect_to(_port);
                // A new connection has seen nothing of the request, so sending restarts at the
                // first byte.
                group[i].next = 0;
                ++_reopened;
            }
        }
    }

    void run() {
        while (!_stop) {
            for (Conn& conn : _slow) {
                // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a signal
                // that would end the process. next moves on only when the byte was taken, so a
                // byte refused during the handshake is tried again in the next round.
                if (conn.next < conn.bytes.size() && ::send(conn.fd, conn.bytes.data() + conn.next,
                                                            1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                    ++conn.next;
                }
            }
            check(_slow);
            check(_idle);
            std::this_thread::sleep_for(100ms);
        }
    }

    int _port;
    // Both vectors belong to the thread from its start until it is joined.
    std::vector<Conn> _idle;
    std::vector<Conn> _slow;
    std::atomic<bool> _stop{false};
    std::atomic<int> _reopened{0};
    std::thread _thread;
};

// Times in seconds over the uploads answered with 200; all zero when there were none.
struct Figures {
    double median = 0;
    double max = 0;
    int answered = 0;
};

// Uploads run one after another. serial is shared by the calls so that no tag comes twice: with 20
// uploads the warm-up takes 0 and 1, the unloaded run 2 to 21 and the loaded run 22 to 41.
Figures uploads(int port, const std::string& docx, int count, int& serial) {
    std::vector<double> times;
    Figures figures;
    for (int i = 0; i < count; ++i) {
        const auto [status, seconds] = timed_upload(port, unique_copy(docx, serial++));
        // Other answers are printed and left out of the times, so the median has to be read
        // together with the answered count.
        if (status == 200) {
            ++figures.answered;
            times.push_back(seconds);
        } else {
            std::fprintf(stderr, "upload: HTTP %d after %.1f s\n", status, seconds);
        }
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        // With an even count this is the upper of the two middle values: of 20 times, the 11th
        // smallest.
        figures.median = times[times.size() / 2];
        figures.max = times.back();
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int idle = 1000;
    int slow = 50;
    int count = 20;
    fs::path corpus = RESUME_CORPUS_DEFAULT;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--port" || arg == "--idle" || arg == "--slow" || arg == "--uploads") &&
            i + 1 < argc) {
            // The conditional below picks the variable to assign to. Text that is not a number
            // gives 0, which for the port means running the service in this process.
            const int value = std::atoi(argv[++i]);
            (arg == "--port"   ? port
             : arg == "--idle" ? idle
             : arg == "--slow" ? slow
                               : count) = value;
        } else {
            corpus = arg;
        }
    }
    std::string docx;
    // The check keeps the iterator from throwing on a missing directory. The order of entries is
    // unspecified, so which DOCX is taken can differ between machines.
    if (fs::is_directory(corpus)) {
        for (const auto& entry : fs::directory_iterator(corpus)) {
            if (entry.path().extension() == ".docx") {
                docx = read_file(entry.path());
                break;
            }
        }
    }
    if (docx.empty()) {
        std::cerr << "service_slow_bench: no .docx in " << corpus << "\n";
        return 2;
    }
    // Raises the soft limit on open files to the hard one. With the service in this process a
    // connection takes two descriptors, one at each end, so 1,050 connections need about 2,100,
    // above a common soft limit of 1,024.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    std::unique_ptr<parser::Service> service;
    const fs::path dir = fs::temp_directory_path() / ("slow-bench-" + std::to_string(::getpid()));
    if (port == 0) {
        fs::create_directories(dir);
        db::mysql_pool = nullptr;
        db::DB_TYPE = "sqlite";
        db::SQLITE_PATH = (dir / "resumes.db").string();
        db::init_sqlite_tables();
        parser::ServiceOptions options;
        // Port 0 lets the system choose a free port, which is why the real one is read after
        // start().
        options.port = 0;
        options.storage_dir = dir / "files";
        options.worker.program = RESUME_PARSER_PROGRAM;
        service = std::make_unique<parser::Service>(options);
        service->start();
        port = service->port();
    }
    std::cout << "Upload latency of a DOCX (new bytes each, parsed and stored), " << count
              << " uploads one after another\n";
    int serial = 0;
    // The result is dropped, so the costs of the first requests stay out of the unloaded figures.
    uploads(port, docx, 2, serial);  // warm-up
    const Figures unloaded = uploads(port, docx, count, serial);
    std::printf("  unloaded: median %.3f s, max %.3f s (%d/%d answered 200)\n", unloaded.median,
                unloaded.max, unloaded.answered, count);
    {
        // The block ends the load, and closes its connections, before the service is stopped. The
        // pause lets the connections build up before the first timed upload.
        const Load load(port, idle, slow);
        std::this_thread::sleep_for(2s);
        const Figures loaded = uploads(port, docx, count, serial);
        std::printf(
            "  with %d idle and %d slow connections open: median %.3f s, max %.3f s (%d/%d "
            "answered 200); %+.3f s median over unloaded; %d hostile connections reopened after "
            "the service closed them\n",
            idle, slow, loaded.median, loaded.max, loaded.answered, count,
            loaded.median - unloaded.median, load.reopened());
    }
    if (service) {
        // Stopped first, as its store and files lie in the directory removed next. The error code
        // keeps a failed removal from throwing.
        service->stop();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    return 0;
}

// The local HTTPS stand-in of the parser service, on cpp-httplib, and the
// multipart decoding it applies to every request.
//
// The body is read as the raw stream and split into parts here, in one pass
// with a small carry-over buffer: the library's own multipart parser copies
// and searches its buffer over and over and caps an upload well below what
// the watcher sends. So that the library hands over the raw stream, a
// multipart request's Content-Type is moved aside before routing and put back
// in the record.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "test_support.h"

namespace test_support {

namespace {

// The kernel caps it at net.core.somaxconn (4096 on Debian 12).
constexpr int LISTEN_BACKLOG = 4096;

// Where a multipart request's Content-Type waits while the body is read.
constexpr const char* MOVED_CONTENT_TYPE = "X-Stand-In-Multipart-Content-Type";

// ASCII case is ignored. The sizes are compared first because std::equal reads as many characters
// from `b` as `a` has. The casts matter too: std::tolower is undefined for a negative char.
bool _iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Compares only the start of the value, so a type followed by parameters, such as
// `Multipart/Form-Data; boundary=x`, matches.
bool _is_multipart(std::string_view content_type) {
    constexpr std::string_view MULTIPART = "multipart/form-data";
    return content_type.size() >= MULTIPART.size() &&
           _iequals(content_type.substr(0, MULTIPART.size()), MULTIPART);
}

// The value of parameter `name` in a header value (`; name=value` or
// `; name="quoted"`). A quoted value is returned as it stands between the
// quotes, escapes included; empty when absent.
std::string _parameter(std::string_view header, std::string_view name) {
    // The search starts at the first semicolon, so the text before it is never taken for a
    // parameter. Each name is compared from its first character: in `form-data; name="f";
    // filename="cv.pdf"` a search for `filename` skips the first semicolon and matches at the
    // second.
    for (std::size_t at = header.find(';'); at != std::string_view::npos;
         at = header.find(';', at + 1)) {
        std::size_t key = at + 1;
        while (key < header.size() && header[key] == ' ') {
            ++key;
        }
        if (header.size() < key + name.size() + 1 ||
            !_iequals(header.substr(key, name.size()), name) || header[key + name.size()] != '=') {
            continue;
        }
        std::size_t value = key + name.size() + 1;
        if (value < header.size() && header[value] == '"') {
            std::size_t end = value + 1;
            while (end < header.size() && header[end] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the value. When the header ends in a backslash, `end` lands one past the size,
                // which is why the return below clamps it.
                end += header[end] == '\\' ? 2U : 1U;
            }
            return std::string(header.substr(value + 1, std::min(end, header.size()) - value - 1));
        }
        const std::size_t end = header.find(';', value);
        // An unquoted value runs to the next semicolon or, without one, to the end of the header.
        return std::string(header.substr(value, end == std::string_view::npos ? end : end - value));
    }
    return {};
}

// Splits a multipart/form-data body into the record's parts as it streams in.
class MultipartReader {
public:
    // The first boundary may stand at the very start of the body, so `_opening` has no line break,
    // while every later one is searched with the CRLF before it. The record is held by reference
    // and must outlive the reader.
    MultipartReader(const std::string& boundary, RecordedRequest& record, std::size_t keep_limit)
        : _opening("--" + boundary),
          _delimiter("\r\n--" + boundary),
          _record(record),
          _keep_limit(keep_limit) {}

    // Takes the next piece of the body, cut at any point, and runs the states until the buffer
    // holds too little to decide. True means more data may come, false that the body is malformed.
    // The handler ignores the result and asks complete() at the end.
    bool feed(const char* data, std::size_t length) {
        _buffer.append(data, length);
        for (;;) {
            switch (_state) {
                case State::preamble: {
                    const auto at = _buffer.find(_opening);
                    if (at == std::string::npos) {
                        // No boundary yet: the preamble is dropped except for a tail that could be
                        // the beginning of one.
                        _keep_tail(_opening.size());
                        return true;
                    }
                    _buffer.erase(0, at + _opening.size());
                    _state = State::after_delimiter;
                    break;
                }
                case State::after_delimiter:
                    if (_buffer.size() < 2) {
                        return true;
                    }
                    // Two dashes after a boundary close the body and a line break opens another
                    // part; any other two bytes fail it. Both bytes are needed before deciding, as
                    // a piece may end between them.
                    if (_buffer.compare(0, 2, "--") == 0) {
                        _state = State::done;
                    } else if (_buffer.compare(0, 2, "\r\n") == 0) {
                        _state = State::headers;
                    } else {
                        _state = State::failed;
                    }
                    _buffer.erase(0, 2);
                    break;
                case State::headers: {
                    const auto end = _buffer.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        // Checked only while the blank line is still missing, so a header block
                        // that never ends cannot keep the buffer growing in this state.
                        if (_buffer.size() > MAX_HEADERS) {
                            _state = State::failed;
                            return false;
                        }
                        return true;
                    }
                    // The slice keeps the last header's own CRLF (`end + 2`), while the erase
                    // after it also removes the blank line (`end + 4`). The view points into
                    // `_buffer`, so the part must be built before that erase.
                    _start_part(std::string_view(_buffer).substr(0, end + 2));
                    _buffer.erase(0, end + 4);
                    _state = State::body;
                    break;
                }
                case State::body: {
                    const auto at = _buffer.find(_delimiter);
                    if (at == std::string::npos) {
                        // Only bytes that cannot belong to a delimiter cut in two are passed on.
                        // With boundary `XYZ` the delimiter has 7 bytes: of 100 buffered bytes 94
                        // go out and 6 stay, and with 6 or fewer nothing goes out.
                        const std::size_t safe = _buffer.size() >= _delimiter.size()
                                                     ? _buffer.size() - _delimiter.size() + 1
                                                     : 0;
                        _content(_buffer.data(), safe);
                        _buffer.erase(0, safe);
                        return true;
                    }
                    // The CRLF before the boundary is part of the delimiter, so it does not end up
                    // in the part's bytes.
                    _content(_buffer.data(), at);
                    _buffer.erase(0, at + _delimiter.size());
                    _state = State::after_delimiter;
                    break;
                }
                case State::done:
                    // Whatever follows the closing delimiter is discarded.
                    _buffer.clear();
                    return true;
                case State::failed:
                    return false;
            }
        }
    }

    // The body ended with its closing delimiter.
    bool complete() const { return _state == State::done; }

private:
    // The path is preamble, after_delimiter, headers, body and back to after_delimiter for each
    // part. `done` and `failed` are final.
    enum class State { preamble, after_delimiter, headers, body, done, failed };
    static constexpr std::size_t MAX_HEADERS = 64 * 1024;

    // Keeps one byte less than the pattern, the most that can be an unfinished match: for a 5-byte
    // pattern and 20 buffered bytes, 16 are erased and 4 stay.
    void _keep_tail(std::size_t pattern_size) {
        if (_buffer.size() >= pattern_size) {
            _buffer.erase(0, _buffer.size() - pattern_size + 1);
        }
    }

    // Adds a part whatever its headers hold, even without a Content-Disposition, because
    // _content() appends to the last part and needs one to exist. Lines without a colon are
    // skipped.
    void _start_part(std::string_view headers) {
        RecordedPart part;
        for (std::size_t start = 0; start < headers.size();) {
            std::size_t end = headers.find("\r\n", start);
            if (end == std::string_view::npos) {
                end = headers.size();
            }
            const std::string_view line = headers.substr(start, end - start);
            start = end + 2;
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            const std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            if (_iequals(name, "Content-Disposition")) {
                part.name = _parameter(value, "name");
                // The name is kept both as sent and decoded, so a test can check the client's
                // escaping as well as the result.
                part.raw_filename = _parameter(value, "filename");
                part.filename = decode_file_name(part.raw_filename);
            } else if (_iequals(name, "Content-Type")) {
                part.content_type = std::string(value);
            }
        }
        _record.parts.push_back(std::move(part));
    }

    // The size counts all content bytes of all parts, without boundaries and headers, while the
    // stored bytes stop at the limit for each part. With a limit of 10, pieces of 8, 8 and 9 bytes
    // store 8, 2 and 0 and count 25.
    void _content(const char* data, std::size_t length) {
        _record.body_size += length;
        std::string& bytes = _record.parts.back().bytes;
        if (bytes.size() < _keep_limit) {
            bytes.append(data, std::min(length, _keep_limit - bytes.size()));
        }
    }

    const std::string _opening;
    const std::string _delimiter;
    RecordedRequest& _record;
    const std::size_t _keep_limit;
    State _state = State::preamble;
    std::string _buffer;
};

int _hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so `%2541` gives `%41` and not `A`. A percent sign without two hex digits
// after it stays as it is, and so does a plus sign.
std::string _percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && _hex_value(text[i + 1]) >= 0 &&
            _hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(_hex_value(text[i + 1]) * 16 + _hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Backslash escapes are removed before the percent decoding: `a\"b%20c` becomes `a"b%20c` and then
// `a"b c`. A lone backslash at the end is kept.
std::string decode_file_name(const std::string& quoted_text) {
    std::string unquoted;
    for (std::size_t i = 0; i < quoted_text.size(); ++i) {
        if (quoted_text[i] == '\\' && i + 1 < quoted_text.size()) {
            ++i;
        }
        unquoted += quoted_text[i];
    }
    return _percent_decode(unquoted);
}

// Shared by the server's threads and the test's. `lock` guards the fields from `stopping` to
// `requests`; `listen_ended` is atomic because the constructor polls it without the lock.
struct FakeParserService::Impl {
    explicit Impl(const TlsFiles& tls) : server(tls.server_cert.c_str(), tls.server_key.c_str()) {}

    httplib::SSLServer server;
    std::thread thread;
    std::atomic<bool> listen_ended{false};
    mutable std::mutex lock;
    // One condition variable serves every wait in the handler, so each wait needs its own
    // predicate and each change needs notify_all().
    std::condition_variable released;
    // Never goes back to false; once set, it ends every wait.
    bool stopping = false;
    bool held = false;
    std::size_t started = 0;
    std::size_t open = 0;  // requests inside the handler now
    std::size_t peak_open = 0;
    std::size_t keep_limit = std::numeric_limits<std::size_t>::max();
    Reply reply;
    std::vector<RecordedRequest> requests;
};

FakeParserService::FakeParserService(const TlsFiles& tls) : _impl(std::make_unique<Impl>(tls)) {
    // The handlers capture this raw pointer. It stays valid because stop() joins the server thread
    // before `_impl` is destroyed.
    Impl* impl = _impl.get();
    if (!impl->server.is_valid()) {
        throw std::runtime_error("the test HTTPS server cannot load its certificate");
    }
    auto handler = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
        std::chrono::milliseconds read_delay{0};
        std::size_t keep_limit = 0;
        {
            const std::lock_guard<std::mutex> guard(impl->lock);
            // Counted before the body is read, so started_count() can run ahead of request_count()
            // during an upload. The read delay and the keep limit are fixed here for this request;
            // the rest of the reply is read later.
            ++impl->started;
            impl->peak_open = std::max(impl->peak_open, ++impl->open);
            read_delay = impl->reply.read_delay;
            keep_limit = impl->keep_limit;
        }
        if (read_delay.count() > 0) {
            std::unique_lock<std::mutex> guard(impl->lock);
            impl->released.wait_for(guard, read_delay, [impl] { return impl->stopping; });
        }
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        for (const auto& [name, value] : req.params) {
            // Every pair ends in `&`, the last one too: `a=1&b=2&`.
            record.query += name + "=" + value + "&";
        }
        std::string multipart_type;
        for (const auto& [name, value] : req.headers) {
            if (name == MOVED_CONTENT_TYPE) {
                multipart_type = value;
                record.headers.emplace("Content-Type", value);
            } else {
                record.headers.emplace(name, value);
            }
        }
        if (!multipart_type.empty()) {
            MultipartReader parts(_parameter(multipart_type, "boundary"), record, keep_limit);
            // The callback returns true even after the split has failed, so the upload is still
            // read through and answered; the failure shows only in `multipart_ok`.
            const bool read = reader([&parts](const char* data, std::size_t length) {
                parts.feed(data, length);
                return true;
            });
            record.multipart_ok = read && parts.complete();
        } else {
            reader([&record](const char*, std::size_t length) {
                record.body_size += length;
                return true;
            });
        }
        // Declared before `leave` and therefore destroyed after it, so the open count goes down
        // while the lock is still held.
        std::unique_lock<std::mutex> guard(impl->lock);
        // Counted out before the answer is sent, so a client that waits for
        // its answer before the next request starts is never counted twice.
        struct Leave {
            std::size_t& open;
            ~Leave() { --open; }
        } leave{impl->open};
        // Recorded before the hold, so a test can wait for request_count() while the answers are
        // held back.
        impl->requests.push_back(std::move(record));
        impl->released.wait(guard, [impl] { return !impl->held || impl->stopping; });
        // Copied only after the hold, so a reply set meanwhile applies to held requests. The copy
        // also keeps the answer consistent while the lock is given up below.
        const Reply reply = impl->reply;
        if (reply.before_answer) {
            // The callback runs without the lock, which is not recursive: it may call this
            // service's own methods, and other requests go on.
            guard.unlock();
            reply.before_answer();
            guard.lock();
        }
        if (reply.never_answer) {
            // release() wakes this wait but does not end it; only stop() does.
            impl->released.wait(guard, [impl] { return impl->stopping; });
            res.status = 503;
            return;
        }
        if (reply.delay.count() > 0) {
            impl->released.wait_for(guard, reply.delay, [impl] { return impl->stopping; });
        }
        res.status = reply.status;
        if (reply.trickle_step.count() > 0) {
            // Sends one space per step and never marks the body as finished, so it goes on until
            // stop() or a failed write. It runs after the handler has returned: the request no
            // longer counts as open, and the step is captured by value.
            res.set_chunked_content_provider(reply.content_type, [impl, step = reply.trickle_step](
                                                                     std::size_t,
                                                                     httplib::DataSink& sink) {
                std::unique_lock<std::mutex> wait_guard(impl->lock);
                if (impl->released.wait_for(wait_guard, step, [impl] { return impl->stopping; })) {
                    return false;
                }
                wait_guard.unlock();
                return sink.write(" ", 1);
            });
            return;
        }
        res.set_content(reply.body, reply.content_type.c_str());
    };
    // The request object is the server's own, not const; the handler gets it
    // back with the header restored in its record.
    impl->server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        auto& request = const_cast<httplib::Request&>(req);
        const auto it = request.headers.find("Content-Type");
        if (it != request.headers.end() && _is_multipart(it->second)) {
            // Copied before the erase, which invalidates the iterator.
            std::string value = it->second;
            request.headers.erase(it);
            request.headers.emplace(MOVED_CONTENT_TYPE, std::move(value));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Any path is accepted and recorded, so a test has to check the path itself.
    impl->server.Post(".*", handler);
    impl->server.set_keep_alive_timeout(1);
    // Without it an answer waits for the client's delayed acknowledgement of
    // the headers, about 40 ms per request.
    impl->server.set_tcp_nodelay(true);
    int listening = -1;
    // This callback replaces the library's default options, so it applies them itself before
    // noting the socket for the listen() call below.
    impl->server.set_socket_options([&listening](int sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    _port = impl->server.bind_to_any_port("127.0.0.1");
    if (_port <= 0) {
        throw std::runtime_error("the test HTTPS server cannot bind to 127.0.0.1");
    }
    // The library listens with a backlog of 5: a burst of uploads then
    // overflows the queue and the clients' retries, not the watcher, set the
    // pace. Listening again on the bound socket deepens the queue.
    if (listening < 0 || ::listen(listening, LISTEN_BACKLOG) != 0) {
        throw std::runtime_error("the test HTTPS server cannot deepen its listen backlog");
    }
    impl->thread = std::thread([impl] {
        impl->server.listen_after_bind();
        impl->listen_ended.store(true);
    });
    // The server's stop() only takes effect once its listen loop runs; a stop
    // that came earlier would leave the loop running and the join waiting.
    while (!impl->server.is_running() && !impl->listen_ended.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!impl->server.is_running()) {
        // Joined before throwing, since destroying a joinable std::thread ends the program.
        impl->thread.join();
        throw std::runtime_error("the test HTTPS server did not start listening");
    }
}

FakeParserService::~FakeParserService() {
    stop();
}

// The order matters: waiting handlers are woken first, because the join lasts until they have
// returned. Setting the flag under the lock keeps a handler about to wait from missing the
// wake-up. A second call, as from the destructor, finds nothing to join.
void FakeParserService::stop() {
    {
        const std::lock_guard<std::mutex> guard(_impl->lock);
        _impl->stopping = true;
    }
    _impl->released.notify_all();
    _impl->server.stop();
    if (_impl->thread.joinable()) {
        _impl->thread.join();
    }
}

// Requests that arrive are still read and recorded; only their answers wait.
void FakeParserService::hold() {
    const std::lock_guard<std::mutex> guard(_impl->lock);
    _impl->held = true;
}

void FakeParserService::release() {
    {
        const std::lock_guard<std::mutex> guard(_impl->lock);
        _impl->held = false;
    }
    _impl->released.notify_all();
}

std::string FakeParserService::url() const {
    return "https://127.0.0.1:" + std::to_string(_port) + "/upload-resume";
}

// Also reaches requests already inside the handler that have not copied the reply yet, except for
// their read delay.
void FakeParserService::set_reply(const Reply& reply) {
    const std::lock_guard<std::mutex> guard(_impl->lock);
    _impl->reply = reply;
}

std::vector<RecordedRequest> FakeParserService::requests() const {
    const std::lock_guard<std::mutex> guard(_impl->lock);
    return _impl->requests;
}

std::size_t FakeParserService::started_count() const {
    const std::lock_guard<std::mutex> guard(_impl->lock);
    return _impl->started;
}

// The highest number of requests inside the handler at once since construction; it is never reset.
std::size_t FakeParserService::peak_open_count() const {
    const std::lock_guard<std::mutex> guard(_impl->lock);
    return _impl->peak_open;
}

// Applies to requests that start afterwards. With 0 no content is stored, but sizes are still
// counted.
void FakeParserService::keep_part_bytes(std::size_t limit) {
    const std::lock_guard<std::mutex> guard(_impl->lock);
    _impl->keep_limit = limit;
}

// Counts requests whose body reading has ended, without copying the records as requests() does.
std::size_t FakeParserService::request_count() const {
    const std::lock_guard<std::mutex> guard(_impl->lock);
    return _impl->requests.size();
}

int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which getsockname() then reads back. The socket
    // never listens, and after the close nothing reserves the port: a connection is refused as
    // long as no other program takes it.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() failed");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace test_support

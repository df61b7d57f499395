// The local HTTPS stand-in of the parser service, on cpp-httplib, and the
// multipart decoding it applies to every request.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

#include "test_support.h"

namespace test_support {

namespace {

int _hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

struct FakeParserService::Impl {
    explicit Impl(const TlsFiles& tls) : server(tls.server_cert.c_str(), tls.server_key.c_str()) {}

    httplib::SSLServer server;
    std::thread thread;
    std::atomic<bool> listen_ended{false};
    mutable std::mutex lock;
    std::condition_variable released;
    bool stopping = false;
    bool held = false;
    std::size_t started = 0;
    Reply reply;
    std::vector<RecordedRequest> requests;
};

FakeParserService::FakeParserService(const TlsFiles& tls) : _impl(std::make_unique<Impl>(tls)) {
    Impl* impl = _impl.get();
    if (!impl->server.is_valid()) {
        throw std::runtime_error("the test HTTPS server cannot load its certificate");
    }
    auto handler = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
        std::chrono::milliseconds read_delay{0};
        {
            const std::lock_guard<std::mutex> guard(impl->lock);
            ++impl->started;
            read_delay = impl->reply.read_delay;
        }
        if (read_delay.count() > 0) {
            std::unique_lock<std::mutex> guard(impl->lock);
            impl->released.wait_for(guard, read_delay, [impl] { return impl->stopping; });
        }
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        for (const auto& [name, value] : req.params) {
            record.query += name + "=" + value + "&";
        }
        record.headers.insert(req.headers.begin(), req.headers.end());
        if (req.is_multipart_form_data()) {
            record.multipart_ok = reader(
                [&record](const httplib::MultipartFormData& header) {
                    RecordedPart part;
                    part.name = header.name;
                    part.raw_filename = header.filename;
                    part.filename = decode_file_name(header.filename);
                    part.content_type = header.content_type;
                    record.parts.push_back(std::move(part));
                    return true;
                },
                [&record](const char* data, std::size_t length) {
                    if (record.parts.empty()) {
                        return false;
                    }
                    record.parts.back().bytes.append(data, length);
                    record.body_size += length;
                    return true;
                });
        } else {
            reader([&record](const char*, std::size_t length) {
                record.body_size += length;
                return true;
            });
        }
        std::unique_lock<std::mutex> guard(impl->lock);
        impl->requests.push_back(std::move(record));
        impl->released.wait(guard, [impl] { return !impl->held || impl->stopping; });
        const Reply reply = impl->reply;
        if (reply.never_answer) {
            impl->released.wait(guard, [impl] { return impl->stopping; });
            res.status = 503;
            return;
        }
        if (reply.delay.count() > 0) {
            impl->released.wait_for(guard, reply.delay, [impl] { return impl->stopping; });
        }
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type.c_str());
    };
    impl->server.Post(".*", handler);
    impl->server.set_keep_alive_timeout(1);
    _port = impl->server.bind_to_any_port("127.0.0.1");
    if (_port <= 0) {
        throw std::runtime_error("the test HTTPS server cannot bind to 127.0.0.1");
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
        impl->thread.join();
        throw std::runtime_error("the test HTTPS server did not start listening");
    }
}

FakeParserService::~FakeParserService() {
    stop();
}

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

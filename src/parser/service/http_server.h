#pragma once
// The service's HTTP side, on GNU libmicrohttpd: a few event-loop threads
// read every connection as its bytes come, so a client that is idle or sends
// one byte at a time holds a connection and a few kilobytes, never a worker.
// Each request gets a deadline for its request line and headers and another
// for its whole body; a connection past its deadline is closed. The headers
// of a request share one bounded buffer per connection (past it: 431), and
// the connections, all together and per client address, are bounded too.
//
// What a request means is not decided here: for every request whose headers
// are in, the server asks its ExchangeFactory for an Exchange, which sees the
// headers, then the body as it streams in, and gives the reply. Work that
// may take long (parsing, the store) runs on a pool of `workers` threads
// while the connection waits, suspended, outside the event loop; a second
// small lane keeps quick checks (GET /health) from queueing behind uploads.
// One request per connection: every answer closes its connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parser {

struct HttpRequest {
    std::string method;
    std::string path;
    // In the order received; names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    // The server's own handle of the connection, for MultipartReader.
    void* connection = nullptr;

    // Every value of the header `lower_name`.
    std::vector<std::string> values(std::string_view lower_name) const;
};

struct HttpReply {
    int status = 500;
    std::string body;  // JSON
    std::vector<std::pair<std::string, std::string>> headers;
};

// Where an exchange's finish() runs.
enum class Lane {
    event_loop,  // at once: quick, touches neither disk nor store
    workers,     // the pool of `workers` threads
    checks,      // a thread of its own for quick store checks
};

class Exchange {
public:
    virtual ~Exchange() = default;
    // The headers are in. A reply given here is sent before any of the body
    // is read (also before "100 Continue"), and its connection closes.
    virtual std::optional<HttpReply> begin(const HttpRequest& request) = 0;
    // The next bytes of the body.
    virtual void body(const char* data, std::size_t size) = 0;
    // The whole body is in; where finish() is to run.
    virtual Lane lane() = 0;
    virtual HttpReply finish() = 0;
    // The connection has ended: `sent` is the reply that went out (nullptr
    // when none did: the client left, or it was cut off), `why` what ended a
    // request without a reply.
    virtual void ended(const HttpReply* sent, const std::string& why) = 0;
};

// A multipart/form-data body read as it streams in, by the HTTP library's
// own reader.
class MultipartReader {
public:
    // Each piece of a part's content as it comes; `starts` marks the first
    // (possibly empty) piece of a part. False stops the reading.
    using Sink = std::function<bool(const std::string& name, const std::string& file_name,
                                    bool starts, const char* data, std::size_t size)>;
    // Nothing when the request is not multipart/form-data with a boundary.
    static std::unique_ptr<MultipartReader> open(const HttpRequest& request, Sink sink);
    ~MultipartReader();
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // False once the body is not well-formed or the sink said stop.
    bool feed(const char* data, std::size_t size);
    // False when the body ended before its closing boundary.
    bool finish();

private:
    MultipartReader() = default;
    struct State;
    std::unique_ptr<State> _state;
};

using ExchangeFactory = std::function<std::unique_ptr<Exchange>()>;

struct HttpOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 picks a free port
    // PEM texts; both empty: plain HTTP.
    std::string cert_pem;
    std::string key_pem;
    int workers = 4;
    // From the connection's start to the end of its headers.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    // From the end of the headers to the last byte of the body.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(120)};
    // Longest silence of a client at any stage.
    std::chrono::seconds idle_timeout{30};
    unsigned max_connections = 2000;
    // 0: no limit per client address.
    unsigned max_connections_per_client = 0;
    // The buffer of one connection, which holds its request line and headers.
    std::size_t connection_memory = 64 * 1024;
};

class HttpServer {
public:
    HttpServer(HttpOptions options, ExchangeFactory factory);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and serves. Throws std::runtime_error with words for the person
    // starting the service.
    void start();
    int port() const;
    // Stops accepting, lets the requests whose bodies are in finish and
    // their answers go out (for at most `grace`), then closes the rest: a
    // request whose work has not started by then is answered 503 without
    // it, and work in progress runs to its end. Safe to call twice.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace parser

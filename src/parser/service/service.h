#pragma once
// The resume parser service: POST /upload-resume takes one multipart part
// `file`, and the answer is always a JSON object in UTF-8:
//   200  stored: success, candidate {name, email}, candidate_id, message
//   409  the same bytes (SHA-256) are already stored: duplicate, message
//   413  larger than the upload limit: detail naming the limit ("exceeded")
//   422  not a PDF or DOCX by its content, encrypted, no text, or a document
//        that the worker could not parse within its limits: detail
//   400  no `file` part, not multipart, a body that is not well-formed,
//        conflicting Content-Length headers
//   401  the service has an access token and the upload does not carry it
//   411  no Content-Length (a chunked upload, or none at all)
//   404 / 405  other paths / other methods on the upload path
//   500  the store failed (detail without internals)
//   503  the store cannot be reached (the MySQL server is away): nothing is
//        stored anywhere else, and the same upload is taken again later
// GET /health answers {"store": "mysql"|"sqlite", "ok": true} with 200 when
// the store answers, and "ok": false with 503 when it does not.
//
// The connections are read by the HTTP server's event loop (see
// http_server.h), so slow and idle clients hold no worker; a request whose
// body is in is handled on one thread of a bounded pool. The body is counted
// while it streams in and refused at the limit: a declared length past it is
// answered before one byte of the body is read. The file goes to a temporary
// file in the storage folder while it is hashed; a duplicate is answered
// before any parsing; a new file is sniffed, parsed in a worker process (see
// worker.h), kept under its hash, and saved with save_to_db. Two identical
// uploads at once are taken one after the other within the service, and a
// save that fails is followed by a fresh duplicate test, so the unique hash
// in the store decides between uploads racing from several services too.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "worker.h"

namespace parser {

inline constexpr int DEFAULT_SERVICE_PORT = 8740;
inline constexpr std::uint64_t DEFAULT_MAX_UPLOAD_MIB = 20;

struct ServiceOptions {
    std::string host = "127.0.0.1";
    int port = DEFAULT_SERVICE_PORT;  // 0 picks a free port
    // Both set: HTTPS. Neither: plain HTTP, allowed on a loopback host only.
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    std::filesystem::path storage_dir;
    int workers = 4;
    std::uint64_t max_upload_bytes = DEFAULT_MAX_UPLOAD_MIB * 1024 * 1024;
    // The longest silence of a client at any stage of its request.
    std::chrono::seconds read_timeout{30};
    // From a connection's start to the end of its request headers, and from
    // there to the last byte of the body; a client past either is cut off.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(120)};
    // Open connections, all together and from one client address (0: no
    // limit per address).
    unsigned max_connections = 2000;
    unsigned max_connections_per_client = 0;
    // A stop lets the requests whose bodies are in be worked on for this
    // long; those still waiting for a worker then are answered 503.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(10)};
    // Set: every upload must carry "Authorization: Bearer <token>".
    std::optional<std::string> token;
    WorkerSettings worker;
};

// A set-up failure that keeps the service from starting; what() says why in
// words for the person starting it.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

// Whether a service with `options` is open to anyone who reaches it: an
// address off loopback and no access token. The start says so.
bool warns_without_token(const ServiceOptions& options);

// The file name as a browser or the watcher sends it, with the three escapes
// that they apply (%22 for a double quote, %0D and %0A for CR and LF) undone.
// Every other percent sign stays as it is.
std::string decode_browser_escapes(std::string_view raw);

class Service {
public:
    explicit Service(ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Checks the options, makes the storage folder, binds and starts serving
    // on the pool's threads. Throws ServiceError.
    void start();
    // The bound port (after start).
    int port() const;
    // scheme://host:port/upload-resume
    std::string url() const;
    // Stops accepting and waits for the requests in progress; safe to call
    // twice.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace parser

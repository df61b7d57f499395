#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <httplib.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "db.h"
#include "parser.h"
#include "save_to_db.h"
#include "storage.h"

namespace parser {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* UPLOAD_PATH = "/upload-resume";
// Room for the multipart framing around the file: boundaries, part headers,
// a few small fields that a form might add.
constexpr std::uint64_t FRAMING_ALLOWANCE = 64 * 1024;
// The bytes of parts other than `file` together.
constexpr std::uint64_t OTHER_PARTS_LIMIT = 64 * 1024;
constexpr std::size_t SNIFF_BYTES = 8192;

// What one request did, for its log line. The handlers fill it on the thread
// that serves the request; the server's logger, called on that same thread
// right after the answer is written, prints and clears it.
struct RequestNote {
    std::string file_name;
    std::optional<std::uint64_t> size;
    std::optional<long long> parse_ms;
    std::string outcome;
};
thread_local RequestNote request_note;

std::shared_ptr<spdlog::logger> request_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto made = std::make_shared<spdlog::logger>("resume-parser", sink);
        made->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
        made->set_level(spdlog::level::info);
        made->flush_on(spdlog::level::info);
        return made;
    }();
    return logger;
}

// The client's name as it may appear in a log line: quoted, with control
// characters escaped, so that no name can forge a line of its own.
std::string quoted_for_log(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A path is decoded from its %XX escapes, so it may hold anything too; a
// plain one is shown as it is.
std::string path_for_log(const std::string& path) {
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && c != '"';
    });
    return plain ? path : quoted_for_log(path);
}

std::string mib_text(std::uint64_t bytes) {
    if (bytes % (1024 * 1024) == 0) {
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void answer_detail(httplib::Response& res, int status, const std::string& detail,
                   const std::string& outcome) {
    answer(res, status, json{{"detail", detail}});
    request_note.outcome = outcome;
}

// An answer given before the body has been read: the connection cannot carry
// another request after it.
void answer_and_close(httplib::Response& res, int status, const std::string& detail,
                      const std::string& outcome) {
    answer_detail(res, status, detail, outcome);
    res.set_header("Connection", "close");
}

std::string over_limit_detail(std::uint64_t limit) {
    return "The upload exceeded the limit of " + mib_text(limit) + " per file";
}

// The detail of an answer that the HTTP layer gives on its own (a request
// line it cannot read, a method it does not know).
std::string status_text(int status) {
    switch (status) {
        case 400:
            return "Bad request";
        case 404:
            return "Not found";
        case 405:
            return "Method not allowed";
        case 408:
            return "The request took too long";
        case 413:
            return "The request is too large";
        case 414:
            return "The request target is too long";
        case 416:
            return "Range not satisfiable";
        case 417:
            return "Expectation failed";
        default:
            return status >= 500 ? "The service failed on this request" : "The request was refused";
    }
}

std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) {
        return std::nullopt;
    }
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

bool is_chunked(const httplib::Request& req) {
    std::string text = req.get_header_value("Transfer-Encoding");
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("chunked") != std::string::npos;
}

std::string failure_detail(Failure failure, const std::string& detail) {
    std::string text;
    switch (failure) {
        case Failure::unsupported_format:
            text = "The file is not a PDF or DOCX document (judged by its content, not its name)";
            break;
        case Failure::encrypted:
            text = "The document is encrypted or password-protected";
            break;
        case Failure::damaged:
            text = "The document is damaged and cannot be read";
            break;
        case Failure::too_large:
            text = "The document unpacks to more than the reader allows";
            break;
        case Failure::no_text:
            text = "The document holds no text, even after OCR";
            break;
        case Failure::not_a_resume:
            text = "The document does not look like a resume";
            break;
        case Failure::none:
            text = "The document could not be parsed";
            break;
    }
    return detail.empty() ? text : text + ": " + detail;
}

const char* failure_outcome(Failure failure) {
    switch (failure) {
        case Failure::unsupported_format:
            return "rejected: not a PDF or DOCX";
        case Failure::encrypted:
            return "rejected: encrypted";
        case Failure::damaged:
            return "rejected: damaged";
        case Failure::too_large:
            return "rejected: unpacks too large";
        case Failure::no_text:
            return "rejected: no text";
        case Failure::not_a_resume:
            return "rejected: not a resume";
        case Failure::none:
            break;
    }
    return "rejected";
}

DocumentKind sniff_file(const std::filesystem::path& file) {
    std::array<char, SNIFF_BYTES> buffer{};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return DocumentKind::unknown;
    }
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return sniff_document_kind(std::string_view(buffer.data(), got));
}

// Uploads of one hash are taken one at a time, so that of two identical
// uploads the second finds the first one's row.
class HashTurns {
public:
    class Turn {
    public:
        Turn(HashTurns& owner, std::string hash) : _owner(owner), _hash(std::move(hash)) {
            std::unique_lock<std::mutex> lock(_owner._lock);
            _owner._changed.wait(lock, [&] { return _owner._busy.count(_hash) == 0; });
            _owner._busy.insert(_hash);
        }
        ~Turn() {
            {
                const std::lock_guard<std::mutex> guard(_owner._lock);
                _owner._busy.erase(_hash);
            }
            _owner._changed.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        HashTurns& _owner;
        std::string _hash;
    };

private:
    std::mutex _lock;
    std::condition_variable _changed;
    std::set<std::string> _busy;
};

// The store's answer to "is this hash stored?"; a store that cannot be asked
// counts as a failure of its own.
std::optional<bool> stored_already(const std::string& hash) {
    try {
        return save_to_db::is_duplicate_resume(hash);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<long long> save_record(const json& record, const std::string& file_name,
                                     const std::string& file_path, const std::string& hash) {
    try {
        return save_to_db::save_parsed_resume(record, file_name, file_path, hash);
    } catch (const std::exception& error) {
        db::channel("save_to_db")->error("Saving {} failed: {}", hash, error.what());
        return std::nullopt;
    }
}

json text_or_null(const json& record, const char* key) {
    if (record.is_object() && record.contains(key) && record[key].is_string()) {
        return record[key];
    }
    return nullptr;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") {
        return true;
    }
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return (ntohl(address.s_addr) >> 24) == 127;
    }
    return false;
}

std::string decode_browser_escapes(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const char a = raw[i + 1];
            const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(raw[i + 2])));
            if (a == '2' && b == '2') {
                out.push_back('"');
                i += 2;
                continue;
            }
            if (a == '0' && (b == 'D' || b == 'A')) {
                out.push_back(b == 'D' ? '\r' : '\n');
                i += 2;
                continue;
            }
        }
        out.push_back(raw[i]);
    }
    return out;
}

struct Service::Impl {
    explicit Impl(ServiceOptions given) : options(std::move(given)) {}

    void handle_upload(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader);
    void finish_upload(IncomingFile& incoming, const std::string& file_name,
                       httplib::Response& res);
    // The answer that the request line and headers already decide, if any.
    std::optional<int> refuse_early(const httplib::Request& req, httplib::Response& res);
    void log_request(const httplib::Request& req, const httplib::Response& res);

    ServiceOptions options;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int bound_port = 0;
    std::atomic<bool> listening_ended{false};
    HashTurns turns;
};

std::optional<int> Service::Impl::refuse_early(const httplib::Request& req,
                                               httplib::Response& res) {
    if (req.path != UPLOAD_PATH) {
        answer_and_close(res, 404, "Not found: " + req.path, "not found");
        return 404;
    }
    if (req.method != "POST") {
        answer_and_close(res, 405, "Method not allowed: " + req.method + " (use POST)",
                         "method not allowed");
        res.set_header("Allow", "POST");
        return 405;
    }
    if (is_chunked(req)) {
        answer_and_close(res, 411, "The upload needs a Content-Length", "no length");
        return 411;
    }
    const auto length = declared_length(req);
    if (length && *length > options.max_upload_bytes + FRAMING_ALLOWANCE) {
        request_note.size = *length;
        answer_and_close(res, 413, over_limit_detail(options.max_upload_bytes), "too large");
        return 413;
    }
    if (!req.is_multipart_form_data()) {
        answer_and_close(res, 400, "The upload must be multipart/form-data with a part 'file'",
                         "bad request: not multipart");
        return 400;
    }
    return std::nullopt;
}

void Service::Impl::handle_upload(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    request_note = RequestNote{};
    if (refuse_early(req, res)) {
        return;
    }

    std::unique_ptr<IncomingFile> incoming;
    std::string file_name;
    enum class Part { none, file, other } current = Part::none;
    int file_parts = 0;
    std::uint64_t other_bytes = 0;
    std::uint64_t received = 0;
    bool over_limit = false;
    bool disk_failed = false;

    const bool read = reader(
        [&](const httplib::MultipartFormData& header) {
            if (header.name != "file") {
                current = Part::other;
                return true;
            }
            current = Part::file;
            if (++file_parts > 1) {
                return false;
            }
            file_name = decode_browser_escapes(header.filename);
            request_note.file_name = file_name;
            try {
                incoming = std::make_unique<IncomingFile>(options.storage_dir);
            } catch (const std::exception& error) {
                db::channel("save_to_db")->error("Cannot receive an upload: {}", error.what());
                disk_failed = true;
                return false;
            }
            return true;
        },
        [&](const char* data, std::size_t size) {
            // Past a limit the rest is read and dropped: the declared length
            // bounds it to the framing allowance, and a connection left with
            // unread bytes is reset, which may cost the client the answer.
            if (over_limit) {
                return true;
            }
            if (current == Part::file) {
                received += size;
                request_note.size = received;
                if (received > options.max_upload_bytes) {
                    over_limit = true;
                    incoming.reset();
                    return true;
                }
                if (!incoming->write(data, size)) {
                    disk_failed = true;
                    return false;
                }
                return true;
            }
            other_bytes += size;
            if (other_bytes > OTHER_PARTS_LIMIT) {
                over_limit = true;
                incoming.reset();
            }
            return true;
        });

    if (over_limit) {
        answer_detail(res, 413, over_limit_detail(options.max_upload_bytes), "too large");
        return;
    }
    if (disk_failed) {
        answer_and_close(res, 500, "The upload could not be stored", "store failure: disk");
        return;
    }
    if (file_parts > 1) {
        answer_and_close(res, 400, "The upload holds more than one part 'file'",
                         "bad request: several files");
        return;
    }
    if (!read) {
        answer_and_close(res, 400, "The multipart body could not be read",
                         "bad request: bad multipart");
        return;
    }
    if (!incoming) {
        answer_detail(res, 400, "The upload has no part 'file'", "bad request: no file");
        return;
    }
    finish_upload(*incoming, file_name, res);
}

void Service::Impl::finish_upload(IncomingFile& incoming, const std::string& file_name,
                                  httplib::Response& res) {
    std::string hash;
    if (!incoming.finish(hash)) {
        answer_detail(res, 500, "The upload could not be stored", "store failure: disk");
        return;
    }
    const HashTurns::Turn turn(turns, hash);
    const auto duplicate = stored_already(hash);
    if (!duplicate) {
        answer_detail(res, 500, "The candidate store is not available", "store failure");
        return;
    }
    if (*duplicate) {
        answer(res, 409, json{{"duplicate", true}, {"message", "Already processed"}});
        request_note.outcome = "duplicate";
        return;
    }

    // The worker judges an unknown kind too: an encrypted Office file is told
    // from plain garbage only by reading its directory.
    const DocumentKind kind = sniff_file(incoming.path());
    const WorkerResult parsed = run_parse_worker(options.worker, incoming.path());
    request_note.parse_ms = parsed.elapsed.count();
    if (parsed.end != WorkerEnd::finished) {
        const std::string reason = parsed.end == WorkerEnd::not_started
                                       ? "the parser could not be started"
                                       : parsed.detail;
        if (parsed.end == WorkerEnd::not_started) {
            answer_detail(res, 500, "The document could not be parsed: " + reason,
                          "parser failure: " + parsed.detail);
        } else {
            answer_detail(res, 422, "The document could not be parsed: " + reason,
                          "rejected: " + parsed.detail);
        }
        return;
    }
    if (parsed.outcome.failure != Failure::none) {
        answer_detail(res, 422, failure_detail(parsed.outcome.failure, parsed.outcome.detail),
                      failure_outcome(parsed.outcome.failure));
        return;
    }

    if (kind == DocumentKind::unknown) {
        answer_detail(res, 422, failure_detail(Failure::unsupported_format, ""),
                      failure_outcome(Failure::unsupported_format));
        return;
    }
    std::filesystem::path kept;
    try {
        kept = incoming.keep_as(hash, kind == DocumentKind::pdf ? ".pdf" : ".docx");
    } catch (const std::exception& error) {
        db::channel("save_to_db")->error("Cannot keep an upload: {}", error.what());
        answer_detail(res, 500, "The upload could not be stored", "store failure: disk");
        return;
    }

    const json& record = parsed.outcome.record;
    // A failed save is either the loss of a race (another service stored the
    // same bytes, or the same new e-mail address, a moment earlier) or a
    // store fault. The hash tells the first case; a save tried once more
    // finds a candidate stored meanwhile by its e-mail.
    std::optional<long long> id = save_record(record, file_name, kept.string(), hash);
    for (int attempt = 0; !id && attempt < 2; ++attempt) {
        const auto now_stored = stored_already(hash);
        if (now_stored && *now_stored) {
            answer(res, 409, json{{"duplicate", true}, {"message", "Already processed"}});
            request_note.outcome = "duplicate (lost a race)";
            return;
        }
        if (attempt == 0) {
            id = save_record(record, file_name, kept.string(), hash);
        }
    }
    if (!id) {
        answer_detail(res, 500, "The resume could not be stored", "store failure");
        return;
    }
    answer(
        res, 200,
        json{{"success", true},
             {"candidate",
              {{"name", text_or_null(record, "name")}, {"email", text_or_null(record, "email")}}},
             {"candidate_id", *id},
             {"message", "Successfully processed"}});
    request_note.outcome = "stored as candidate " + std::to_string(*id);
}

void Service::Impl::log_request(const httplib::Request& req, const httplib::Response& res) {
    const RequestNote note = std::move(request_note);
    request_note = RequestNote{};
    // A request line that could not be read leaves method and path empty.
    std::string line = (req.method.empty() ? std::string("-") : req.method) + " " +
                       (req.path.empty() ? std::string("-") : path_for_log(req.path)) + " " +
                       std::to_string(res.status);
    line += " file=" + (note.file_name.empty() ? std::string("-") : quoted_for_log(note.file_name));
    line += " size=" + (note.size ? std::to_string(*note.size) : std::string("-"));
    line += " parse_ms=" + (note.parse_ms ? std::to_string(*note.parse_ms) : std::string("-"));
    line += " outcome=" + (note.outcome.empty() ? std::string("-") : note.outcome);
    request_log()->info("{}", line);
}

Service::Service(ServiceOptions options) : _impl(std::make_unique<Impl>(std::move(options))) {}

Service::~Service() {
    stop();
}

void Service::start() {
    ServiceOptions& options = _impl->options;
    const bool tls = !options.cert_file.empty() || !options.key_file.empty();
    if (tls && (options.cert_file.empty() || options.key_file.empty())) {
        throw ServiceError("HTTPS needs both --cert FILE and --key FILE");
    }
    if (!tls && !is_loopback_host(options.host)) {
        throw ServiceError("plain HTTP is served on a loopback address only; to listen on " +
                           options.host + " give --cert FILE and --key FILE for HTTPS");
    }
    if (options.workers < 1) {
        throw ServiceError("--workers must be at least 1");
    }
    std::error_code error;
    std::filesystem::create_directories(options.storage_dir, error);
    if (error || !std::filesystem::is_directory(options.storage_dir)) {
        throw ServiceError("the storage folder " + options.storage_dir.string() +
                           " cannot be made: " + error.message());
    }
    if (::access(options.storage_dir.c_str(), W_OK) != 0) {
        throw ServiceError("the storage folder " + options.storage_dir.string() +
                           " is not writable");
    }
    // An upload in progress writes at least every read time-out; an hour
    // without a write means its service is gone.
    remove_stale_incoming(options.storage_dir, std::chrono::hours(1));

    if (tls) {
        auto secure = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(),
                                                           options.key_file.c_str());
        if (!secure->is_valid()) {
            throw ServiceError("the certificate " + options.cert_file.string() + " or the key " +
                               options.key_file.string() + " cannot be used");
        }
        _impl->server = std::move(secure);
    } else {
        _impl->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *_impl->server;
    Impl* impl = _impl.get();
    const auto workers = static_cast<std::size_t>(options.workers);
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server.set_read_timeout(options.read_timeout);
    server.set_write_timeout(options.read_timeout);
    server.set_payload_max_length(options.max_upload_bytes + FRAMING_ALLOWANCE);
    // One request per connection: an answer given before the body was read
    // must end its connection (the unread bytes cannot be taken for the next
    // request), and the server does not close on the answer's own
    // "Connection: close". Uploads come one per connection anyway.
    server.set_keep_alive_max_count(1);
    // The library's default also sets SO_REUSEPORT, with which a second
    // service binds the same port without an error and the kernel shares the
    // connections out between the two. Only SO_REUSEADDR, for a quick
    // restart.
    server.set_socket_options([](socket_t sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });

    // A client that waits for "100 Continue" learns about a refusal before it
    // sends the body.
    server.set_expect_100_continue_handler(
        [impl](const httplib::Request& req, httplib::Response& res) {
            request_note = RequestNote{};
            return impl->refuse_early(req, res).value_or(100);
        });
    server.Post(UPLOAD_PATH, [impl](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
        impl->handle_upload(req, res, reader);
    });
    // Everything else is answered from the request line without reading a
    // body, which the server would otherwise read (or skip byte by byte)
    // before the handler runs.
    const auto refuse = [impl](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader&) {
        request_note = RequestNote{};
        impl->refuse_early(req, res);
    };
    server.Post(".*", refuse);
    server.Put(".*", refuse);
    server.Patch(".*", refuse);
    server.Delete(".*", refuse);
    const auto refuse_bodyless = [impl](const httplib::Request& req, httplib::Response& res) {
        request_note = RequestNote{};
        impl->refuse_early(req, res);
    };
    server.Get(".*", refuse_bodyless);
    server.Options(".*", refuse_bodyless);
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            answer(res, res.status, json{{"detail", status_text(res.status)}});
            if (request_note.outcome.empty()) {
                request_note.outcome = "refused by the HTTP layer";
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
            std::string what = "unknown";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& thrown) {
                what = thrown.what();
            } catch (...) {
            }
            db::channel("save_to_db")->error("A request failed: {}", what);
            answer_detail(res, 500, "The service failed on this request", "service failure");
        });
    server.set_logger([impl](const httplib::Request& req, const httplib::Response& res) {
        impl->log_request(req, res);
    });

    if (options.port == 0) {
        _impl->bound_port = server.bind_to_any_port(options.host);
    } else if (server.bind_to_port(options.host, options.port)) {
        _impl->bound_port = options.port;
    } else {
        _impl->bound_port = -1;
    }
    if (_impl->bound_port <= 0) {
        throw ServiceError("cannot listen on " + options.host + ":" + std::to_string(options.port) +
                           " (in use, or not an address here)");
    }
    _impl->listener = std::thread([impl] {
        impl->server->listen_after_bind();
        impl->listening_ended = true;
    });
    // Until the accept loop runs, the server's stop() does nothing, and a
    // stop that came first would leave the loop running for good.
    while (!server.is_running() && !_impl->listening_ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int Service::port() const {
    return _impl->bound_port;
}

std::string Service::url() const {
    const bool tls = !_impl->options.cert_file.empty();
    std::string host = _impl->options.host;
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    return std::string(tls ? "https" : "http") + "://" + host + ":" +
           std::to_string(_impl->bound_port) + UPLOAD_PATH;
}

void Service::stop() {
    if (_impl->server) {
        _impl->server->stop();
    }
    if (_impl->listener.joinable()) {
        _impl->listener.join();
    }
}

}  // namespace parser

#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include <gnutls/gnutls.h>
#include <openssl/crypto.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "db.h"
#include "http_server.h"
#include "parser.h"
#include "save_to_db.h"
#include "storage.h"

namespace parser {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* UPLOAD_PATH = "/upload-resume";
constexpr const char* HEALTH_PATH = "/health";
// Room for the multipart framing around the file: boundaries, part headers,
// a few small fields that a form might add.
constexpr std::uint64_t FRAMING_ALLOWANCE = 64 * 1024;
// The bytes of parts other than `file` together.
constexpr std::uint64_t OTHER_PARTS_LIMIT = 64 * 1024;
constexpr std::size_t SNIFF_BYTES = 8192;

// What one request did, for its log line. Each request keeps its own; while
// one of its steps runs, on an event-loop or a worker thread, it is that
// thread's request_note, which the steps fill in.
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
// characters escaped, so that no name can forge a line of its own. A JSON
// text keeps the C1 controls (U+0085 breaks a line in some viewers), the
// line and paragraph separators and the bidirectional controls (which
// reorder the rest of the line) as they are; they get JSON escapes too.
std::string quoted_for_log(const std::string& text) {
    const std::string dumped = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(dumped.size());
    char escape[8];
    for (std::size_t i = 0; i < dumped.size();) {
        const auto lead = static_cast<unsigned char>(dumped[i]);
        // The dump is valid UTF-8: a lead byte tells the sequence's length.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const unsigned lead_bits = length == 1 ? 0x7Fu : 0xFFu >> (length + 1);
        char32_t c = static_cast<char32_t>(lead & lead_bits);
        for (std::size_t k = 1; k < length && i + k < dumped.size(); ++k) {
            c = (c << 6) | static_cast<char32_t>(static_cast<unsigned char>(dumped[i + k]) & 0x3Fu);
        }
        if ((c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
            (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(dumped, i, length);
        }
        i += length;
    }
    return out;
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

void answer(HttpReply& res, int status, const json& body) {
    res.status = status;
    res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer_detail(HttpReply& res, int status, const std::string& detail,
                   const std::string& outcome) {
    answer(res, status, json{{"detail", detail}});
    request_note.outcome = outcome;
}

std::string over_limit_detail(std::uint64_t limit) {
    return "The upload exceeded the limit of " + mib_text(limit) + " per file";
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A Content-Length value; nothing when it is not a plain decimal number.
std::optional<std::uint64_t> length_value(const std::string& raw) {
    const std::string text = trimmed(raw);
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Whether the request carries `Authorization: Bearer <token>`. Both sides
// are hashed first, so that the comparison takes the same time whatever the
// length or the first differing byte of what was sent.
bool bearer_matches(const HttpRequest& request, const std::string& token_hash) {
    const auto values = request.values("authorization");
    if (values.size() != 1) {
        return false;
    }
    const std::string value = trimmed(values.front());
    constexpr std::string_view scheme = "bearer ";
    if (value.size() <= scheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) {
            return false;
        }
    }
    const std::string given_hash = sha256_hex(trimmed(value.substr(scheme.size())));
    return given_hash.size() == token_hash.size() &&
           CRYPTO_memcmp(given_hash.data(), token_hash.data(), token_hash.size()) == 0;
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

// Saves into SQLite, a few at a time. The file has one writer: of saves
// that meet at its lock, all but one sleep in SQLite's busy wait, in steps of
// up to tens of milliseconds, and the lock often stands free while they
// sleep. Two at a time keep it busy: one writes while the next opens its
// connection and waits its turn at the lock; the others wait here and are
// woken the moment a save ends. Every save still commits on its own, with
// its own sync. A server store (MariaDB) writes many at once and is not held.
class SaveTurns {
public:
    static constexpr int SQLITE_AT_ONCE = 2;

    class Turn {
    public:
        explicit Turn(SaveTurns& owner) : _owner(owner), _held(db::DB_TYPE == "sqlite") {
            if (!_held) return;
            std::unique_lock<std::mutex> lock(_owner._lock);
            _owner._changed.wait(lock, [&] { return _owner._saving < SQLITE_AT_ONCE; });
            ++_owner._saving;
        }
        ~Turn() {
            if (!_held) return;
            {
                const std::lock_guard<std::mutex> guard(_owner._lock);
                --_owner._saving;
            }
            _owner._changed.notify_one();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        SaveTurns& _owner;
        bool _held;
    };

private:
    std::mutex _lock;
    std::condition_variable _changed;
    int _saving = 0;
};

// The store's answer to "is this hash stored?"; a store that cannot be asked
// (no connection: the server is away, or every connection stayed busy)
// gives nothing.
std::optional<bool> stored_already(const std::string& hash) {
    try {
        return save_to_db::is_duplicate_resume(hash);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// How one save ended.
struct SaveResult {
    std::optional<long long> id;
    // No connection could be taken: nothing was tried.
    bool store_away = false;
};

SaveResult save_record(SaveTurns& turns, const json& record, const std::string& file_name,
                       const std::string& file_path, const std::string& hash) {
    const SaveTurns::Turn turn(turns);
    try {
        return SaveResult{save_to_db::save_parsed_resume(record, file_name, file_path, hash),
                          false};
    } catch (const std::exception& error) {
        db::channel("save_to_db")->error("Saving {} failed: {}", hash, error.what());
        return SaveResult{std::nullopt, true};
    }
}

// The answer while the store cannot be reached: the upload is not stored
// anywhere else, and the same upload later is taken as new.
constexpr const char* STORE_AWAY_DETAIL =
    "The candidate store is not available at the moment; the resume was not stored. Send it "
    "again later";

json text_or_null(const json& record, const char* key) {
    if (record.is_object() && record.contains(key) && record[key].is_string()) {
        return record[key];
    }
    return nullptr;
}

std::string read_pem(const std::filesystem::path& file, const char* what) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
        throw ServiceError(std::string("the ") + what + " " + file.string() +
                           " cannot be used (it cannot be read)");
    }
    return text.str();
}

// The HTTP library says only that it cannot start; this says why first.
void check_certificate(const ServiceOptions& options, const std::string& cert,
                       const std::string& key) {
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS) {
        throw ServiceError("TLS cannot be set up");
    }
    gnutls_datum_t cert_datum{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                              static_cast<unsigned>(cert.size())};
    gnutls_datum_t key_datum{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                             static_cast<unsigned>(key.size())};
    const int status = gnutls_certificate_set_x509_key_mem(credentials, &cert_datum, &key_datum,
                                                           GNUTLS_X509_FMT_PEM);
    gnutls_certificate_free_credentials(credentials);
    if (status < 0) {
        throw ServiceError("the certificate " + options.cert_file.string() + " or the key " +
                           options.key_file.string() + " cannot be used (" +
                           gnutls_strerror(status) + ")");
    }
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

bool warns_without_token(const ServiceOptions& options) {
    return !options.token && !is_loopback_host(options.host);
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

    class Request;

    void finish_upload(IncomingFile& incoming, const std::string& file_name, HttpReply& res);
    HttpReply health();

    ServiceOptions options;
    // The SHA-256 of the access token; empty when none is asked for.
    std::string token_hash;
    std::unique_ptr<HttpServer> server;
    HashTurns turns;
    SaveTurns save_turns;
    // Started with the service, before it listens; every upload's parse is a
    // child of it.
    std::unique_ptr<WorkerParent> workers;
};

// One request: what its headers decide, its multipart body as it streams into
// the temporary file, the work once it is in, and its log line.
class Service::Impl::Request final : public Exchange {
public:
    explicit Request(Impl& service) : _service(service) {}

    std::optional<HttpReply> begin(const HttpRequest& request) override;
    void body(const char* data, std::size_t size) override;
    Lane lane() override;
    HttpReply finish() override;
    void ended(const HttpReply* sent, const std::string& why) override;

private:
    // The note of this request as request_note while one of its steps runs
    // (on whichever thread that is).
    class NoteScope {
    public:
        explicit NoteScope(RequestNote& note) : _note(note) { request_note = std::move(note); }
        ~NoteScope() {
            _note = std::move(request_note);
            request_note = RequestNote{};
        }
        NoteScope(const NoteScope&) = delete;
        NoteScope& operator=(const NoteScope&) = delete;

    private:
        RequestNote& _note;
    };

    std::optional<HttpReply> refuse(int status, const std::string& detail,
                                    const std::string& outcome) {
        HttpReply reply;
        answer_detail(reply, status, detail, outcome);
        return reply;
    }
    std::optional<HttpReply> decide(const HttpRequest& request);
    bool take_piece(const std::string& name, const std::string& raw_file_name, bool starts,
                    const char* data, std::size_t size);

    Impl& _service;
    RequestNote _note;
    std::string _method;
    std::string _path;
    bool _health = false;
    std::unique_ptr<MultipartReader> _reader;
    bool _reader_failed = false;
    // The answer that the body already decided, before any work.
    std::optional<HttpReply> _decided;

    std::unique_ptr<IncomingFile> _incoming;
    std::string _file_name;
    int _file_parts = 0;
    bool _in_file = false;
    bool _last_was_empty_start = false;
    std::string _last_raw_name;
    std::uint64_t _other_bytes = 0;
    std::uint64_t _received = 0;
    bool _over_limit = false;
    // The limit passed was that of the parts other than `file`.
    bool _others_over_limit = false;
    bool _disk_failed = false;
};

std::optional<HttpReply> Service::Impl::Request::begin(const HttpRequest& request) {
    _method = request.method;
    _path = request.path;
    const NoteScope scope(_note);
    return decide(request);
}

std::optional<HttpReply> Service::Impl::Request::decide(const HttpRequest& request) {
    if (request.path == HEALTH_PATH) {
        if (request.method == "GET") {
            _health = true;
            return std::nullopt;
        }
        auto reply = refuse(405, "Method not allowed: " + request.method + " (use GET)",
                            "method not allowed");
        reply->headers.emplace_back("Allow", "GET");
        return reply;
    }
    if (request.path != UPLOAD_PATH) {
        return refuse(404, "Not found: " + request.path, "not found");
    }
    if (request.method != "POST") {
        auto reply = refuse(405, "Method not allowed: " + request.method + " (use POST)",
                            "method not allowed");
        reply->headers.emplace_back("Allow", "POST");
        return reply;
    }
    if (!_service.token_hash.empty() && !bearer_matches(request, _service.token_hash)) {
        auto reply = refuse(401,
                            "The upload needs the service's access token (Authorization: "
                            "Bearer)",
                            "refused: no valid token");
        reply->headers.emplace_back("WWW-Authenticate", "Bearer");
        return reply;
    }
    if (!request.values("transfer-encoding").empty()) {
        return refuse(411, "The upload needs a Content-Length", "no length");
    }
    const auto lengths = request.values("content-length");
    if (lengths.empty()) {
        return refuse(411, "The upload needs a Content-Length", "no length");
    }
    const auto length = length_value(lengths.front());
    for (const std::string& other : lengths) {
        if (!length || length_value(other) != length) {
            return refuse(400, "The request has conflicting or unreadable Content-Length headers",
                          "bad request: content length");
        }
    }
    if (*length > _service.options.max_upload_bytes + FRAMING_ALLOWANCE) {
        request_note.size = *length;
        return refuse(413, over_limit_detail(_service.options.max_upload_bytes), "too large");
    }
    _reader = MultipartReader::open(
        request, [this](const std::string& name, const std::string& raw_file_name, bool starts,
                        const char* data, std::size_t size) {
            return take_piece(name, raw_file_name, starts, data, size);
        });
    if (!_reader) {
        return refuse(400, "The upload must be multipart/form-data with a part 'file'",
                      "bad request: not multipart");
    }
    return std::nullopt;
}

bool Service::Impl::Request::take_piece(const std::string& name, const std::string& raw_file_name,
                                        bool starts, const char* data, std::size_t size) {
    // The reader may announce a part with an empty piece before its first
    // bytes; that piece and the next one, both at the part's start, are one
    // part.
    const bool continues_empty_start = starts && _last_was_empty_start && _in_file &&
                                       name == "file" && raw_file_name == _last_raw_name;
    _last_was_empty_start = starts && size == 0;
    _last_raw_name = raw_file_name;
    if (name != "file") {
        _in_file = false;
        _other_bytes += size;
        if (_other_bytes > OTHER_PARTS_LIMIT) {
            _over_limit = true;
            _others_over_limit = true;
            _incoming.reset();
        }
        return true;
    }
    if (starts && !continues_empty_start) {
        _in_file = true;
        if (++_file_parts > 1) {
            return false;
        }
        _file_name = decode_browser_escapes(raw_file_name);
        request_note.file_name = _file_name;
        try {
            _incoming = std::make_unique<IncomingFile>(_service.options.storage_dir);
        } catch (const std::exception& error) {
            db::channel("save_to_db")->error("Cannot receive an upload: {}", error.what());
            _disk_failed = true;
            return false;
        }
    }
    // Past a limit the rest is read and dropped: the declared length bounds
    // it to the framing allowance.
    if (_over_limit) {
        return true;
    }
    _received += size;
    request_note.size = _received;
    if (_received > _service.options.max_upload_bytes) {
        _over_limit = true;
        _incoming.reset();
        return true;
    }
    if (size > 0 && !_incoming->write(data, size)) {
        _disk_failed = true;
        return false;
    }
    return true;
}

void Service::Impl::Request::body(const char* data, std::size_t size) {
    if (!_reader || _reader_failed) {
        return;
    }
    const NoteScope scope(_note);
    _reader_failed = !_reader->feed(data, size);
}

Lane Service::Impl::Request::lane() {
    if (_health) {
        return Lane::checks;
    }
    const NoteScope scope(_note);
    const bool complete = _reader && !_reader_failed && _reader->finish();
    if (_others_over_limit) {
        _decided = refuse(413,
                          "The upload's parts other than 'file' exceeded the limit of " +
                              std::to_string(OTHER_PARTS_LIMIT / 1024) + " KiB together",
                          "too large: other parts");
    } else if (_over_limit) {
        _decided = refuse(413, over_limit_detail(_service.options.max_upload_bytes), "too large");
    } else if (_disk_failed) {
        _decided = refuse(500, "The upload could not be stored", "store failure: disk");
    } else if (_file_parts > 1) {
        _decided =
            refuse(400, "The upload holds more than one part 'file'", "bad request: several files");
    } else if (!complete) {
        _decided =
            refuse(400, "The multipart body could not be read", "bad request: bad multipart");
    } else if (!_incoming) {
        _decided = refuse(400, "The upload has no part 'file'", "bad request: no file");
    }
    return _decided ? Lane::event_loop : Lane::workers;
}

HttpReply Service::Impl::Request::finish() {
    if (_decided) {
        return *_decided;
    }
    const NoteScope scope(_note);
    if (_health) {
        return _service.health();
    }
    HttpReply reply;
    _service.finish_upload(*_incoming, _file_name, reply);
    _incoming.reset();
    return reply;
}

void Service::Impl::Request::ended(const HttpReply* sent, const std::string& why) {
    // A request line that could not be read leaves method and path empty.
    std::string line = (_method.empty() ? std::string("-") : _method) + " " +
                       (_path.empty() ? std::string("-") : path_for_log(_path)) + " " +
                       (sent != nullptr ? std::to_string(sent->status) : std::string("-"));
    line +=
        " file=" + (_note.file_name.empty() ? std::string("-") : quoted_for_log(_note.file_name));
    line += " size=" + (_note.size ? std::to_string(*_note.size) : std::string("-"));
    line += " parse_ms=" + (_note.parse_ms ? std::to_string(*_note.parse_ms) : std::string("-"));
    std::string outcome = _note.outcome;
    if (sent == nullptr) {
        outcome = outcome.empty() ? why : outcome + "; no answer delivered: " + why;
    }
    line += " outcome=" + (outcome.empty() ? std::string("-") : outcome);
    request_log()->info("{}", line);
}

HttpReply Service::Impl::health() {
    const std::string engine = db::DB_TYPE == "mysql" ? "mysql" : "sqlite";
    // The question an upload asks first, for a hash that no file has; a
    // store that is reached but fails the query (a table altered by hand)
    // does not answer it either.
    bool ok = false;
    try {
        ok = save_to_db::duplicate_resume_answer(std::string(64, '0')).has_value();
    } catch (const std::exception&) {
        ok = false;
    }
    HttpReply reply;
    answer(reply, ok ? 200 : 503, json{{"store", engine}, {"ok", ok}});
    request_note.outcome = ok ? "healthy" : "store not answering";
    return reply;
}

void Service::Impl::finish_upload(IncomingFile& incoming, const std::string& file_name,
                                  HttpReply& res) {
    std::string hash;
    if (!incoming.finish(hash)) {
        answer_detail(res, 500, "The upload could not be stored", "store failure: disk");
        return;
    }
    const HashTurns::Turn turn(turns, hash);
    const auto duplicate = stored_already(hash);
    if (!duplicate) {
        answer_detail(res, 503, STORE_AWAY_DETAIL, "store not available");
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
    const WorkerResult parsed = workers->parse(incoming.path());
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
    // finds a candidate stored meanwhile by its e-mail. The kept file goes
    // with the upload (IncomingFile) unless a stored row names it.
    SaveResult saved = save_record(save_turns, record, file_name, kept.string(), hash);
    for (int attempt = 0; !saved.id && !saved.store_away && attempt < 2; ++attempt) {
        const auto now_stored = stored_already(hash);
        if (!now_stored) {
            saved.store_away = true;
            break;
        }
        if (*now_stored) {
            // Another service on the same storage folder keeps its file
            // under the same name. When the row cannot be read, the file
            // is left for the row that may name it.
            try {
                const auto url = save_to_db::stored_file_url(hash);
                if (!url || *url == kept.string()) {
                    incoming.settle();
                }
            } catch (const std::exception&) {
                incoming.settle();
            }
            answer(res, 409, json{{"duplicate", true}, {"message", "Already processed"}});
            request_note.outcome = "duplicate (lost a race)";
            return;
        }
        if (attempt == 0) {
            saved = save_record(save_turns, record, file_name, kept.string(), hash);
        }
    }
    if (saved.store_away) {
        answer_detail(res, 503, STORE_AWAY_DETAIL, "store not available");
        return;
    }
    if (!saved.id) {
        answer_detail(res, 500, "The resume could not be stored", "store failure");
        return;
    }
    incoming.settle();
    const long long id = *saved.id;
    answer(
        res, 200,
        json{{"success", true},
             {"candidate",
              {{"name", text_or_null(record, "name")}, {"email", text_or_null(record, "email")}}},
             {"candidate_id", id},
             {"message", "Successfully processed"}});
    request_note.outcome = "stored as candidate " + std::to_string(id);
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
    // Uploads in progress, also another service's on the same folder, hold
    // their files locked; the others were cut off.
    remove_abandoned_incoming(options.storage_dir);
    if (!_impl->workers) {
        _impl->workers = std::make_unique<WorkerParent>(options.worker);
    }

    if (options.token) {
        if (options.token->empty()) {
            throw ServiceError("the access token is empty");
        }
        _impl->token_hash = sha256_hex(*options.token);
    }

    HttpOptions http;
    http.host = options.host;
    http.port = options.port;
    if (tls) {
        http.cert_pem = read_pem(options.cert_file, "certificate");
        http.key_pem = read_pem(options.key_file, "key");
        check_certificate(options, http.cert_pem, http.key_pem);
    }
    http.workers = options.workers;
    http.header_timeout = options.header_timeout;
    http.body_timeout = options.body_timeout;
    http.idle_timeout = options.read_timeout;
    http.max_connections = options.max_connections;
    http.max_connections_per_client = options.max_connections_per_client;
    Impl* impl = _impl.get();
    _impl->server = std::make_unique<HttpServer>(
        std::move(http), [impl] { return std::make_unique<Impl::Request>(*impl); });
    try {
        _impl->server->start();
    } catch (const std::runtime_error& failure) {
        _impl->server.reset();
        throw ServiceError(failure.what());
    }
}

int Service::port() const {
    return _impl->server ? _impl->server->port() : 0;
}

std::string Service::url() const {
    const bool tls = !_impl->options.cert_file.empty();
    std::string host = _impl->options.host;
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port()) +
           UPLOAD_PATH;
}

void Service::stop() {
    if (_impl->server) {
        _impl->server->stop(_impl->options.stop_grace);
    }
}

}  // namespace parser

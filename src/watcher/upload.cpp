// The upload of one resume to the parser service and the interpretation of
// its answer.
//
// The file is streamed from its own descriptor into a single multipart part
// "file", so memory does not grow with the file's size. Every failure ends in
// exactly one outcome line and a false result. Each upload waits for its turn
// (upload_turns.h) and verifies its peer against the shared store of the
// certificate bundle (ca_store.h).
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "activity_log.h"
#include "ca_store.h"
#include "file_checks.h"
#include "pipeline.h"
#include "settings.h"
#include "upload_turns.h"

namespace watcher {

namespace {

// An answer body larger than this is not a parser-service answer; the
// exchange is ended instead of letting memory grow without bound.
constexpr std::size_t MAX_ANSWER_BYTES = 8 * 1024 * 1024;

// Event threads may still be inside an upload while the process exits. By
// default OpenSSL frees its global state from an atexit handler, and a thread
// that then touches TLS crashes the process on its way out. libcurl's TLS
// library is OpenSSL; it is initialised here first without that handler, so
// its state lives until the process ends, like the rest of the watcher's state.
void _keep_tls_state_until_exit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

void _init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        _keep_tls_state_until_exit();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// A failure of the upload that is reported in the exception form.
struct UploadFailure {
    std::string kind;
    std::string what;
};

// The file being sent; closed when the exchange has ended.
class SourceFile {
public:
    explicit SourceFile(const std::string& path)
        : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
        if (_fd < 0) {
            _error = errno;
            return;
        }
        struct stat info {};
        if (::fstat(_fd, &info) != 0) {
            _error = errno;
        } else if (!S_ISREG(info.st_mode)) {
            _error = EINVAL;
        } else {
            _size = info.st_size;
            _identity = identity_of(_fd);
        }
    }
    ~SourceFile() { close(); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    void close() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    bool ok() const { return _fd >= 0 && _error == 0; }
    int error() const { return _error; }
    int fd() const { return _fd; }
    // The file as it was when it was opened.
    const std::optional<FileIdentity>& identity() const { return _identity; }
    curl_off_t size() const { return static_cast<curl_off_t>(_size); }

    // The part's content: at most the size announced in the request. A
    // file that ends early (cut short while it is sent) aborts the exchange
    // rather than sending a body that does not match its announced length.
    static size_t read(char* buffer, size_t size, size_t items, void* arg) {
        auto* self = static_cast<SourceFile*>(arg);
        const auto remaining = static_cast<std::uint64_t>(self->_size - self->_sent);
        const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(size * items, remaining));
        if (wanted == 0) {
            return 0;
        }
        for (;;) {
            const ssize_t got = ::read(self->_fd, buffer, wanted);
            if (got > 0) {
                self->_sent += got;
                return static_cast<size_t>(got);
            }
            if (got == 0) {
                self->_shrunk = true;
                return CURL_READFUNC_ABORT;
            }
            if (errno != EINTR) {
                self->_read_error = errno;
                return CURL_READFUNC_ABORT;
            }
        }
    }

    static int seek(void* arg, curl_off_t offset, int origin) {
        auto* self = static_cast<SourceFile*>(arg);
        if (origin != SEEK_SET) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        if (::lseek(self->_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            return CURL_SEEKFUNC_FAIL;
        }
        self->_sent = static_cast<off_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // Why reading the file failed, or an empty text.
    std::string read_problem(const std::string& path) const {
        if (_shrunk) {
            return "cannot read " + path + ": the file became shorter while it was being sent";
        }
        if (_read_error != 0) {
            return "cannot read " + path + ": " + std::strerror(_read_error);
        }
        return {};
    }

private:
    int _fd;
    int _error = 0;
    int _read_error = 0;
    bool _shrunk = false;
    off_t _size = 0;
    off_t _sent = 0;
    std::optional<FileIdentity> _identity;
};

struct Answer {
    std::string body;
    bool too_large = false;
};

// The time-out on each wait: the exchange is ended when no byte has moved in
// either direction for `limit`, or when the answer's body is not complete
// `limit` after its first byte. libcurl's own low-speed check averages over a
// window of several seconds and so ends a silent exchange seconds late.
class IdleLimit {
public:
    explicit IdleLimit(std::chrono::milliseconds limit)
        : _limit(limit), _last_activity(std::chrono::steady_clock::now()) {}

    bool expired() const { return _expired; }

    static int check(void* arg, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
        auto* self = static_cast<IdleLimit*>(arg);
        const auto now = std::chrono::steady_clock::now();
        if (received > 0 && self->_received == 0) {
            self->_answer_started = now;
        }
        // Once the answer has begun it must be complete within the limit: a
        // peer that sends it a byte at a time would otherwise hold the
        // upload, and every upload waiting for its turn, for ever.
        if (received > 0 && now - self->_answer_started >= self->_limit) {
            self->_expired = true;
            return 1;
        }
        if (received != self->_received || sent != self->_sent) {
            self->_received = received;
            self->_sent = sent;
            self->_last_activity = now;
            return 0;
        }
        if (now - self->_last_activity >= self->_limit) {
            self->_expired = true;
            return 1;
        }
        return 0;
    }

private:
    std::chrono::milliseconds _limit;
    std::chrono::steady_clock::time_point _last_activity;
    std::chrono::steady_clock::time_point _answer_started;
    curl_off_t _received = 0;
    curl_off_t _sent = 0;
    bool _expired = false;
};

size_t _collect(char* data, size_t size, size_t items, void* arg) {
    auto* answer = static_cast<Answer*>(arg);
    const size_t count = size * items;
    if (answer->body.size() + count > MAX_ANSWER_BYTES) {
        answer->too_large = true;
        return 0;
    }
    answer->body.append(data, count);
    return count;
}

// The file name as a quoted Content-Disposition parameter, encoded as
// browsers encode it: '"' becomes %22, CR %0D and LF %0A, so that the name
// can neither end the quoted text nor the header line. Every other byte
// (percent signs, backslashes, tabs, UTF-8) is sent as it is: multipart
// readers take the quoted text literally and would show any further escape
// as part of the name.
std::string _quoted_file_name(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

bool _is_set(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return false;
        case nlohmann::json::value_t::boolean:
            return value.get<bool>();
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case nlohmann::json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case nlohmann::json::value_t::number_float:
            return value.get<double>() != 0.0;
        case nlohmann::json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        default:
            return !value.empty();
    }
}

bool _field_set(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && _is_set(*it);
}

// Answers nested deeper than this are refused while they are read, before
// any value is built: a DOM costs far more memory than the text (an 8 MiB
// body of "[" took hundreds of megabytes), and every later step that walks a
// value recurses once per level.
constexpr std::size_t MAX_ANSWER_DEPTH = 64;

// Reads a JSON text without keeping anything, and stops at the first object
// or array deeper than MAX_ANSWER_DEPTH.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++_depth <= MAX_ANSWER_DEPTH; }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --_depth;
        return true;
    }
    bool start_array(std::size_t) override { return ++_depth <= MAX_ANSWER_DEPTH; }
    bool end_array() override {
        --_depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    std::size_t _depth = 0;
};

// The answer as JSON, or a discarded value when it is not JSON or nested too
// deeply.
nlohmann::json _parse_answer(const std::string& body) {
    DepthCheck check;
    if (!nlohmann::json::sax_parse(body, &check)) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(body, nullptr, false);
}

// The longest value from an answer that a line shows, in characters. A
// service may send megabytes in one field; one unbroken line of that size
// stalls a text view for many seconds and floods the log file.
constexpr std::size_t MAX_VALUE_CHARS = 500;

// The length of the character that starts at `text[at]`: a UTF-8 sequence, or
// one byte where the bytes there are not one.
std::size_t _char_length(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length == 1 || at + length > text.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return length;
}

// `text` when it has at most MAX_VALUE_CHARS characters, else its first
// characters and "…", MAX_VALUE_CHARS in all; never cut inside a character.
std::string _cut(std::string text) {
    std::size_t chars = 0;
    std::size_t keep = 0;
    for (std::size_t at = 0; at < text.size(); at += _char_length(text, at)) {
        if (++chars == MAX_VALUE_CHARS) {
            keep = at;
        } else if (chars > MAX_VALUE_CHARS) {
            text.resize(keep);
            text += "\xE2\x80\xA6";  // …
            return text;
        }
    }
    return text;
}

// A text is written unchanged, any other value as its JSON text; either is
// cut to MAX_VALUE_CHARS characters.
std::string _text_of(const nlohmann::json& value) {
    if (value.is_string()) {
        return _cut(value.get<std::string>());
    }
    return _cut(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string _field_text(const nlohmann::json& object, const char* key, const char* fallback) {
    return _field_set(object, key) ? _text_of(object.at(key)) : std::string(fallback);
}

enum class Exchange { answered, timed_out, no_connection, failed };

Exchange _classify(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return Exchange::answered;
        case CURLE_OPERATION_TIMEDOUT:
            return Exchange::timed_out;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
            return Exchange::no_connection;
        default:
            return Exchange::failed;
    }
}

struct Result {
    Exchange exchange = Exchange::failed;
    long status = 0;
    std::string body;
    UploadFailure failure;
};

Result _post(SourceFile& source, const std::string& file_path, const std::string& file_name) {
    Result result;
    const std::string url = api_url();
    const std::string problem = api_url_problem(url);
    if (!problem.empty()) {
        result.failure = {"InsecureUrlError", problem};
        return result;
    }
    if (!source.ok()) {
        result.failure = {"FileError",
                          "cannot open " + file_path + ": " + std::strerror(source.error())};
        return result;
    }
    _init_curl_once();
    const std::string ca_bundle = ca_bundle_path();
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    if (curl == nullptr) {
        result.failure = {"CurlError", "cannot create an HTTP client handle"};
        return result;
    }
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(curl.get()),
                                                               &curl_mime_free);
    curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
    const std::string disposition =
        "Content-Disposition: form-data; name=\"file\"; filename=" + _quoted_file_name(file_name);
    curl_slist* part_headers = curl_slist_append(nullptr, disposition.c_str());
    if (part == nullptr || part_headers == nullptr) {
        curl_slist_free_all(part_headers);
        result.failure = {"CurlError", "cannot build the multipart body"};
        return result;
    }
    // The part takes ownership of the header list.
    curl_mime_headers(part, part_headers, 1);
    curl_mime_type(part, "application/octet-stream");
    curl_mime_data_cb(part, source.size(), &SourceFile::read, &SourceFile::seek, nullptr, &source);

    const Timing limits = timing();
    const long timeout_ms = static_cast<long>(limits.request_timeout.count());
    IdleLimit idle(limits.request_timeout);
    Answer answer;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
    // A proxy from the environment cannot reach this machine's loopback (its
    // own 127.0.0.1 is another host), and a plain-HTTP upload would hand it
    // the file and the token in clear text: a loopback service is always
    // reached directly. Any other host keeps the environment's proxy.
    if (api_url_is_loopback(url)) {
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, timeout_ms));
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &IdleLimit::check);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &idle);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The parsed authorities are shared between uploads, nothing else: every
    // upload makes and verifies a new connection, without TLS session
    // resumption, and looks the host name up afresh.
    if (!trust_ca_bundle(handle, ca_bundle)) {
        result.failure = {"CurlError", "cannot set up certificate verification"};
        return result;
    }
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // The token goes only where api_url_problem() let the upload go (HTTPS,
    // or plain HTTP to loopback), and redirects are not followed. Nothing
    // below logs request headers.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        &curl_slist_free_all);
    if (const std::string token = parser_token(); !token.empty()) {
        const std::string authorization = "Authorization: Bearer " + token;
        headers.reset(curl_slist_append(nullptr, authorization.c_str()));
        if (!headers) {
            result.failure = {"CurlError", "cannot build the request headers"};
            return result;
        }
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &_collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl_easy_perform(handle);
    source.close();
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    // A file that failed while it was read is reported as such, whatever
    // the exchange made of the abort.
    if (!source.read_problem(file_path).empty()) {
        result.exchange = Exchange::failed;
    } else if (idle.expired()) {
        result.exchange = Exchange::timed_out;
    } else {
        result.exchange = _classify(code);
    }
    if (result.exchange == Exchange::failed) {
        std::string what = source.read_problem(file_path);
        const bool file_failed = !what.empty();
        if (!file_failed && answer.too_large) {
            what = "the answer is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes";
        } else if (!file_failed) {
            what = curl_easy_strerror(code);
            if (error_text[0] != '\0') {
                what += std::string(" (") + error_text + ")";
            }
        }
        result.failure = {file_failed ? "FileError" : "CurlError", what};
    }
    result.body = std::move(answer.body);
    return result;
}

void _log_failure(const std::string& file_name, const UploadFailure& failure) {
    log_exception("Upload failed for " + file_name + ": " + failure.what, failure.kind,
                  failure.what);
}

bool _interpret(const std::string& file_name, long status, const std::string& body) {
    const nlohmann::json answer = _parse_answer(body);
    if (answer.is_discarded()) {
        log_error("Server returned invalid response (HTTP " + std::to_string(status) + ")");
        return false;
    }
    if (!answer.is_object()) {
        _log_failure(file_name, {"ResponseError", std::string("the answer is a JSON ") +
                                                      answer.type_name() + ", not an object"});
        return false;
    }
    if (status < 400 && _field_set(answer, "success")) {
        const nlohmann::json no_candidate = nlohmann::json::object();
        const nlohmann::json* candidate = &no_candidate;
        if (_field_set(answer, "candidate")) {
            candidate = &answer.at("candidate");
            if (!candidate->is_object()) {
                _log_failure(file_name,
                             {"ResponseError", std::string("the answer's candidate is a JSON ") +
                                                   candidate->type_name() + ", not an object"});
                return false;
            }
        }
        const std::string name = _field_text(*candidate, "name", "Unknown Candidate");
        const std::string email = _field_text(*candidate, "email", "No Email");
        const auto id = answer.find("candidate_id");
        const std::string candidate_id =
            id != answer.end() && !id->is_null() ? _text_of(*id) : std::string("unknown");
        log_info("Successfully processed: " + name + " (" + email +
                 ") | Candidate ID: " + candidate_id + " | " + file_name);
        return true;
    }
    if (_field_set(answer, "duplicate")) {
        log_info("Already processed, skipping: " + file_name);
        return true;
    }
    std::string reason = "Unknown server error";
    if (_field_set(answer, "detail")) {
        reason = _text_of(answer.at("detail"));
    } else if (_field_set(answer, "message")) {
        reason = _text_of(answer.at("message"));
    }
    log_error("Server rejected " + file_name + ": " + reason);
    return false;
}

}  // namespace

bool upload_resume_to_server(const std::string& file_path) {
    std::optional<FileIdentity> sent;
    return upload_resume_to_server(file_path, sent);
}

bool upload_resume_to_server(const std::string& file_path, std::optional<FileIdentity>& sent) {
    sent.reset();
    std::string file_name;
    try {
        file_name = std::filesystem::path(file_path).filename().string();
        const UploadTurn turn;
        log_info("Uploading resume to server: " + file_name);
        // Opened once, checked and sent from the same descriptor: a link
        // swapped in after the check cannot redirect what is read.
        SourceFile source(file_path);
        if (source.ok() && opened_outside_folder(source.fd(), file_path)) {
            log_warning("Skipped a link that points outside the watched folder: " + file_name);
            return false;
        }
        sent = source.identity();
        const Result result = _post(source, file_path, file_name);
        switch (result.exchange) {
            case Exchange::timed_out:
                log_error("Server timeout while processing: " + file_name);
                return false;
            case Exchange::no_connection:
                log_error(
                    "Cannot connect to Resume Parser server. Check internet connection. File: " +
                    file_name);
                return false;
            case Exchange::failed:
                _log_failure(file_name, result.failure);
                return false;
            case Exchange::answered:
                break;
        }
        return _interpret(file_name, result.status, result.body);
    } catch (const std::exception& e) {
        _log_failure(file_name, {"std::exception", e.what()});
    } catch (...) {
        _log_failure(file_name, {"UnknownError", "an unknown failure"});
    }
    return false;
}

}  // namespace watcher

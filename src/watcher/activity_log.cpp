// The activity log: the "ResumeWatcher" logger and its three sinks (log file,
// standard error, GUI callback).
//
// The logger, its sinks and the callback slot are never destroyed: detached
// event threads may still write records while the process exits. No sink lets
// any failure out, so a logging call never throws and one failing sink never
// keeps the later ones from a record.
#include "activity_log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "platform.h"
#include "settings.h"

namespace watcher {

namespace {

constexpr const char* LOGGER_NAME = "ResumeWatcher";

std::string_view _level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

// "2024-06-03 14:05:09,041 [INFO] message" and a line break; local time,
// milliseconds truncated.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto since_epoch = msg.time.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
        const std::time_t whole = static_cast<std::time_t>(seconds.count());
        std::tm local{};
        localtime_r(&whole, &local);
        char stamp[48];
        const int stamp_len =
            std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, static_cast<int>(millis));
        if (stamp_len > 0) {
            dest.append(stamp, stamp + stamp_len);
        }
        const std::string_view level = _level_name(msg.level);
        dest.push_back(' ');
        dest.push_back('[');
        dest.append(level.data(), level.data() + level.size());
        dest.push_back(']');
        dest.push_back(' ');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// Writes each record to one C stream and flushes it at once.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    StreamSink(std::FILE* stream, bool owned) : _stream(stream), _owned(owned) {
        set_formatter_(std::make_unique<LineFormatter>());
    }
    ~StreamSink() override {
        if (_owned && _stream != nullptr) {
            std::fclose(_stream);
        }
    }
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        try {
            if (_stream == nullptr) {
                return;
            }
            spdlog::memory_buf_t line;
            formatter_->format(msg, line);
            std::fwrite(line.data(), 1, line.size(), _stream);
            std::fflush(_stream);
        } catch (...) {
            // A record this sink cannot write is dropped for this sink only.
        }
    }
    void flush_() override {
        if (_stream != nullptr) {
            std::fflush(_stream);
        }
    }

private:
    std::FILE* _stream;
    bool _owned;
};

struct CallbackSlot {
    std::mutex lock;
    std::shared_ptr<const GuiCallback> callback;
};

CallbackSlot& _callback_slot() {
    static auto& slot = *new CallbackSlot;
    return slot;
}

std::shared_ptr<const GuiCallback> _current_callback() {
    CallbackSlot& slot = _callback_slot();
    const std::lock_guard<std::mutex> guard(slot.lock);
    return slot.callback;
}

void _store_callback(std::shared_ptr<const GuiCallback> callback) {
    CallbackSlot& slot = _callback_slot();
    std::shared_ptr<const GuiCallback> previous;
    {
        const std::lock_guard<std::mutex> guard(slot.lock);
        previous = std::exchange(slot.callback, std::move(callback));
    }
    // `previous` is released here, outside the lock.
}

// The sinks that live as long as the process: one standard-error sink and the
// one GUI sink, shared by every set-up so that their records never interleave.
std::shared_ptr<StreamSink>& _stderr_sink() {
    static auto& sink =
        *new std::shared_ptr<StreamSink>(std::make_shared<StreamSink>(stderr, false));
    return sink;
}

std::shared_ptr<GuiLogHandler>& _gui_handler() {
    static auto& handler = *new std::shared_ptr<GuiLogHandler>(std::make_shared<GuiLogHandler>());
    return handler;
}

struct LoggerSlot {
    std::mutex lock;
    std::shared_ptr<spdlog::logger> logger;
};

LoggerSlot& _logger_slot() {
    static auto& slot = *new LoggerSlot;
    return slot;
}

std::shared_ptr<spdlog::logger> _build_logger(const std::string& log_file_path) {
    secure_standard_streams();
    errno = 0;
    std::FILE* file = std::fopen(log_file_path.c_str(), "ae");
    const int open_errno = errno;
    auto file_sink = std::make_shared<StreamSink>(file, true);
    std::vector<spdlog::sink_ptr> sinks{file_sink, _stderr_sink(), _gui_handler()};
    auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    if (file == nullptr) {
        const std::string text = "Cannot open the log file " + log_file_path + ": " +
                                 std::strerror(open_errno != 0 ? open_errno : EIO) +
                                 "; the activity log goes to standard error and the console only.";
        const spdlog::details::log_msg notice(spdlog::source_loc{}, LOGGER_NAME,
                                              spdlog::level::warn, text);
        _stderr_sink()->log(notice);
    }
    return logger;
}

// True on a thread while it runs the GUI callback.
thread_local bool _inside_callback = false;

class InsideCallback {
public:
    InsideCallback() { _inside_callback = true; }
    ~InsideCallback() { _inside_callback = false; }
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;
};

// One record is one line in every sink, shows what its bytes are, and the
// log file stays UTF-8 (platform::escape_controls).
std::string _escape_controls(std::string_view text) {
    return platform::escape_controls(text);
}

void _write(spdlog::level::level_enum level, const std::string& text) noexcept {
    try {
        const std::shared_ptr<spdlog::logger> logger = activity_log();
        if (_inside_callback) {
            // Written by the GUI callback itself: the GUI sink's lock is held
            // by this thread, so the record goes to the other sinks only.
            if (!logger->should_log(level)) {
                return;
            }
            const spdlog::details::log_msg record(spdlog::source_loc{}, LOGGER_NAME, level,
                                                  spdlog::string_view_t(text.data(), text.size()));
            for (const spdlog::sink_ptr& sink : logger->sinks()) {
                if (sink.get() != _gui_handler().get()) {
                    sink->log(record);
                }
            }
            return;
        }
        logger->log(spdlog::source_loc{}, level, spdlog::string_view_t(text.data(), text.size()));
    } catch (...) {
        // Logging never stops the caller.
    }
}

void _write_plain(spdlog::level::level_enum level, std::string_view message) noexcept {
    try {
        _write(level, _escape_controls(message));
    } catch (...) {
        // Logging never stops the caller.
    }
}

}  // namespace

void secure_standard_streams() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is taken, which is `fd` itself once the
        // lower ones are open; dup2 covers any other case.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void setup_activity_log() {
    setup_activity_log(log_file());
}

void setup_activity_log(const std::string& log_file_path) {
    std::shared_ptr<spdlog::logger> fresh = _build_logger(log_file_path);
    std::shared_ptr<spdlog::logger> previous;
    {
        LoggerSlot& slot = _logger_slot();
        const std::lock_guard<std::mutex> guard(slot.lock);
        previous = std::exchange(slot.logger, std::move(fresh));
    }
    _store_callback(nullptr);
    // Records already under way on other threads finish on the previous
    // logger; its file is closed when the last of them lets go of it.
}

std::shared_ptr<spdlog::logger> activity_log() {
    LoggerSlot& slot = _logger_slot();
    const std::lock_guard<std::mutex> guard(slot.lock);
    if (!slot.logger) {
        slot.logger = _build_logger(log_file());
    }
    return slot.logger;
}

void register_gui_callback(GuiCallback callback) {
    // Set the log up first, so that its first set-up cannot empty the slot
    // after this registration.
    activity_log();
    _store_callback(std::make_shared<const GuiCallback>(std::move(callback)));
}

void GuiLogHandler::sink_it_(const spdlog::details::log_msg& msg) {
    try {
        const std::shared_ptr<const GuiCallback> callback = _current_callback();
        if (!callback || !*callback) {
            return;
        }
        spdlog::memory_buf_t line;
        LineFormatter().format(msg, line);
        std::string text(line.data(), line.size());
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        const InsideCallback inside;
        (*callback)(text, std::string(_level_name(msg.level)));
    } catch (...) {
        // A failing callback loses this record for the console only.
    }
}

void GuiLogHandler::flush_() {}

void log_info(std::string_view message) noexcept {
    _write_plain(spdlog::level::info, message);
}

void log_warning(std::string_view message) noexcept {
    _write_plain(spdlog::level::warn, message);
}

void log_error(std::string_view message) noexcept {
    _write_plain(spdlog::level::err, message);
}

void log_exception(std::string_view message, std::string_view kind,
                   std::string_view what) noexcept {
    try {
        _write(spdlog::level::err, _escape_controls(message) + "\n" + _escape_controls(kind) +
                                       ": " + _escape_controls(what));
    } catch (...) {
        // Logging never stops the caller.
    }
}

}  // namespace watcher

// The activity log: one spdlog logger named "ResumeWatcher", threshold INFO,
// with three sinks in this order: LOG_FILE (appended, flushed per record),
// standard error, and the GUI sink that passes each formatted line to the one
// registered GUI callback.
//
// Line format: "2024-06-03 14:05:09,041 [INFO] message" (local time,
// comma-milliseconds, level names INFO / WARNING / ERROR).
//
// A logging call never throws and never stops the caller: a sink that fails
// drops that record for itself, the later sinks still receive it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace watcher {

using GuiCallback = std::function<void(const std::string& text, const std::string& levelname)>;

// Makes the process safe for its log sinks; call it first in main, before
// anything opens a file. SIGPIPE is ignored process-wide, so a standard error
// that leads into a closed pipe (`resume-watcher 2>&1 | head`) fails that
// sink's write instead of killing the process. Any of the descriptors 0, 1
// and 2 that is closed is opened on /dev/null, so that no file opened later
// (the log file, a socket) takes the place of a standard stream and receives
// what is written there. setup_activity_log() calls it too. Never throws.
void secure_standard_streams() noexcept;

// Removes every sink of "ResumeWatcher" and attaches the three sinks anew; the
// callback slot is emptied. Setting up twice still leaves exactly three sinks.
// `log_file` defaults to LOG_FILE. A file that cannot be opened leaves the log
// running on its other sinks, with one line on standard error saying so.
void setup_activity_log();
void setup_activity_log(const std::string& log_file);

// The "ResumeWatcher" logger; sets the log up on first use.
std::shared_ptr<spdlog::logger> activity_log();

// Stores `callback` in the single slot, replacing any earlier one. Safe while
// other threads are writing records.
void register_gui_callback(GuiCallback callback);

// The GUI sink. Each record is formatted and, when a callback is registered,
// handed to it with the text (no trailing line break) and the level name. Any
// failure of the callback is swallowed. Records reach the callback one at a
// time. A callback that writes to the activity log itself (which it must not)
// does not hang its thread: those nested records skip the GUI sink.
class GuiLogHandler final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
};

// One message per call. None of these throws.
void log_info(std::string_view message) noexcept;
void log_warning(std::string_view message) noexcept;
void log_error(std::string_view message) noexcept;
// ERROR in the exception form: the line is followed by lines naming the kind
// of failure and its text (no time stamp), all in one record.
void log_exception(std::string_view message, std::string_view kind, std::string_view what) noexcept;

}  // namespace watcher

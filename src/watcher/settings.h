// Constants of the watcher and the timing limits of its waits.
//
// The constants are computed once, when the program loads. They must not be
// read from static initialisers of other translation units.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace watcher {

// The user's download folder (platform::download_directory(): the desktop's
// XDG_DOWNLOAD_DIR, else the home directory joined with "Downloads"): the
// default folder of a run. Without a home directory the value is empty:
// there is no default folder, and downloads_folder_problem() says why.
extern const std::string DOWNLOADS_FOLDER;
// The folder of the writable files: platform::application_directory(), the
// same folder the store keeps its files in.
extern const std::string APP_DIR;
// APP_DIR joined with "resume_watcher.log".
extern const std::string LOG_FILE;
// Upload endpoint of the parser service: the build-time default, replaced by
// the environment variable RESUME_PARSER_URL when that is set.
extern const std::string API_URL;

// The same values through accessors that are safe from any thread at any time,
// also from static initialisers and from threads still running while the
// program exits (the objects behind them are never destroyed).
const std::string& downloads_folder();
// Why there is no default folder (an ERROR line for the user), or an empty
// text when there is one.
std::string downloads_folder_problem();
const std::string& app_dir();
const std::string& log_file();
// The endpoint that uploads go to: API_URL unless set_api_url() replaced it.
std::string api_url();
// Points later uploads at another endpoint (tests aim it at a local stand-in
// of the service, whose port is only known at run time). Thread-safe.
void set_api_url(const std::string& url);

// Why `url` must not be contacted, or an empty text when it may. Only HTTPS is
// accepted, except plain HTTP to a loopback host (127.0.0.1, ::1, localhost).
std::string api_url_problem(const std::string& url);
// Whether `url` names a loopback host (127.0.0.1, ::1, localhost).
bool api_url_is_loopback(const std::string& url);
// The same test for API_URL. The headless entry logs a non-empty result as an
// ERROR line at start; the upload refuses to send to such a URL.
std::string api_url_problem();

// The parser service's access token: RESUME_PARSER_TOKEN from APP_DIR/.env,
// else from the environment, else from the first .env found in the working
// folder or one of its parents (the order in which the store's settings
// take their values). Read afresh for every upload; empty when there is
// none. An upload carries it as "Authorization: Bearer <token>" only to a URL
// that api_url_problem() accepts (HTTPS, or plain HTTP to a loopback host).
// It is never logged.
std::string parser_token();

// Seconds; connect time-out and time-out on each wait for the answer.
inline constexpr long REQUEST_TIMEOUT = 120;

inline constexpr std::array<std::string_view, 2> SUPPORTED_EXTENSIONS{".pdf", ".docx"};

// The limits that tests would otherwise wait through. The programs use the
// defaults; tests shrink them with set_timing().
struct Timing {
    // Pause between two polls of the readiness wait, of the worker's run
    // flag and of the headless entry's idle loop.
    std::chrono::milliseconds poll_step{1000};
    // Longest readiness wait of process_resume.
    std::chrono::milliseconds ready_timeout{30000};
    // Connect time-out and per-wait answer time-out of the upload.
    std::chrono::milliseconds request_timeout{REQUEST_TIMEOUT * 1000};
};

// Thread-safe; a copy of the current limits.
Timing timing();
void set_timing(const Timing& t);

}  // namespace watcher

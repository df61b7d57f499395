// resume-automation: the desktop program. Start-up order: the activity log;
// then, beside the toolkit's start, the font configuration and the candidate
// store with the local parser service when one is wanted; then the window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fontconfig/fontconfig.h>
#include <xcb/xcb.h>

#include "db.h"
#include "gui_app.h"
#include "local_parser.h"
#include "platform.h"
#include "single_window.h"
#include "watcher.h"

#if defined(__SANITIZE_THREAD__)
// The tests run this program itself in their ThreadSanitizer build. Qt comes
// uninstrumented: its own locks and atomics are invisible, so the memory that
// its pooled threads copy and free through the intercepted C library looks
// unsynchronised. Only the interceptors called from inside Qt and GLib are
// ignored; every access made by this program's own code is still checked.
// OpenSSL is uninstrumented as well: the uploads share one certificate
// store, whose reference counts and caches it guards with its own atomics.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libcrypto.so.3\n"
           "called_from_lib:libssl.so.3\n";
}
#endif

namespace {

const char* const HEADLESS_HINT =
    "To watch the folder without a window, start the headless watcher instead: "
    "resume-watcher\n";

const char* const HELP_TEXT =
    "Usage: resume-automation [--help] [--version]\n"
    "\n"
    "The recruiting desk's window: pick a folder (by default the user's download\n"
    "folder), press Start, and every resume (.pdf, .docx) that appears there is\n"
    "uploaded to the resume parser service once it is completely written; the\n"
    "live console shows every outcome, the header the candidate store in use\n"
    "and its counts. One window per application directory: starting a second\n"
    "one brings the running window to the front.\n"
    "\n"
    "Options:\n"
    "  --help       Print this text and exit.\n"
    "  --version    Print the program's version and exit.\n"
    "\n"
    "Settings (environment variables, the DB_* ones also from .env files):\n"
    "  RESUME_PARSER_URL  the parser service's upload endpoint (HTTPS, or plain\n"
    "                     HTTP to a loopback host); while it is the built-in\n"
    "                     local address and nothing answers there, the window\n"
    "                     starts its own 'resume-parser serve'\n"
    "  DB_HOST, DB_USER, DB_PASSWORD, DB_NAME, DB_PORT\n"
    "                     the MySQL candidate store; without a usable server\n"
    "                     the store is resumes.db in the application directory\n"
    "  HOME               the home directory (else the password database's)\n"
    "  XDG_CONFIG_HOME    where user-dirs.dirs names the download folder\n"
    "                     (XDG_DOWNLOAD_DIR; ~/Downloads when it names none)\n"
    "  XDG_DATA_HOME      base of the application directory of an installed\n"
    "                     program (~/.local/share/resume-automation)\n"
    "  CURL_CA_BUNDLE     a certificate authority file to trust instead of the\n"
    "                     system's bundle\n"
    "  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM\n"
    "                     the graphical display; without one, use resume-watcher\n";

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Without a platform chosen and without a display, Qt would abort with a
// core dump; say what is wrong instead.
bool has_display() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        if (!env_text(name).empty()) {
            return true;
        }
    }
    return false;
}

// Qt takes its X11 platform unless another one is chosen (no other one that
// needs a display is installed), and it aborts with a core dump when that
// display cannot be opened.
bool uses_x11() {
    const std::string platform = env_text("QT_QPA_PLATFORM");
    return platform.empty() || platform.rfind("xcb", 0) == 0;
}

// Opens the display named by DISPLAY once, the same way Qt would, and closes
// it again.
bool x_display_opens() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return opened;
}

// How often the local parser service is looked at while the window runs.
constexpr auto PARSER_WATCH_STEP = std::chrono::milliseconds(250);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "resume-automation " << RESUME_VERSION << "\n";
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << HELP_TEXT;
        return 0;
    }
    if (argc > 1) {
        std::cerr << "resume-automation: unknown option '" << argv[1]
                  << "'\nusage: resume-automation [--help] [--version]\n";
        return 2;
    }
    if (!has_display()) {
        std::cerr << "resume-automation needs a graphical display, and none was found (DISPLAY and "
                     "WAYLAND_DISPLAY are not set).\n"
                  << HEADLESS_HINT;
        return 1;
    }
    if (uses_x11() && env_text("DISPLAY").empty()) {
        std::cerr << "resume-automation needs a graphical display, and none was found (DISPLAY is "
                     "not set).\n"
                  << HEADLESS_HINT;
        return 1;
    }
    if (uses_x11() && !x_display_opens()) {
        std::cerr << "resume-automation cannot open the graphical display \"" << env_text("DISPLAY")
                  << "\".\n"
                  << HEADLESS_HINT;
        return 1;
    }
    // One window per application directory: a second start brings the
    // running window to the front instead of watching the folder again.
    switch (gui_app::claim_window(platform::application_directory(), watcher::downloads_folder())) {
        case gui_app::WindowClaim::RAISED_OTHER:
            return 0;
        case gui_app::WindowClaim::OTHER_SILENT:
            return 1;
        case gui_app::WindowClaim::OPEN:
        case gui_app::WindowClaim::OPEN_WITHOUT_LOCK:
            break;
    }
    watcher::setup_activity_log();
    gui_app::hold_early_lines();
    // Off the path to the first window, beside the toolkit's own start: the
    // font configuration and its caches (about 10 ms, which Qt's font
    // database would read on the GUI thread), and the store with the local
    // parser service. The window is built once both are done; a store that
    // cannot be set up ends the program with its status before any window.
    std::thread fonts([] { FcInit(); });
    // The local parser's child gets its parent-death signal when the thread
    // that started it ends, so that thread keeps it until the window has
    // closed, and starts it again if it ends on its own meanwhile.
    std::promise<int> store_started;
    std::future<int> store = store_started.get_future();
    std::promise<void> window_closed;
    std::thread starter([&store_started, closed = window_closed.get_future()] {
        const int status = db::load_store_for_program();
        std::unique_ptr<gui_app::LocalParser> local_parser;
        if (status == 0) {
            // An installed copy's default parser is on this machine: started
            // here when nothing answers there, and stopped when the window
            // has closed.
            local_parser = gui_app::start_local_parser(
                watcher::api_url(), RESUME_PARSER_URL_DEFAULT, gui_app::find_parser_program());
        }
        store_started.set_value(status);
        while (closed.wait_for(PARSER_WATCH_STEP) != std::future_status::ready) {
            if (local_parser && !local_parser->keep_running()) {
                local_parser.reset();
            }
        }
        local_parser.reset();
    });
    gui_app::init_resource_paths();
    const int code = gui_app::main(
        [&] {
            fonts.join();
            return store.get();
        },
        {},
        [] {
            // Once the first frame is shown, and so after the local parser
            // (if any) has been started: the probe may wait for its limit,
            // nothing waits for it, and its line lands in the console however
            // early it comes. It is libcurl's first use off the GUI thread.
            std::thread([] { watcher::warn_when_service_is_silent(); }).detach();
        });
    if (fonts.joinable()) {
        fonts.join();
    }
    // The starter stops the local parser (if any) and ends.
    window_closed.set_value();
    starter.join();
    // Watcher threads are daemon threads and may be in the middle of an upload
    // or a readiness wait. A normal exit would run the libraries' atexit
    // clean-up under their feet; quick_exit ends the process without it. The
    // log's records are flushed one by one, so nothing is lost.
    std::fflush(nullptr);
    std::quick_exit(code);
}

// Helper program of the program tests: starts the desktop console as the real
// program does (activity log, store, resource paths, window), presses Start on
// a folder and closes the window while the run is busy, then ends the process
// as the real program does. The test that starts it requires a prompt and
// clean end.
//
// Usage: close_child CASE WORK_DIR FOLDER
//   CASE "uploading": FOLDER holds a resume; the window closes once the file
//     WORK_DIR/close-now exists (the test makes it when its stand-in of the
//     service, which never answers, has received the upload).
//   CASE "scanning": FOLDER holds an empty resume that never becomes ready;
//     the window closes once the scan has found it, while its readiness wait
//     runs.
//   CASE "reading": no run; the store loads as the real program's does, from
//     DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and DB_NAME (SQLite in WORK_DIR
//     when MySQL cannot be used). "ready" goes to standard output once the
//     window is up; once WORK_DIR/read-now exists one entry asks for a
//     reading, and once WORK_DIR/close-now exists the window closes (the test
//     makes it when that reading waits for a lock it holds at the server).
// The activity log and, but for "reading", the SQLite store live in WORK_DIR.
// "closing" goes to standard output right before the window is closed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "db.h"
#include "gui_app.h"
#include "watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// Qt comes uninstrumented: its own locks and atomics are invisible, so the
// memory that its worker threads (the painting thread pool) allocate and free
// through the intercepted C library looks unsynchronised. Only the
// interceptors called from inside Qt are ignored; every access made by this
// program's own code is still checked. (The test programs get the same list
// from their support library, which this program does not link.) The same
// holds for OpenSSL, whose certificate store the uploads share.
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

// Whether the window may close now.
bool busy_enough(const std::string& mode, const fs::path& work_dir,
                 const gui_app::ResumeAutomationApp& app) {
    if (mode == "uploading") {
        std::error_code error;
        return fs::exists(work_dir / "close-now", error);
    }
    return gui_app::plain_console_text(app.log_text->toPlainText())
        .contains(QStringLiteral("Found 1 resume(s)"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: close_child uploading|scanning WORK_DIR FOLDER\n", stderr);
        return 64;
    }
    const std::string mode = argv[1];
    const fs::path work_dir = argv[2];
    const QString folder = QString::fromLocal8Bit(argv[3]);
    if (mode != "uploading" && mode != "scanning" && mode != "reading") {
        std::fputs("close_child: the case is uploading, scanning or reading\n", stderr);
        return 64;
    }

    watcher::setup_activity_log((work_dir / "resume_watcher.log").string());
    if (mode == "reading") {
        db::load_settings(work_dir, work_dir);
        db::setup_database();
    } else {
        db::mysql_pool = nullptr;
        db::DB_TYPE = "sqlite";
        db::SQLITE_PATH = (work_dir / "resumes.db").string();
        db::init_sqlite_tables();
    }
    gui_app::init_resource_paths();

    // Long limits: the run is still waiting or uploading when the window
    // closes, whatever the machine's pace.
    watcher::Timing timing;
    timing.poll_step = 20ms;
    timing.ready_timeout = 120s;
    timing.request_timeout = 120s;
    watcher::set_timing(timing);

    if (mode == "reading") {
        const int code = gui_app::main([&](gui_app::ResumeAutomationApp& app) {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
            auto* poll = new QTimer(app.root);
            QObject::connect(poll, &QTimer::timeout, poll,
                             [&app, work_dir, poll, asked = false]() mutable {
                                 std::error_code error;
                                 if (!asked && fs::exists(work_dir / "read-now", error)) {
                                     asked = true;
                                     app.append_log(QStringLiteral("an entry asks for a reading"));
                                 }
                                 if (asked && fs::exists(work_dir / "close-now", error)) {
                                     poll->stop();
                                     std::fputs("closing\n", stdout);
                                     std::fflush(stdout);
                                     app.root->close();
                                 }
                             });
            poll->start(10);
        });
        std::fflush(nullptr);
        std::quick_exit(code);
    }

    const int code = gui_app::main([&](gui_app::ResumeAutomationApp& app) {
        app.set_selected_folder(folder);
        app.start_btn->click();
        auto* poll = new QTimer(app.root);
        QObject::connect(poll, &QTimer::timeout, poll, [&app, mode, work_dir, poll] {
            if (!busy_enough(mode, work_dir, app)) {
                return;
            }
            poll->stop();
            std::fputs("closing\n", stdout);
            std::fflush(stdout);
            app.root->close();
        });
        poll->start(10);
    });
    // As the real program: the run's threads are still busy, so the process
    // ends without the libraries' exit-time clean-up.
    std::fflush(nullptr);
    std::quick_exit(code);
}

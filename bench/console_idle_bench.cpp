// Memory of the desktop console: the resident set size (VmRSS of
// /proc/self/status) of the window once it is shown and has been idle for
// about two seconds, on a fresh SQLite store. For reference also the RSS
// before the QApplication exists, and after 10,000 activity-log lines from
// 4 threads have been shown in the console (and the window idled again),
// with the peak (VmHWM) so far. The CPU time the process spends while the
// window idles is printed too.
//
//   console_idle_bench [lines] [writers]
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <QApplication>
#include <QWidget>

#include "console_bench_support.h"
#include "db.h"
#include "gui_app.h"
#include "store_bench_support.h"
#include "watcher.h"

using namespace console_bench;

namespace {

constexpr auto IDLE_SPAN = std::chrono::seconds(2);

void print_rss(const char* when) {
    std::printf("%-44s VmRSS %7.1f MiB   VmHWM %7.1f MiB\n", when,
                static_cast<double>(vm_rss_kib()) / 1024.0,
                static_cast<double>(vm_hwm_kib()) / 1024.0);
    std::fflush(stdout);
}

// Idles the window for IDLE_SPAN; the result is the process's CPU time
// meanwhile, in milliseconds.
double idle() {
    const double cpu = process_cpu_ms();
    run_for(IDLE_SPAN);
    return process_cpu_ms() - cpu;
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = console_bench::positive_arg(argc, argv, 1, 10000);
    const int writers = console_bench::positive_arg(argc, argv, 2, 4);
    use_offscreen_platform();
    print_rss("at start");

    const bool ok = store_bench::on_sqlite("console_idle_bench", [&] {
        const std::filesystem::path log_file =
            std::filesystem::path(db::SQLITE_PATH).parent_path() / "resume_watcher.log";
        watcher::setup_activity_log(log_file.string());
        print_rss("store and log set up, before QApplication");

        int qt_argc = 1;
        char name[] = "console_idle_bench";
        char* qt_argv[] = {name, nullptr};
        QApplication application(qt_argc, qt_argv);
        QWidget window;
        gui_app::ResumeAutomationApp app(&window);
        window.show();
        if (!run_until([&] { return console_lines(app) >= 1; }, std::chrono::seconds(10))) {
            std::fprintf(stderr, "the window's first line never came\n");
            return false;
        }
        const double idle_cpu = idle();
        std::printf("platform %s\n", qPrintable(QApplication::platformName()));
        print_rss("window shown, idle 2 s");
        std::printf("%-44s %.1f ms CPU over %lld s\n", "  while idle", idle_cpu,
                    static_cast<long long>(IDLE_SPAN.count()));

        const int target = console_lines(app) + lines;
        bool complete = false;
        {
            MutedStderr muted;
            std::thread writer([&] { write_lines(writers, lines); });
            complete =
                run_until([&] { return console_lines(app) >= target; }, std::chrono::minutes(10));
            writer.join();
        }
        const double after_cpu = idle();
        char when[64];
        std::snprintf(when, sizeof when, "after %d lines (%d shown), idle 2 s", lines,
                      console_lines(app));
        print_rss(when);
        std::printf("%-44s %.1f ms CPU over %lld s\n", "  while idle", after_cpu,
                    static_cast<long long>(IDLE_SPAN.count()));
        return complete && console_lines(app) == target;
    });
    std::fflush(nullptr);
    std::quick_exit(ok ? 0 : 1);
}

// A flood of activity-log lines into the open window: 10,000 lines written by
// 4 threads at once through the activity log (file sink to a temporary file,
// standard error sent to /dev/null), while the window shows a SQLite store of
// 100,000 candidates, so that every entry's statistics refresh runs its two
// COUNT queries over a realistic table.
//
// For each round it prints the time from the first write until the last line
// is painted in the console, the longest stall of the GUI thread's event loop
// meanwhile (the largest gap between the ticks of a 1 ms timer on the GUI
// thread), the number of lines shown and the mean cost of one entry, then the
// median and range over the rounds. The rounds run with the window's own
// insertion slice and again with a slice so long that one drain takes the
// whole backlog, which shows what the time-slicing buys.
//
//   console_log_bench [rounds] [lines] [writers] [candidates]
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include "console_bench_support.h"
#include "db.h"
#include "gui_app.h"
#include "save_to_db.h"
#include "store_bench_support.h"
#include "watcher.h"

using namespace console_bench;

namespace {

struct Round {
    double shown_ms = 0;          // first write until the last line is painted
    double inserted_ms = 0;       // first write until the last line is in the console
    double writers_ms = 0;        // first write until every writer has returned
    double longest_stall_ms = 0;  // largest gap between two ticks of the 1 ms timer
    double gui_cpu_us_per_entry = 0;
    double wall_us_per_entry = 0;
    int lines_shown = 0;
    int own_lines = 0;
    bool painted = false;
    bool order_kept = false;
};

// Notes the first paint of the console's viewport once the last line is in.
class PaintWatch final : public QObject {
public:
    explicit PaintWatch(std::function<void()> on_paint) : _on_paint(std::move(on_paint)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            _on_paint();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _on_paint;
};

Round run_round(bool long_slice, int writers, int lines) {
    Round round;
    QWidget window;
    gui_app::ResumeAutomationApp app(&window);
    if (long_slice) {
        app.set_insert_slice(std::chrono::hours(1));
    }
    window.show();
    if (!run_until([&] { return console_lines(app) >= 1; }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the window's first line never came\n");
        std::exit(1);
    }
    // Let the first paints and the first refresh settle.
    run_for(std::chrono::milliseconds(300));
    round.own_lines = console_lines(app);
    const int target = round.own_lines + lines;

    QEventLoop loop;
    const Clock::time_point none{};
    Clock::time_point start = none;
    Clock::time_point last_tick = none;
    Clock::time_point inserted = none;
    Clock::time_point shown = none;
    double cpu_start = 0;
    double cpu_shown = 0;

    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        const auto now = Clock::now();
        if (shown == none) {
            round.longest_stall_ms = std::max(round.longest_stall_ms, ms_between(last_tick, now));
        }
        last_tick = now;
    });
    QObject::connect(app.log_text->document(), &QTextDocument::blockCountChanged, &loop,
                     [&](int count) {
                         if (inserted == none && count - 1 >= target) {
                             inserted = Clock::now();
                         }
                     });
    auto finish = [&] {
        shown = Clock::now();
        cpu_shown = thread_cpu_ms();
        // The stretch since the last tick counts too: with one long drain
        // there is no tick at all between the first write and the paint.
        round.longest_stall_ms = std::max(round.longest_stall_ms, ms_between(last_tick, shown));
        loop.quit();
    };
    PaintWatch watch([&] {
        if (inserted != none && shown == none) {
            round.painted = true;
            finish();
        }
    });
    app.log_text->viewport()->installEventFilter(&watch);
    // Without a paint (a platform that draws nothing) the insertion ends the
    // round after a grace period.
    QTimer fallback;
    fallback.setInterval(100);
    QObject::connect(&fallback, &QTimer::timeout, &loop, [&] {
        if (inserted != none && shown == none && ms_between(inserted, Clock::now()) > 2000.0) {
            finish();
        }
    });

    Clock::time_point writers_done = none;
    {
        MutedStderr muted;
        cpu_start = thread_cpu_ms();
        start = Clock::now();
        last_tick = start;
        ticker.start();
        fallback.start();
        std::thread writer([&] { writers_done = write_lines(writers, lines); });
        loop.exec();
        ticker.stop();
        writer.join();
    }
    app.log_text->viewport()->removeEventFilter(&watch);
    // Nothing more may arrive; a short wait shows whether anything does.
    run_for(std::chrono::milliseconds(100));

    round.shown_ms = ms_between(start, shown);
    round.inserted_ms = ms_between(start, inserted);
    round.writers_ms = ms_between(start, writers_done);
    round.lines_shown = console_lines(app);
    round.gui_cpu_us_per_entry = (cpu_shown - cpu_start) * 1000.0 / lines;
    round.wall_us_per_entry = round.inserted_ms * 1000.0 / lines;
    round.order_kept = writer_order_kept(app);
    return round;
}

// The statistics refresh alone: median of a few get_db_stats() calls.
double median_stats_ms() {
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const auto begin = Clock::now();
        save_to_db::get_db_stats();
        times.push_back(ms_between(begin, Clock::now()));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The longest gap between 1 ms ticks on an idle window, for reference.
double idle_stall_ms() {
    QWidget window;
    gui_app::ResumeAutomationApp app(&window);
    window.show();
    run_until([&] { return console_lines(app) >= 1; }, std::chrono::seconds(10));
    run_for(std::chrono::milliseconds(300));
    double longest = 0;
    Clock::time_point last = Clock::now();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, ms_between(last, now));
        last = now;
    });
    ticker.start();
    run_for(std::chrono::seconds(1));
    return longest;
}

struct Spread {
    double median;
    double low;
    double high;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    return {median, values.front(), values.back()};
}

void print_summary(const char* name, const std::vector<Round>& rounds) {
    auto figure = [&](const char* label, const char* unit, double Round::*field) {
        std::vector<double> values;
        for (const Round& r : rounds) {
            values.push_back(r.*field);
        }
        const Spread s = spread(values);
        std::printf("  %-34s median %9.1f %s  (range %.1f - %.1f)\n", label, s.median, unit, s.low,
                    s.high);
    };
    std::printf("%s, %zu rounds:\n", name, rounds.size());
    figure("first write -> last line painted", "ms", &Round::shown_ms);
    figure("longest event-loop stall", "ms", &Round::longest_stall_ms);
    figure("GUI thread CPU per entry", "us", &Round::gui_cpu_us_per_entry);
    figure("wall time per entry", "us", &Round::wall_us_per_entry);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = console_bench::positive_arg(argc, argv, 1, 3);
    const int lines = console_bench::positive_arg(argc, argv, 2, 10000);
    const int writers = console_bench::positive_arg(argc, argv, 3, 4);
    const long long candidates = console_bench::positive_arg(argc, argv, 4, 100000);
    use_offscreen_platform();

    const bool ok = store_bench::on_sqlite("console_log_bench", [&] {
        const auto fill_start = Clock::now();
        add_candidates(candidates);
        std::printf("store    %lld candidates added in %.0f ms; get_db_stats median %.2f ms\n",
                    candidates, ms_between(fill_start, Clock::now()), median_stats_ms());
        const std::filesystem::path log_file =
            std::filesystem::path(db::SQLITE_PATH).parent_path() / "resume_watcher.log";
        watcher::setup_activity_log(log_file.string());

        int qt_argc = 1;
        char name[] = "console_log_bench";
        char* qt_argv[] = {name, nullptr};
        QApplication application(qt_argc, qt_argv);
        std::printf("platform %s; %d lines from %d writer threads per round\n",
                    qPrintable(QApplication::platformName()), lines, writers);
        std::printf("idle window: longest gap between 1 ms ticks over 1 s: %.1f ms\n",
                    idle_stall_ms());

        bool all_ok = true;
        for (const bool long_slice : {false, true}) {
            const char* name_of_mode = long_slice ? "one drain takes the whole backlog (slice 1 h)"
                                                  : "window's own insertion slice";
            std::vector<Round> results;
            for (int r = 0; r < rounds; ++r) {
                const Round round = run_round(long_slice, writers, lines);
                const bool complete = round.lines_shown == round.own_lines + lines;
                all_ok = all_ok && complete && round.order_kept;
                std::printf(
                    "[%s] round %d: painted %.0f ms (inserted %.0f ms, writers done %.0f ms), "
                    "longest stall %.1f ms, %d lines shown (%d + %d own)%s, writer order %s, "
                    "GUI CPU %.0f us/entry, wall %.0f us/entry\n",
                    long_slice ? "long slice" : "own slice", r + 1, round.shown_ms,
                    round.inserted_ms, round.writers_ms, round.longest_stall_ms, round.lines_shown,
                    lines, round.own_lines, complete ? "" : " INCOMPLETE",
                    round.order_kept ? "kept" : "BROKEN", round.gui_cpu_us_per_entry,
                    round.wall_us_per_entry);
                if (!round.painted) {
                    std::printf("  (no paint seen; the insertion time ends the round)\n");
                }
                std::fflush(stdout);
                results.push_back(round);
            }
            print_summary(name_of_mode, results);
        }
        return all_ok;
    });
    std::fflush(nullptr);
    // Writer threads are joined; the activity log's sinks flush per record.
    std::quick_exit(ok ? 0 : 1);
}

// A flood of activity-log lines into the open window: 10,000 lines written by
// 4 threads at once through the activity log (file sink to a temporary file,
// standard error sent to /dev/null), while the window shows a store of 0,
// 100,000 and 1,000,000 candidates (three resumes each), on SQLite and, when
// a MariaDB server is named (see store_bench_support.h), on MariaDB. Every
// entry asks for a statistics reading, which runs its two COUNT queries on
// the window's own worker thread.
//
// For each round it prints the time from the first write until the last line
// is painted in the console, the longest stall of the GUI thread's event loop
// meanwhile (the largest gap between the ticks of a 1 ms timer on the GUI
// thread), the number of lines shown, the mean cost of one entry and when the
// labels had taken the last reading, then the median and range over the
// rounds, and at the end one table over every store. For reference, one set
// of rounds on the empty SQLite store runs with a slice so long that one
// drain takes the whole backlog.
//
// Then single long entries (64 KiB as one unbroken word, as words, as a path
// of dashed names) go into a window on the empty store: the time until each
// is painted and the longest stall meanwhile.
//
//   console_log_bench [rounds] [lines] [writers] [sizes, e.g. 0,100000,1000000]
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another.

#include <unistd.h>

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
    double settled_ms = 0;        // first write until the labels show the last reading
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
    run_until([&] { return !app.stats_refresh_busy(); }, std::chrono::seconds(120));
    round.settled_ms = ms_between(start, Clock::now());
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

struct Row {
    std::string engine;
    long long candidates;
    Spread shown;
    Spread stall;
    Spread settled;
    double stats_ms;
};

Spread spread_of(const std::vector<Round>& rounds, double Round::*field) {
    std::vector<double> values;
    for (const Round& r : rounds) {
        values.push_back(r.*field);
    }
    return spread(values);
}

void print_summary(const char* name, const std::vector<Round>& rounds) {
    auto figure = [&](const char* label, const char* unit, double Round::*field) {
        const Spread s = spread_of(rounds, field);
        std::printf("  %-34s median %9.1f %s  (range %.1f - %.1f)\n", label, s.median, unit, s.low,
                    s.high);
    };
    std::printf("%s, %zu rounds:\n", name, rounds.size());
    figure("first write -> last line painted", "ms", &Round::shown_ms);
    figure("first write -> labels settled", "ms", &Round::settled_ms);
    figure("longest event-loop stall", "ms", &Round::longest_stall_ms);
    figure("GUI thread CPU per entry", "us", &Round::gui_cpu_us_per_entry);
    figure("wall time per entry", "us", &Round::wall_us_per_entry);
}

// Rounds of the flood on the store as it now is; false when a round lost or
// reordered lines.
bool run_rounds(const char* label, bool long_slice, int rounds, int writers, int lines,
                std::vector<Round>& results) {
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        const Round round = run_round(long_slice, writers, lines);
        const bool complete = round.lines_shown == round.own_lines + lines;
        ok = ok && complete && round.order_kept;
        std::printf(
            "[%s] round %d: painted %.0f ms (inserted %.0f ms, writers done %.0f ms, labels "
            "settled %.0f ms), longest stall %.1f ms, %d lines shown (%d + %d own)%s, writer "
            "order %s, GUI CPU %.0f us/entry, wall %.0f us/entry\n",
            label, r + 1, round.shown_ms, round.inserted_ms, round.writers_ms, round.settled_ms,
            round.longest_stall_ms, round.lines_shown, lines, round.own_lines,
            complete ? "" : " INCOMPLETE", round.order_kept ? "kept" : "BROKEN",
            round.gui_cpu_us_per_entry, round.wall_us_per_entry);
        if (!round.painted) {
            std::printf("  (no paint seen; the insertion time ends the round)\n");
        }
        std::fflush(stdout);
        results.push_back(round);
    }
    return ok;
}

// The flood at every size on the active store, growing it between sizes.
bool run_sizes(const std::string& engine, const std::vector<long long>& sizes, int rounds,
               int writers, int lines, std::vector<Row>& table) {
    bool ok = true;
    long long have = 0;
    for (const long long size : sizes) {
        if (size > have) {
            const auto fill_start = Clock::now();
            add_candidates(size - have, have);
            add_resumes(have + 1, size - have, 3);
            std::printf("%s: %lld candidates and %lld resumes added in %.0f ms\n", engine.c_str(),
                        size - have, 3 * (size - have), ms_between(fill_start, Clock::now()));
            have = size;
        }
        const double stats_ms = median_stats_ms();
        std::printf("%s, %lld candidates: get_db_stats median %.2f ms\n", engine.c_str(), have,
                    stats_ms);
        std::vector<Round> results;
        const std::string label = engine + " " + std::to_string(have);
        ok = run_rounds(label.c_str(), false, rounds, writers, lines, results) && ok;
        print_summary(label.c_str(), results);
        table.push_back({engine, have, spread_of(results, &Round::shown_ms),
                         spread_of(results, &Round::longest_stall_ms),
                         spread_of(results, &Round::settled_ms), stats_ms});
        if (engine == "SQLite" && have == 0) {
            std::vector<Round> long_results;
            ok = run_rounds("long slice", true, rounds, writers, lines, long_results) && ok;
            print_summary("one drain takes the whole backlog (slice 1 h), empty SQLite store",
                          long_results);
        }
    }
    return ok;
}

// One long entry into a fresh window: until painted, and the longest stall.
void long_entry(const char* name, const QString& text) {
    QWidget window;
    gui_app::ResumeAutomationApp app(&window);
    window.show();
    run_until([&] { return console_lines(app) >= 1; }, std::chrono::seconds(10));
    run_for(std::chrono::milliseconds(300));
    QEventLoop loop;
    Clock::time_point last_tick = Clock::now();
    double longest = 0;
    bool in = false;
    Clock::time_point painted{};
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, ms_between(last_tick, now));
        last_tick = now;
    });
    QObject::connect(app.log_text->document(), &QTextDocument::blockCountChanged, &loop,
                     [&](int count) { in = in || count - 1 >= 2; });
    PaintWatch watch([&] {
        if (in && painted == Clock::time_point{}) {
            painted = Clock::now();
            longest = std::max(longest, ms_between(last_tick, painted));
            loop.quit();
        }
    });
    app.log_text->viewport()->installEventFilter(&watch);
    QTimer fallback;
    fallback.setSingleShot(true);
    fallback.setInterval(120000);
    QObject::connect(&fallback, &QTimer::timeout, &loop, [&] { loop.quit(); });
    const auto start = Clock::now();
    last_tick = start;
    ticker.start();
    fallback.start();
    app.append_log(text);
    loop.exec();
    ticker.stop();
    app.log_text->viewport()->removeEventFilter(&watch);
    std::printf("long entry %-34s %6lld chars: painted after %7.1f ms, longest stall %7.1f ms%s\n",
                name, static_cast<long long>(text.size()),
                painted == Clock::time_point{} ? -1.0 : ms_between(start, painted), longest,
                painted == Clock::time_point{} ? " (NOT PAINTED)" : "");
    std::fflush(stdout);
}

void long_entries() {
    constexpr int SIZE = 64 * 1024;
    QString word(SIZE, QLatin1Char('x'));
    QString words;
    while (words.size() < SIZE) {
        words += QStringLiteral("Jane Doe (jane.doe@example.com) ");
    }
    words.truncate(SIZE);
    QString path;
    while (path.size() < SIZE) {
        path += QStringLiteral("/resume-folder-2024");
    }
    path.truncate(SIZE);
    long_entry("(one unbroken word)", word);
    long_entry("(words)", words);
    long_entry("(a path of dashed names)", path);
}

std::vector<long long> parse_sizes(int argc, char** argv) {
    std::vector<long long> sizes;
    const std::string text = argc > 4 ? argv[4] : "0,100000,1000000";
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = text.find(',', from);
        const std::string part =
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!part.empty()) {
            sizes.push_back(std::max(0LL, std::atoll(part.c_str())));
        }
        if (comma == std::string::npos) {
            break;
        }
        from = comma + 1;
    }
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = console_bench::positive_arg(argc, argv, 1, 3);
    const int lines = console_bench::positive_arg(argc, argv, 2, 10000);
    const int writers = console_bench::positive_arg(argc, argv, 3, 4);
    const std::vector<long long> sizes = parse_sizes(argc, argv);
    use_offscreen_platform();

    const auto log_dir = std::filesystem::temp_directory_path() /
                         ("console_log_bench_log_" + std::to_string(::getpid()));
    std::filesystem::create_directories(log_dir);
    watcher::setup_activity_log((log_dir / "resume_watcher.log").string());
    int qt_argc = 1;
    char name[] = "console_log_bench";
    char* qt_argv[] = {name, nullptr};
    QApplication application(qt_argc, qt_argv);
    std::printf("platform %s; %d lines from %d writer threads per round\n",
                qPrintable(QApplication::platformName()), lines, writers);

    std::vector<Row> table;
    bool ok = store_bench::on_sqlite("console_log_bench", [&] {
        std::printf("idle window: longest gap between 1 ms ticks over 1 s: %.1f ms\n",
                    idle_stall_ms());
        const bool flood_ok = run_sizes("SQLite", sizes, rounds, writers, lines, table);
        long_entries();
        return flood_ok;
    });
    ok = store_bench::on_mariadb(
             "console_log_bench",
             [&] { return run_sizes("MariaDB", sizes, rounds, writers, lines, table); }) &&
         ok;

    std::printf("\nsummary: %d lines from %d writers, %d rounds per store\n", lines, writers,
                rounds);
    std::printf("%-8s %10s %10s %22s %9s %20s %18s\n", "store", "candidates", "stats ms",
                "last line painted ms", "x empty", "labels settled ms", "longest stall ms");
    for (const Row& row : table) {
        double empty = 0;
        for (const Row& other : table) {
            if (other.engine == row.engine && other.candidates == 0) {
                empty = other.shown.median;
            }
        }
        std::printf(
            "%-8s %10lld %10.2f %8.0f (%5.0f-%5.0f) %9.2f %6.0f (%5.0f-%5.0f) %6.1f "
            "(max %5.1f)\n",
            row.engine.c_str(), row.candidates, row.stats_ms, row.shown.median, row.shown.low,
            row.shown.high, empty > 0 ? row.shown.median / empty : 0.0, row.settled.median,
            row.settled.low, row.settled.high, row.stall.median, row.stall.high);
    }
    std::filesystem::remove_all(log_dir);
    std::fflush(nullptr);
    // Writer threads are joined; the activity log's sinks flush per record.
    std::quick_exit(ok ? 0 : 1);
}

// The statistics refresh off the GUI thread and the insertion slices: the
// labels follow a save made by another process; a locked or unreachable store
// during a flood leaves the window responsive, the lines whole and in order,
// and the labels unchanged; a reading in flight when the window closes
// neither delays nor crashes the end, in the test process and in the real
// program; and the event loop gets its turn after every slice.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>

#include "console_internal.h"
#include "console_test_support.h"
#include "db.h"
#include "store_test_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using console_test::console_lines;
using console_test::spin_for;
using console_test::spin_until;

// A connection of the test's own that holds an exclusive lock on a SQLite
// file: every reading of the store waits in its busy handler until release.
class StoreLock {
public:
    explicit StoreLock(const std::string& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &_connection), SQLITE_OK);
        // A reading that is under way holds a shared lock until it ends.
        sqlite3_busy_timeout(_connection, 30000);
        EXPECT_EQ(sqlite3_exec(_connection, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ~StoreLock() { release(); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    void release() {
        if (_connection != nullptr) {
            sqlite3_exec(_connection, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(_connection);
            _connection = nullptr;
        }
    }

private:
    sqlite3* _connection = nullptr;
};

void add_candidates(int count) {
    for (int i = 0; i < count; ++i) {
        store_test::run("INSERT INTO talvane_candidates (name, email) VALUES ('C', %s)",
                        {"c" + std::to_string(i) + "@example.com"});
    }
}

class StatsRefreshTest : public console_test::WindowTest {
protected:
    std::vector<QString> labels() const {
        return {app->lbl_total_db->text(), app->lbl_newly_saved->text(), app->lbl_skipped->text()};
    }

    // Posts `count` stored-outcome lines from four threads at once.
    void flood(int count) {
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            writers.emplace_back([this, w, count] {
                for (int i = w; i < count; i += 4) {
                    app->append_log(
                        QStringLiteral("Successfully processed: C | w%1 cv%2.pdf").arg(w).arg(i));
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
    }

    // Each writer's lines stand in the console whole and in its order.
    void expect_whole_and_in_order(int count) {
        const auto lines = console_lines(*app);
        std::vector<int> next{0, 1, 2, 3};
        int seen = 0;
        for (const auto& line : lines) {
            if (!line.text.startsWith(QStringLiteral("Successfully processed: C | w"))) {
                continue;
            }
            const int w = line.text.mid(29, 1).toInt();
            ASSERT_EQ(line.text, QStringLiteral("Successfully processed: C | w%1 cv%2.pdf")
                                     .arg(w)
                                     .arg(next[static_cast<std::size_t>(w)]));
            EXPECT_EQ(line.tag, QStringLiteral("SUCCESS"));
            next[static_cast<std::size_t>(w)] += 4;
            ++seen;
        }
        EXPECT_EQ(seen, count);
    }
};

TEST_F(StatsRefreshTest, TheLabelsFollowASaveMadeByAnotherProcess) {
    ASSERT_TRUE(wait_for_stats());
    ASSERT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 0"));

    const fs::path output = dir->path() / "child";
    fs::create_directories(output);
    test_support::ChildProcess child(STORE_SAVE_CHILD_PROGRAM,
                                     {db::SQLITE_PATH, "grace@example.com"}, {}, dir->path(),
                                     output / "stdout.txt", output / "stderr.txt");
    ASSERT_TRUE(child.started());
    const auto status = child.wait_exit(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.output();

    app->append_log(QStringLiteral("an entry after the other process saved"));
    ASSERT_TRUE(wait_for_lines(2));
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 1"));
}

// A locked store keeps every reading waiting; the window goes on inserting,
// painting and running its timers, and the labels stay as they were until
// the lock is gone. Then one reading brings them up to date.
TEST_F(StatsRefreshTest, ALockedStoreDuringAFloodLeavesTheWindowResponsive) {
    add_candidates(3);
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    const std::vector<QString> before = labels();
    ASSERT_EQ(before[0], QStringLiteral("Database Candidates: 3"));

    constexpr int LINES = 300;
    {
        StoreLock lock(db::SQLITE_PATH);
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start();
        flood(LINES);
        // On the GUI thread each line's reading would wait out the lock.
        ASSERT_TRUE(wait_for_lines(1 + LINES, 20s))
            << "the console stalled behind the locked store: " << console_lines(*app).size()
            << " lines";
        // Timers still run while the reading waits.
        EXPECT_TRUE(spin_until([&] { return ticks > 0; }));
        EXPECT_EQ(app->count_newly_stored, LINES);
        EXPECT_EQ(labels(), before);
        EXPECT_TRUE(app->stats_refresh_busy());
        expect_whole_and_in_order(LINES);
    }
    ASSERT_TRUE(wait_for_stats(30s));
    EXPECT_EQ(labels(), (std::vector<QString>{QStringLiteral("Database Candidates: 3"),
                                              QStringLiteral("Newly Stored: %1").arg(LINES),
                                              QStringLiteral("Already Stored (Skipped): 0")}));
}

TEST_F(StatsRefreshTest, AnUnreachableStoreDuringAFloodLeavesTheLabelsAsTheyWere) {
    add_candidates(2);
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    const std::vector<QString> before = labels();

    const std::string saved = db::SQLITE_PATH;
    db::SQLITE_PATH = (dir->path() / "missing" / "resumes.db").string();
    constexpr int LINES = 300;
    flood(LINES);
    ASSERT_TRUE(wait_for_lines(1 + LINES, 20s));
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->count_newly_stored, LINES);
    EXPECT_EQ(labels(), before);
    expect_whole_and_in_order(LINES);
    db::SQLITE_PATH = saved;
}

// Closing the window does not wait for a reading that is still running: the
// worker is still inside its query (the lock holds it, and it has not given
// up, which the store would report on its channel) when the window is gone.
// It ends on its own once the lock goes, without touching the window.
TEST_F(StatsRefreshTest, AReadingInFlightDoesNotHoldUpTheClose) {
    ASSERT_TRUE(wait_for_stats());
    store_test::ChannelCapture channels;
    StoreLock lock(db::SQLITE_PATH);
    app->append_log(QStringLiteral("an entry asks for a reading"));
    ASSERT_TRUE(wait_for_lines(2));
    // Long enough for the worker to be inside the query.
    spin_for(200ms);
    ASSERT_TRUE(app->stats_refresh_busy());

    app.reset();
    root.reset();
    EXPECT_EQ(gui_app::live_stats_workers(), 1);
    EXPECT_TRUE(channels.texts("error").empty()) << "the close waited for the reading";

    lock.release();
    EXPECT_TRUE(spin_until([] { return gui_app::live_stats_workers() == 0; }, 30s));
}

// The real program's way out (quick_exit with the worker inside its query):
// a prompt, clean end with no word from the reading that was cut short.
TEST(ProgramStatsRefresh, ClosingWithAReadingInFlightEndsTheProgramAtOnce) {
    test_support::TempDir work;
    const fs::path home = work.path() / "home";
    const fs::path output = work.path() / "output";
    fs::create_directories(home / "Downloads");
    fs::create_directories(output);
    test_support::ChildProcess child(
        CLOSE_CHILD_PROGRAM, {"reading", work.path().string(), work.path().string()},
        {{"HOME", home.string()}, {"QT_QPA_PLATFORM", std::string("offscreen")}}, work.path(),
        output / "stdout.txt", output / "stderr.txt");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(test_support::wait_for(
        [&] { return child.standard_output().find("ready") != std::string::npos; }, 60s))
        << child.output();

    StoreLock lock((work.path() / "resumes.db").string());
    test_support::write_text(work.path() / "close-now", "");
    const auto status = child.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "still running\n" << child.output();
    ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << child.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string err = child.output();
    EXPECT_NE(child.standard_output().find("closing"), std::string::npos);
    // A close that waited for the reading would have let it give up first.
    EXPECT_EQ(err.find("Error fetching DB stats"), std::string::npos) << err;
    for (const char* report :
         {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error"}) {
        EXPECT_EQ(err.find(report), std::string::npos) << report << " in:\n" << err;
    }
}

// With no time slice each drain inserts one entry. Every entry here costs
// 2 ms (the test's own handler inside the insertion), so a 1 ms timer is due
// after each one: when the event loop runs its timers (and with them paints
// and input) after every slice, the timer ticks between every two entries of
// the backlog. The console's end is in view and the status shows the last
// marker when the backlog is through.
TEST_F(StatsRefreshTest, TheEventLoopGetsItsTurnAfterEverySlice) {
    app->set_insert_slice(0ms);
    constexpr int BACKLOG = 60;
    std::vector<int> ticks_at_entry;
    int ticks = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    QObject::connect(app->log_text->document(), &QTextDocument::contentsChange, app->log_text,
                     [&](int, int, int) {
                         ticks_at_entry.push_back(ticks);
                         std::this_thread::sleep_for(2ms);
                     });
    ticker.start();
    for (int i = 0; i < BACKLOG; ++i) {
        app->append_log(i % 2 == 0 ? QStringLiteral("NEW_RESUME_DETECTED: entry %1").arg(i)
                                   : QStringLiteral("NO_MORE_RESUMES: entry %1").arg(i));
    }
    ASSERT_TRUE(spin_until([&] { return console_lines(*app).size() == 1 + BACKLOG; }, 60s));
    ticker.stop();

    ASSERT_EQ(ticks_at_entry.size(), static_cast<std::size_t>(BACKLOG));
    int without_turn = 0;
    for (std::size_t i = 1; i < ticks_at_entry.size(); ++i) {
        if (ticks_at_entry[i] == ticks_at_entry[i - 1]) {
            ++without_turn;
        }
    }
    EXPECT_EQ(without_turn, 0) << "entries inserted back to back without a turn of the loop";
    EXPECT_EQ(app->status_var(), QStringLiteral("Status: Waiting for new resumes..."));
    EXPECT_EQ(app->status_colour(), QColor(0xfb, 0xbf, 0x24));
    const QScrollBar* bar = app->log_text->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
}

}  // namespace

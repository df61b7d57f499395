// The statistics refresh off the GUI thread and the insertion slices: the
// labels follow a save made by another process; a locked MySQL table or an
// unreachable store during a flood leaves the window responsive, the lines
// whole and in order, and the labels unchanged; a SQLite file locked against
// readers lets the readings give up while the lines flow; a reading in flight
// when the window closes neither delays nor crashes the end, in the test
// process and in the real program; and the event loop gets its turn after
// every slice.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <mysql.h>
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

// A connection of the test's own that holds a SQLite file in exclusive
// locking mode inside a write transaction: it takes the file's exclusive lock,
// which shuts out readers too (write-ahead logging lets readers pass an
// ordinary writer), so every reading gives up after its busy time-out. It must
// be taken while no other connection has the file open.
class ExclusiveFileLock {
public:
    explicit ExclusiveFileLock(const std::string& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &_connection), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(_connection, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(_connection);
    }
    ~ExclusiveFileLock() { release(); }
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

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

// Whether a reader of `file` that does not wait is refused.
bool locked_against_readers(const std::string& file) {
    sqlite3* reader = nullptr;
    sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
    const int rc =
        sqlite3_exec(reader, "SELECT COUNT(*) FROM talvane_candidates", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    return rc == SQLITE_BUSY;
}

MYSQL* connect_to(const store_test::MysqlServer& server, const std::string& database) {
    MYSQL* conn = mysql_init(nullptr);
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    unsigned int timeout = 5;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (mysql_real_connect(conn, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                           database.c_str(), static_cast<unsigned int>(server.port), nullptr,
                           0) == nullptr) {
        ADD_FAILURE() << "cannot connect to the MySQL test server: " << mysql_error(conn);
        mysql_close(conn);
        return nullptr;
    }
    return conn;
}

// A session of the test's own on the MySQL test server that holds
// LOCK TABLES talvane_candidates WRITE: every other session's count of that
// table, the statistics reading's included, waits inside its statement at the
// server until release.
class TableLock {
public:
    explicit TableLock(const store_test::MysqlDatabase& database)
        : _connection(connect_to(database.server(), database.name())) {
        if (_connection != nullptr &&
            mysql_query(_connection, "LOCK TABLES talvane_candidates WRITE") != 0) {
            ADD_FAILURE() << "LOCK TABLES failed: " << mysql_error(_connection);
            release();
        }
    }
    ~TableLock() { release(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    bool held() const { return _connection != nullptr; }
    void release() {
        if (_connection != nullptr) {
            mysql_query(_connection, "UNLOCK TABLES");
            mysql_close(_connection);
            _connection = nullptr;
        }
    }

private:
    MYSQL* _connection;
};

// The number of statistics statements in `database` that wait at the server
// for a table lock (-1 when the server cannot be asked).
long long waiting_readings(const store_test::MysqlDatabase& database) {
    MYSQL* conn = connect_to(database.server(), database.name());
    if (conn == nullptr) {
        return -1;
    }
    long long count = -1;
    const std::string sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                            database.name() +
                            "' AND INFO LIKE 'SELECT (SELECT COUNT(*) FROM talvane\\_candidates)%' "
                            "AND STATE LIKE 'Waiting for table%'";
    if (mysql_query(conn, sql.c_str()) == 0) {
        if (MYSQL_RES* result = mysql_store_result(conn)) {
            if (MYSQL_ROW row = mysql_fetch_row(result); row != nullptr && row[0] != nullptr) {
                count = std::atoll(row[0]);
            }
            mysql_free_result(result);
        }
    } else {
        ADD_FAILURE() << "cannot read the process list: " << mysql_error(conn);
    }
    mysql_close(conn);
    return count;
}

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

// A locked table keeps every reading waiting inside its query; the window
// goes on inserting, painting and running its timers, and the labels stay as
// they were until the lock is gone. Then one reading brings them up to date.
TEST_F(StatsRefreshTest, ALockedTableDuringAFloodLeavesTheWindowResponsive) {
    // The store's settings change only while no reading runs.
    ASSERT_TRUE(wait_for_stats());
    STORE_USE_FRESH_MYSQL(database, db::SQLITE_PATH);
    add_candidates(3);
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    const std::vector<QString> before = labels();
    ASSERT_EQ(before[0], QStringLiteral("Database Candidates: 3"));
    store_test::ChannelCapture channels;

    constexpr int LINES = 300;
    {
        TableLock lock(*database);
        ASSERT_TRUE(lock.held());
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start();
        flood(LINES);
        // On the GUI thread the first line's reading would wait out the lock.
        ASSERT_TRUE(wait_for_lines(1 + LINES, 20s))
            << "the console stalled behind the locked table: " << console_lines(*app).size()
            << " lines";
        ASSERT_TRUE(spin_until([&] { return waiting_readings(*database) == 1; }))
            << "no reading waits for the lock";
        // Timers still run while the reading waits.
        const int ticks_while_waiting = ticks;
        EXPECT_TRUE(spin_until([&] { return ticks > ticks_while_waiting; }));
        EXPECT_EQ(waiting_readings(*database), 1);
        EXPECT_EQ(app->count_newly_stored, LINES);
        EXPECT_EQ(labels(), before);
        EXPECT_TRUE(app->stats_refresh_busy());
        expect_whole_and_in_order(LINES);
    }
    ASSERT_TRUE(wait_for_stats(30s));
    EXPECT_EQ(labels(), (std::vector<QString>{QStringLiteral("Database Candidates: 3"),
                                              QStringLiteral("Newly Stored: %1").arg(LINES),
                                              QStringLiteral("Already Stored (Skipped): 0")}));
    EXPECT_TRUE(channels.texts("error").empty());
}

// A SQLite file locked against readers: every reading gives up after its
// busy time-out, so none stays in flight; the window stays responsive and the
// lines flow, and each failed reading shows the zero record. Once the lock is
// gone a reading shows the file's count again.
TEST_F(StatsRefreshTest, ALockedFileDuringAFloodLeavesTheWindowResponsive) {
    ASSERT_TRUE(wait_for_stats());
    // A file no reader of this process has open, so that the lock can be had.
    const fs::path file = dir->path() / "locked.db";
    store_test::use_sqlite(file);
    add_candidates(3);
    store_test::ChannelCapture channels;

    constexpr int LINES = 300;
    {
        ExclusiveFileLock lock(file.string());
        ASSERT_TRUE(locked_against_readers(file.string()));
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start();
        flood(LINES);
        ASSERT_TRUE(wait_for_lines(1 + LINES, 20s))
            << "the console stalled behind the locked file: " << console_lines(*app).size()
            << " lines";
        // The readings end while the lock still holds.
        ASSERT_TRUE(wait_for_stats(30s));
        EXPECT_TRUE(spin_until([&] { return ticks > 0; }));
        EXPECT_EQ(app->count_newly_stored, LINES);
        EXPECT_EQ(labels(), (std::vector<QString>{QStringLiteral("Database Candidates: 0"),
                                                  QStringLiteral("Newly Stored: %1").arg(LINES),
                                                  QStringLiteral("Already Stored (Skipped): 0")}));
        expect_whole_and_in_order(LINES);
        const auto errors = channels.texts("error");
        ASSERT_FALSE(errors.empty());
        for (const auto& error : errors) {
            EXPECT_EQ(error, "Error fetching DB stats: database is locked");
        }
    }
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 3"));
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
// worker is still inside its query at the server (the table lock holds it, and
// it has not given up, which the store would report on its channel) when the
// window is gone. It ends on its own once the lock goes, without touching the
// window.
TEST_F(StatsRefreshTest, AReadingInFlightDoesNotHoldUpTheClose) {
    // The store's settings change only while no reading runs.
    ASSERT_TRUE(wait_for_stats());
    STORE_USE_FRESH_MYSQL(database, db::SQLITE_PATH);
    app->refresh_stats();
    ASSERT_TRUE(wait_for_stats());
    store_test::ChannelCapture channels;
    TableLock lock(*database);
    ASSERT_TRUE(lock.held());
    app->append_log(QStringLiteral("an entry asks for a reading"));
    ASSERT_TRUE(wait_for_lines(2));
    ASSERT_TRUE(spin_until([&] { return waiting_readings(*database) == 1; }))
        << "no reading waits for the lock";
    ASSERT_TRUE(app->stats_refresh_busy());

    app.reset();
    root.reset();
    EXPECT_EQ(gui_app::live_stats_workers(), 1);
    EXPECT_EQ(waiting_readings(*database), 1) << "the close waited for the reading";
    EXPECT_TRUE(channels.texts("error").empty()) << "the close waited for the reading";

    lock.release();
    EXPECT_TRUE(spin_until([] { return gui_app::live_stats_workers() == 0; }, 30s));
    EXPECT_TRUE(channels.texts("error").empty());
}

// The real program's way out (quick_exit with the worker inside its query):
// the program loads its store from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and
// DB_NAME, its reading waits for a table lock at the server, and the window
// closes: a prompt, clean end with no word from the reading that was cut
// short.
TEST(ProgramStatsRefresh, ClosingWithAReadingInFlightEndsTheProgramAtOnce) {
    STORE_REQUIRE_MYSQL_SERVER(server);
    const auto database = store_test::create_database(server);
    ASSERT_TRUE(database);
    test_support::TempDir work;
    const fs::path home = work.path() / "home";
    const fs::path output = work.path() / "output";
    fs::create_directories(home / "Downloads");
    fs::create_directories(output);
    test_support::ChildProcess child(CLOSE_CHILD_PROGRAM,
                                     {"reading", work.path().string(), work.path().string()},
                                     {{"HOME", home.string()},
                                      {"QT_QPA_PLATFORM", std::string("offscreen")},
                                      {"DB_HOST", server.host},
                                      {"DB_PORT", std::to_string(server.port)},
                                      {"DB_USER", server.user},
                                      {"DB_PASSWORD", server.password},
                                      {"DB_NAME", database->name()}},
                                     work.path(), output / "stdout.txt", output / "stderr.txt");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(test_support::wait_for(
        [&] { return child.standard_output().find("ready") != std::string::npos; }, 60s))
        << child.output();

    TableLock lock(*database);
    ASSERT_TRUE(lock.held());
    test_support::write_text(work.path() / "read-now", "");
    ASSERT_TRUE(test_support::wait_for([&] { return waiting_readings(*database) == 1; }, 60s))
        << "the program's reading does not wait for the lock\n"
        << child.output();
    test_support::write_text(work.path() / "close-now", "");
    const auto status = child.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "still running\n" << child.output();
    ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << child.output();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string err = child.output();
    EXPECT_NE(child.standard_output().find("closing"), std::string::npos);
    // The lock is held throughout: a close that waited for the reading would
    // still be waiting, or would have let the reading give up first.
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

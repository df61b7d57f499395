// A second program holding the SQLite file makes a store operation wait for
// it instead of failing at once.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db.h"
#include "db_internal.h"
#include "store_test_support.h"

namespace {

TEST(SqliteWait, WriteWaitsForAnotherWriterToFinish) {
    store_test::TempDir dir("wait");
    store_test::use_sqlite(dir.path() / "resumes.db");

    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
    std::thread other([&] {
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open(db::SQLITE_PATH.c_str(), &conn), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(conn,
                               "BEGIN IMMEDIATE; INSERT INTO talvane_candidates (name) "
                               "VALUES ('other program')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        locked = true;
        store_test::wait_until([&] { return release.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(conn);
    });
    ASSERT_TRUE(store_test::wait_until([&] { return locked.load(); }));

    auto conn = db::get_connection();
    auto cur = conn.cursor();
    release = true;
    // The other writer still holds the file here; the insert waits for it.
    EXPECT_NO_THROW(
        cur.execute("INSERT INTO talvane_candidates (name) VALUES (%s)", {std::string("store")}));
    EXPECT_NO_THROW(conn.commit());
    other.join();
    cur.execute("SELECT COUNT(*) FROM talvane_candidates");
    EXPECT_EQ(std::get<long long>(cur.fetchone().value().at(0)), 2);
    cur.close();
    conn.close();
}

}  // namespace

// The statistics as the window reads them, from a worker thread, while other
// programs and threads write: with another program holding the SQLite file's
// write lock, after another program's save (the kept connections read the
// file as it stands), on a file replaced under the same path, and from many
// threads at once while saves go on, where every result is one snapshot; and
// the saves' own kept connections on a file replaced or removed, and with a
// trigger of another program.
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "candidates.h"
#include "db.h"
#include "save_to_db.h"
#include "test_save_fixture.h"

namespace save_to_db {

void PrintTo(const DbStats& stats, std::ostream* out) {
    *out << "{candidates " << stats.candidates << ", resumes " << stats.resumes << "}";
}

}  // namespace save_to_db

namespace {

using nlohmann::json;
using save_test::StoreEngineTest;
using save_to_db::DbStats;
using store_test::Engine;
using ::testing::IsEmpty;
using ::testing::Not;

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// Runs `sql` in the sqlite3 command-line program, a process of its own.
void other_program(const std::string& file, const std::string& sql) {
    const std::string command = "sqlite3 " + quoted(file) + " \"" + sql + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// True while another connection holds the file's write lock.
bool write_locked(const std::string& file) {
    sqlite3* conn = nullptr;
    if (sqlite3_open(file.c_str(), &conn) != SQLITE_OK) {
        sqlite3_close(conn);
        return false;
    }
    const int rc = sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(conn);
    return rc == SQLITE_BUSY;
}

void save_ok(const std::string& email, const std::string& hash) {
    ASSERT_TRUE(save_to_db::save_parsed_resume(json{{"email", email}}, hash + ".pdf",
                                               "/in/" + hash + ".pdf", hash)
                    .has_value())
        << hash;
}

class SqliteStats : public ::testing::Test {
protected:
    void SetUp() override { store_test::use_sqlite(file); }

    store_test::TempDir dir{"stats_readers"};
    const std::string file = (dir.path() / "resumes.db").string();
    store_test::ChannelCapture capture{{"db", "save_to_db"}};
};

// Another program in the middle of a write transaction, holding the file's
// lock against every other writer: the counts are the committed ones, read
// without waiting for it, and the duplicate test answers as well.
TEST_F(SqliteStats, AnotherProgramsWriteLockDoesNotHoldTheReadBack) {
    save_ok("ada@example.com", "h1");
    FILE* other = popen(("sqlite3 " + quoted(file)).c_str(), "w");
    ASSERT_NE(other, nullptr);
    // The probe below takes the write lock for a moment while it looks; the
    // other program waits for it instead of failing at once.
    std::fputs(
        ".timeout 10000\n"
        "BEGIN EXCLUSIVE;\n"
        "INSERT INTO talvane_candidates (name) VALUES ('other program');\n",
        other);
    std::fflush(other);
    ASSERT_TRUE(store_test::wait_until([&] { return write_locked(file); }));

    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{1, 1}));
    EXPECT_TRUE(save_to_db::is_duplicate_resume("h1"));
    EXPECT_TRUE(write_locked(file));  // the other program still holds it

    std::fputs("COMMIT;\n", other);
    ASSERT_EQ(pclose(other), 0);
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{2, 1}));
    EXPECT_THAT(capture.texts("error"), IsEmpty());
}

TEST_F(SqliteStats, CountAfterAnotherProgramsSaveIsExact) {
    save_ok("ada@example.com", "h1");
    // Warm: the kept connection has read both tables.
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{1, 1}));
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{1, 1}));

    other_program(file,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                  "INSERT INTO talvane_candidates (email) SELECT 'c' || i || '@example.com' FROM n;"
                  "INSERT INTO talvane_candidate_resumes (file_hash) VALUES ('other');");
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{501, 2}));
    other_program(file, "DELETE FROM talvane_candidates WHERE email LIKE 'c1%';");
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{390, 2}));
    // A save of this process through its own connection, too.
    save_ok("grace@example.com", "h2");
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{391, 3}));
    EXPECT_THAT(capture.texts("error"), IsEmpty());
}

// A file replaced under the same path (a restored backup), and a switch to
// another path: the counts are those of the file the path now names.
TEST_F(SqliteStats, ReplacedFileOrOtherPathIsReadAfresh) {
    save_ok("ada@example.com", "h1");
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{1, 1}));

    store_test::TempDir other_dir{"stats_readers_other"};
    const std::string other_file = (other_dir.path() / "resumes.db").string();
    store_test::use_sqlite(other_file);
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{0, 0}));

    // A copy with one more candidate put in place of the first file.
    store_test::use_sqlite(file);
    other_program(file, "VACUUM INTO " + quoted(file + ".new") + ";");
    other_program(file + ".new", "INSERT INTO talvane_candidates (name) VALUES ('restored');");
    std::filesystem::rename(file + ".new", file);
    std::filesystem::remove(file + "-wal");
    std::filesystem::remove(file + "-shm");
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{2, 1}));
    EXPECT_THAT(capture.texts("error"), IsEmpty());
}

// The saves keep their connections between calls too: after the file is
// replaced under the same path they write into the file the path now names
// (its search included), and after it is removed none writes into the
// removed one; once the store is set up again the saves go on.
TEST_F(SqliteStats, KeptConnectionsFollowAReplacedOrRemovedFile) {
    save_ok("ada@example.com", "h1");
    EXPECT_TRUE(save_to_db::is_duplicate_resume("h1"));

    other_program(file, "VACUUM INTO " + quoted(file + ".new") + ";");
    other_program(file + ".new",
                  "INSERT INTO talvane_candidates (name, email) VALUES ('restored', "
                  "'restored@example.com');");
    std::filesystem::rename(file + ".new", file);
    std::filesystem::remove(file + "-wal");
    std::filesystem::remove(file + "-shm");
    save_ok("grace@example.com", "h2");
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{3, 2}));
    db::CandidateQuery grace;
    grace.words = "grace";
    EXPECT_EQ(db::count_candidates(grace), 1);
    db::CandidateQuery restored;
    restored.words = "restored";
    EXPECT_EQ(db::count_candidates(restored), 1);

    for (const char* side : {"", "-wal", "-shm"}) {
        std::filesystem::remove(file + side);
    }
    EXPECT_FALSE(save_to_db::save_parsed_resume(json{{"email", "lost@example.com"}}, "h3.pdf",
                                                "/in/h3.pdf", "h3")
                     .has_value());
    EXPECT_FALSE(save_to_db::is_duplicate_resume("h1"));
    EXPECT_THAT(capture.texts("error"), Not(IsEmpty()));

    store_test::use_sqlite(file);
    save_ok("linus@example.com", "h4");
    EXPECT_EQ(save_to_db::get_db_stats(), (DbStats{1, 1}));
}

// The saves' kept connections fire no trigger while the store has only the
// search's own: a trigger that another program adds afterwards fires on the
// next save, and once it is dropped the saves go on without it, found by the
// search every time.
TEST_F(SqliteStats, ATriggerOfAnotherProgramFiresOnTheSavesAfterIt) {
    save_ok("ada@example.com", "h1");
    other_program(file,
                  "CREATE TABLE audit (email TEXT);"
                  "CREATE TRIGGER audit_insert AFTER INSERT ON talvane_candidates BEGIN "
                  "INSERT INTO audit (email) VALUES (new.email); END;");
    save_ok("grace@example.com", "h2");
    other_program(file, "DROP TRIGGER audit_insert;");
    save_ok("linus@example.com", "h3");

    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
    std::vector<std::string> audited;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "SELECT email FROM audit", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        audited.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    EXPECT_EQ(audited, std::vector<std::string>{"grace@example.com"});
    for (const char* name : {"ada", "grace", "linus"}) {
        db::CandidateQuery query;
        query.words = name;
        EXPECT_EQ(db::count_candidates(query), 1) << name;
    }
    EXPECT_THAT(capture.texts("error"), IsEmpty());
}

// The statistics from several threads while another thread saves: each
// result is one consistent snapshot (every save adds one candidate and one
// resume, so both counts are always equal), counts never go back, and the
// last ones are exact.
using ThreadedStats = StoreEngineTest;

TEST_P(ThreadedStats, ManyReadersWhileSavingSeeWholeSaves) {
    constexpr int SAVES = 40;
    std::atomic<bool> saving{true};
    std::thread saver([&] {
        for (int i = 0; i < SAVES; ++i) {
            save_ok("person" + std::to_string(i) + "@example.com", "t" + std::to_string(i));
        }
        saving = false;
    });
    std::vector<std::thread> readers;
    std::vector<std::vector<DbStats>> seen(4);
    for (auto& results : seen) {
        readers.emplace_back([&saving, &results] {
            do {
                results.push_back(save_to_db::get_db_stats());
            } while (saving.load());
            results.push_back(save_to_db::get_db_stats());
        });
    }
    saver.join();
    for (auto& reader : readers) {
        reader.join();
    }
    for (const auto& results : seen) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            ASSERT_EQ(results[i].candidates, results[i].resumes) << "call " << i;
            if (i > 0) {
                ASSERT_GE(results[i].candidates, results[i - 1].candidates) << "call " << i;
            }
        }
        EXPECT_EQ(results.back(), (DbStats{SAVES, SAVES}));
    }
    EXPECT_THAT(capture.texts("error"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engines, ThreadedStats, ::testing::Values(Engine::sqlite, Engine::mysql),
                         store_test::engine_name);

}  // namespace

// The two read-only operations on both engines: the statistics record and the
// duplicate test by file hash, with their failure lines, and the statistics
// after the store has switched from MySQL to its SQLite file.
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using store_test::Engine;
using store_test::run;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

void save_ok(const json& record, const std::string& file, const std::string& hash) {
    ASSERT_TRUE(save_to_db::save_parsed_resume(record, file, "/in/" + file, hash).has_value())
        << file;
}

using StatsTest = StoreEngineTest;

TEST_P(StatsTest, EmptyStoreGivesZeroRecordWithoutLines) {
    EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{0, 0}));
    EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST_P(StatsTest, CountsCandidatesOnceAndEveryResume) {
    const json ada = {{"name", "Ada"}, {"email", "ada@example.com"}};
    save_ok(ada, "ada-1.pdf", "h1");
    save_ok(ada, "ada-2.pdf", "h2");
    EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{1, 2}));
    save_ok(json{{"name", "Grace"}}, "grace.pdf", "h3");
    EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{2, 3}));
}

TEST_P(StatsTest, MissingTableGivesZeroRecordAndOneErrorLine) {
    save_ok(json{{"email", "ada@example.com"}}, "ada.pdf", "h1");
    // Without the resume table the candidates count is read first and then
    // discarded; without both tables the first query fails.
    for (const std::string table : {"talvane_candidate_resumes", "talvane_candidates"}) {
        SCOPED_TRACE(table);
        run("DROP TABLE " + table);
        capture.clear();
        EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{0, 0}));
        EXPECT_THAT(capture.texts("error"), ElementsAre(StartsWith("Error fetching DB stats: ")));
        EXPECT_THAT(capture.lines(), SizeIs(1));
    }
}

TEST_P(StatsTest, DuplicateTestMatchesOnlyAStoredHash) {
    save_ok(json{{"email", "ada@example.com"}}, "ada.pdf", "9f86d081884c7d65");
    EXPECT_TRUE(save_to_db::is_duplicate_resume("9f86d081884c7d65"));
    EXPECT_FALSE(save_to_db::is_duplicate_resume("9f86d081884c7d66"));
    EXPECT_FALSE(save_to_db::is_duplicate_resume("9f86d081884c7d6"));
    EXPECT_FALSE(save_to_db::is_duplicate_resume(""));
    EXPECT_THAT(capture.texts("error"), IsEmpty());
}

TEST_P(StatsTest, DuplicateTestWithoutResumeTableIsFalseWithAnErrorLine) {
    run("DROP TABLE talvane_candidate_resumes");
    EXPECT_FALSE(save_to_db::is_duplicate_resume("abc123"));
    EXPECT_THAT(capture.texts("error"),
                ElementsAre(StartsWith("Error checking duplicate hash abc123: ")));
    EXPECT_THAT(capture.lines(), SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(Engines, StatsTest, ::testing::Values(Engine::sqlite, Engine::mysql),
                         store_test::engine_name);

// Once the pool fails and the store has switched to SQLite, the counts are
// those of the SQLite file. The MySQL server is a private one so that the
// test can stop it.
TEST(StatsAfterSwitch, CountsComeFromTheSqliteFile) {
    store_test::TempDir dir{"stats_switch"};
    const auto sqlite_file = dir.path() / "resumes.db";
    store_test::use_sqlite(sqlite_file);
    save_ok(json{{"email", "a@example.com"}}, "a1.pdf", "s1");
    save_ok(json{{"email", "a@example.com"}}, "a2.pdf", "s2");
    save_ok(json{{"email", "b@example.com"}}, "b.pdf", "s3");

    store_test::PrivateMariadb server(dir.path() / "mariadb");
    if (!server.start()) {
        if (store_test::mysql_required()) {
            FAIL() << server.error();
        }
        GTEST_SKIP() << "no private MariaDB server: " << server.error();
    }
    auto database = store_test::create_database(server.server());
    ASSERT_NE(database, nullptr);
    store_test::point_store_at(*database, sqlite_file);
    db::setup_database();
    ASSERT_EQ(db::DB_TYPE, "mysql");
    save_ok(json{{"email", "m@example.com"}}, "m.pdf", "m1");
    EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{1, 1}));

    store_test::ChannelCapture capture{{"db", "save_to_db"}};
    server.stop();
    EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{2, 3}));
    EXPECT_EQ(db::DB_TYPE, "sqlite");
    EXPECT_THAT(capture.texts("error"), ElementsAre(StartsWith("MySQL connection lost (")));
    db::mysql_pool = nullptr;
}

}  // namespace

// The candidate schema in both engines, read back from the engines
// themselves: tables, column order and types, keys, defaults and options.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db.h"
#include "db_internal.h"
#include "store_test_support.h"

namespace {

// One column: name, SQLite declared type, MySQL column type.
struct Column {
    std::string name;
    std::string sqlite_type;
    std::string mysql_type;
};

// The order of the columns matters: it is compared element by element with the order the engine
// reports.
struct Table {
    std::string name;
    std::vector<Column> columns;
};

const std::vector<Table>& expected_tables() {
    // Built on the first call and kept until the program ends, so the returned reference and the
    // loops over it stay valid.
    static const std::vector<Table> tables = {
        {"talvane_candidates",
         {{"id", "INTEGER", "int(11)"},
          {"name", "TEXT", "varchar(255)"},
          {"email", "TEXT", "varchar(255)"},
          {"phone", "TEXT", "varchar(50)"},
          {"current_location", "TEXT", "varchar(255)"},
          {"total_experience_years", "REAL", "decimal(4,1)"},
          {"linkedin_url", "TEXT", "varchar(255)"},
          {"github_url", "TEXT", "varchar(255)"},
          {"portfolio_url", "TEXT", "varchar(255)"},
          {"profile_summary", "TEXT", "text"},
          {"notice_period", "TEXT", "varchar(100)"},
          {"created_at", "TIMESTAMP", "timestamp"}}},
        {"talvane_candidate_resumes",
         {{"id", "INTEGER", "int(11)"},
          {"candidate_id", "INTEGER", "int(11)"},
          {"file_name", "TEXT", "varchar(255)"},
          {"file_url", "TEXT", "varchar(500)"},
          {"file_hash", "TEXT", "varchar(64)"},
          {"status", "TEXT", "varchar(50)"},
          {"parsed_at", "TIMESTAMP", "timestamp"}}},
        {"talvane_candidate_experiences",
         {{"id", "INTEGER", "int(11)"},
          {"candidate_id", "INTEGER", "int(11)"},
          {"job_title", "TEXT", "varchar(255)"},
          {"company_name", "TEXT", "varchar(255)"},
          {"employment_type", "TEXT", "varchar(100)"},
          {"start_date", "DATE", "date"},
          {"end_date", "DATE", "date"},
          {"currently_working", "BOOLEAN", "tinyint(1)"},
          {"description", "TEXT", "text"}}},
        {"talvane_candidate_educations",
         {{"id", "INTEGER", "int(11)"},
          {"candidate_id", "INTEGER", "int(11)"},
          {"degree", "TEXT", "varchar(255)"},
          {"field_of_study", "TEXT", "varchar(255)"},
          {"college_name", "TEXT", "varchar(255)"},
          {"start_year", "INTEGER", "int(11)"},
          {"end_year", "INTEGER", "int(11)"},
          {"grade", "TEXT", "varchar(50)"}}},
        {"talvane_candidate_projects",
         {{"id", "INTEGER", "int(11)"},
          {"candidate_id", "INTEGER", "int(11)"},
          {"project_name", "TEXT", "varchar(255)"},
          {"description", "TEXT", "text"},
          {"tech_stack", "TEXT", "text"},
          {"project_url", "TEXT", "varchar(255)"}}},
        {"talvane_candidate_certifications",
         {{"id", "INTEGER", "int(11)"},
          {"candidate_id", "INTEGER", "int(11)"},
          {"certificate_name", "TEXT", "varchar(255)"},
          {"issuing_organization", "TEXT", "varchar(255)"},
          {"issue_date", "DATE", "date"},
          {"expiry_date", "DATE", "date"},
          {"credential_url", "TEXT", "varchar(255)"}}},
        {"talvane_skills", {{"id", "INTEGER", "int(11)"}, {"name", "TEXT", "varchar(255)"}}},
        {"talvane_candidate_skills",
         {{"candidate_id", "INTEGER", "int(11)"}, {"skill_id", "INTEGER", "int(11)"}}},
    };
    return tables;
}

// Turns text and whole numbers into text. NULL and the other kinds of value become an empty
// string, so a result of "" does not tell NULL from empty text.
std::string text_of(const db::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* whole = std::get_if<long long>(&value)) {
        return std::to_string(*whole);
    }
    return "";
}

using store_test::query;

// Each test runs on a fresh SQLite file and on a fresh MySQL database.
class Schema : public store_test::EngineTest {
protected:
    // (column name, type) of a table in creation order, from the engine.
    std::vector<std::pair<std::string, std::string>> columns_of(const std::string& table) {
        std::vector<std::pair<std::string, std::string>> out;
        if (sqlite()) {
            for (const auto& row : query("SELECT name, type FROM pragma_table_info(%s)", {table})) {
                out.emplace_back(text_of(row.at(0)), text_of(row.at(1)));
            }
        } else {
            // information_schema covers the whole server, so the query is narrowed to the current
            // database. Without ORDINAL_POSITION the rows would have no promised order, and the
            // comparison of column order would mean nothing.
            for (const auto& row :
                 query("SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE "
                       "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = %s ORDER BY ORDINAL_POSITION",
                       {table})) {
                out.emplace_back(text_of(row.at(0)), text_of(row.at(1)));
            }
        }
        return out;
    }

    std::vector<std::string> table_names() {
        std::vector<std::string> out;
        // In SQLite the rowid of sqlite_master follows the order of creation here. MySQL offers
        // just a creation time, with the name to break ties, so its list is not a dependable
        // creation order.
        const std::string sql =
            sqlite() ? "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                       "'talvane%' ORDER BY rowid"
                     : "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                       "DATABASE() ORDER BY CREATE_TIME, TABLE_NAME";
        for (const auto& row : query(sql)) {
            // The candidate search's own tables sit beside the eight.
            if (text_of(row.at(0)).rfind("talvane_search_", 0) != 0) {
                out.push_back(text_of(row.at(0)));
            }
        }
        return out;
    }
};

// Runs each TEST_P of the fixture once per engine, with engine_name supplying the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Engines, Schema,
                         ::testing::Values(store_test::Engine::sqlite, store_test::Engine::mysql),
                         store_test::engine_name);

TEST_P(Schema, EightTablesWithTheSameColumnsInTheSameOrder) {
    std::vector<std::string> expected_names;
    for (const auto& table : expected_tables()) {
        expected_names.push_back(table.name);
    }
    auto names = table_names();
    if (!sqlite()) {
        // Creation times share a second; compare as sets there.
        std::sort(names.begin(), names.end());
        std::sort(expected_names.begin(), expected_names.end());
    }
    EXPECT_EQ(names, expected_names);

    for (const auto& table : expected_tables()) {
        SCOPED_TRACE(table.name);
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& column : table.columns) {
            // The names are shared by both engines and only the type differs: file_hash, for
            // example, is expected as TEXT in SQLite and as varchar(64) in MySQL.
            expected.emplace_back(column.name, sqlite() ? column.sqlite_type : column.mysql_type);
        }
        EXPECT_EQ(columns_of(table.name), expected);
    }
}

TEST_P(Schema, UniqueColumnsRefuseDuplicatesButNotNulls) {
    // A table and the one column in it that must be unique. The insert names just this column, so
    // the test also needs the others to accept a missing value.
    struct Case {
        const char* table;
        const char* column;
    };
    for (const Case c :
         {Case{"talvane_candidates", "email"}, Case{"talvane_candidate_resumes", "file_hash"},
          Case{"talvane_skills", "name"}}) {
        SCOPED_TRACE(c.column);
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        const std::string insert =
            std::string("INSERT INTO ") + c.table + " (" + c.column + ") VALUES (%s)";
        // Two NULLs go in first: a unique index in either engine treats NULLs as different from
        // one another, so both must be accepted.
        cur.execute(insert, {std::monostate{}});
        cur.execute(insert, {std::monostate{}});
        cur.execute(insert, {std::string("same")});
        // The three good rows are committed before the duplicate is tried, so the rollback below
        // can undo only what came after them.
        conn.commit();
        try {
            cur.execute(insert, {std::string("same")});
            ADD_FAILURE() << "duplicate accepted";
        } catch (const db::Error& e) {
            // The type name is checked as well as the throw, so that another failure, such as a
            // misspelt column, does not pass for a refused duplicate.
            EXPECT_EQ(e.type_name(), "IntegrityError") << e.what();
        }
        // Ends the transaction of the failed insert before the same connection is used for the
        // count.
        conn.rollback();
        cur.execute(std::string("SELECT COUNT(*) FROM ") + c.table);
        // Two NULL rows and one "same" make 3; an accepted duplicate would make 4.
        EXPECT_EQ(std::get<long long>(cur.fetchone().value().at(0)), 3);
        cur.close();
        conn.close();
    }
}

TEST_P(Schema, CompositeKeyLinksASkillToACandidateOnce) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    const std::string link =
        "INSERT INTO talvane_candidate_skills (candidate_id, skill_id) VALUES (%s, %s)";
    // The pairs (1,1), (1,2) and (2,1) repeat each id by itself but no pair, so a key on one
    // column alone would already fail here.
    cur.execute(link, {1LL, 1LL});
    cur.execute(link, {1LL, 2LL});
    cur.execute(link, {2LL, 1LL});
    conn.commit();
    // The pair (1,1) is the first one repeated. It comes after the commit, so the rollback leaves
    // the three links in place.
    EXPECT_THROW(cur.execute(link, {1LL, 1LL}), db::Error);
    conn.rollback();
    cur.close();
    conn.close();
    EXPECT_EQ(
        std::get<long long>(query("SELECT COUNT(*) FROM talvane_candidate_skills").at(0).at(0)), 3);
}

TEST_P(Schema, DefaultsDifferOnlyForCurrentlyWorking) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    // Each insert names a single column, so the columns read back below hold whatever the engine
    // filled in by itself.
    cur.execute("INSERT INTO talvane_candidate_experiences (job_title) VALUES (%s)",
                {std::string("Engineer")});
    cur.execute("INSERT INTO talvane_candidate_resumes (file_name) VALUES (%s)",
                {std::string("cv.pdf")});
    cur.execute("INSERT INTO talvane_candidates (name) VALUES (%s)", {std::string("Ann")});
    conn.commit();
    cur.execute("SELECT currently_working FROM talvane_candidate_experiences");
    const auto working = cur.fetchone().value().at(0);
    // SQLite leaves the column NULL where MySQL stores 0, so code reading currently_working has to
    // accept both as the value of a row that never set it.
    if (sqlite()) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(working));
    } else {
        EXPECT_EQ(std::get<long long>(working), 0);
    }
    cur.execute("SELECT status, parsed_at FROM talvane_candidate_resumes");
    const auto resume = cur.fetchone().value();
    EXPECT_EQ(std::get<std::string>(resume.at(0)), "processed");
    // The time itself is not compared, as it depends on the clock; it is enough that the engine
    // filled it.
    EXPECT_FALSE(std::holds_alternative<std::monostate>(resume.at(1)));
    cur.execute("SELECT created_at FROM talvane_candidates");
    EXPECT_FALSE(std::holds_alternative<std::monostate>(cur.fetchone().value().at(0)));
    cur.close();
    conn.close();
}

TEST_P(Schema, ChildRowsNamingNoCandidateAreAccepted) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    // No candidate 4242 and no skill 4343 exist. SQLite declares foreign keys for these columns,
    // so the inserts pass only while the connection does not enforce them; MySQL has none
    // declared.
    cur.execute("INSERT INTO talvane_candidate_resumes (candidate_id, file_name) VALUES (%s, %s)",
                {4242LL, std::string("orphan.pdf")});
    cur.execute("INSERT INTO talvane_candidate_skills (candidate_id, skill_id) VALUES (%s, %s)",
                {4242LL, 4343LL});
    conn.commit();
    cur.close();
    conn.close();
    EXPECT_EQ(
        std::get<long long>(query("SELECT COUNT(*) FROM talvane_candidate_resumes").at(0).at(0)),
        1);
}

TEST(SqliteSchema, DeclaresSevenForeignKeys) {
    store_test::TempDir dir("schema");
    store_test::use_sqlite(dir.path() / "resumes.db");
    // Keys are collected per table as text of the form "skill_id->talvane_skills.id", which makes
    // a mismatch readable in the test's output.
    std::map<std::string, std::vector<std::string>> keys;
    for (const auto& table : expected_tables()) {
        for (const auto& row :
             query("SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(%s)",
                   {table.name})) {
            keys[table.name].push_back(text_of(row.at(0)) + "->" + text_of(row.at(1)) + "." +
                                       text_of(row.at(2)));
        }
    }
    const std::string to_candidate = "candidate_id->talvane_candidates.id";
    for (const char* table : {"talvane_candidate_resumes", "talvane_candidate_experiences",
                              "talvane_candidate_educations", "talvane_candidate_projects",
                              "talvane_candidate_certifications"}) {
        // operator[] gives an empty list for a table without keys, so a missing key shows as a
        // failed comparison. These five keys and the two of the link table make the seven.
        EXPECT_EQ(keys[table], std::vector<std::string>{to_candidate}) << table;
    }
    // A copy is sorted so that the check does not depend on the order in which the engine lists
    // the two keys.
    auto links = keys["talvane_candidate_skills"];
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, (std::vector<std::string>{to_candidate, "skill_id->talvane_skills.id"}));
    EXPECT_TRUE(keys["talvane_candidates"].empty());
    EXPECT_TRUE(keys["talvane_skills"].empty());
}

TEST(MysqlSchema, EveryTableIsInnoDbWithUtf8mb4) {
    store_test::TempDir dir("schema");
    STORE_USE_FRESH_MYSQL(database, dir.path() / "fallback.db");
    // The engine and the collation are read from the server, so a table created with the server's
    // own defaults would show here.
    const auto rows = query(
        "SELECT TABLE_NAME, ENGINE, TABLE_COLLATION FROM information_schema.TABLES WHERE "
        "TABLE_SCHEMA = DATABASE()");
    // The eight tables and the candidate search's word table.
    ASSERT_EQ(rows.size(), 9U);
    for (const auto& row : rows) {
        SCOPED_TRACE(text_of(row.at(0)));
        EXPECT_EQ(text_of(row.at(1)), "InnoDB");
        // The name of a collation begins with its character set, so any utf8mb4 collation passes
        // and plain utf8 does not.
        EXPECT_EQ(text_of(row.at(2)).rfind("utf8mb4", 0), 0U) << text_of(row.at(2));
    }
    // No foreign keys in the MySQL form.
    EXPECT_EQ(std::get<long long>(query("SELECT COUNT(*) FROM information_schema.REFERENTIAL_"
                                        "CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE()")
                                      .at(0)
                                      .at(0)),
              0);
}

TEST(SqliteSchema, CreatingAgainKeepsDataAndLeavesOtherColumnsAlone) {
    store_test::TempDir dir("schema");
    const auto file = dir.path() / "resumes.db";
    // The two settings are assigned directly, without a set-up call, so that no table exists yet
    // when the old form of talvane_skills is planted.
    db::SQLITE_PATH = file.string();
    db::DB_TYPE = "sqlite";
    {
        // The raw handle belongs to the test, which closes it before the store opens the same
        // file.
        sqlite3* raw = db::open_sqlite(db::SQLITE_PATH);
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE talvane_skills (label TEXT)", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    // The capture starts after the planting and sees only the two calls of init_sqlite_tables.
    store_test::ChannelCapture capture;
    // This first call meets the foreign talvane_skills and must still create the tables that are
    // missing, since the next insert needs talvane_candidates.
    db::init_sqlite_tables();
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute("INSERT INTO talvane_candidates (name) VALUES (%s)", {std::string("Ann")});
    conn.commit();
    cur.close();
    conn.close();
    // The second call meets a complete file that already holds a row.
    db::init_sqlite_tables();

    EXPECT_EQ(std::get<long long>(query("SELECT COUNT(*) FROM talvane_candidates").at(0).at(0)), 1);
    const auto skill_columns = query("SELECT name FROM pragma_table_info('talvane_skills')");
    // A single column named label shows that the old table was neither replaced nor extended with
    // id and name.
    ASSERT_EQ(skill_columns.size(), 1U);
    EXPECT_EQ(text_of(skill_columns[0].at(0)), "label");
    // A statement naming a column the old table lacks fails there.
    EXPECT_THROW(query("SELECT id FROM talvane_skills WHERE name = %s", {std::string("C++")}),
                 db::Error);
    const std::string line = "Initialized SQLite database at: " + file.string();
    // Both calls write the same line, the one that created tables and the one that found them
    // there.
    EXPECT_EQ(capture.texts("info"), (std::vector<std::string>{line, line}));
}

TEST(SqliteSchema, FailureToCreateTheFileReachesTheCallerWithoutInfoLine) {
    store_test::TempDir dir("schema");
    // SQLite creates a missing file but not a missing directory, so the path under "missing"
    // cannot be opened.
    db::SQLITE_PATH = (dir.path() / "missing" / "resumes.db").string();
    store_test::ChannelCapture capture;
    EXPECT_THROW(db::init_sqlite_tables(), db::Error);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(MysqlSchema, CreatingAgainChangesNothingAndWritesTheInfoLine) {
    store_test::TempDir dir("schema");
    STORE_USE_FRESH_MYSQL(database, dir.path() / "fallback.db");
    // The helper's result converts to false when the statement succeeded, hence ASSERT_FALSE on
    // something that has to work.
    ASSERT_FALSE(database->query("INSERT INTO talvane_candidates (name) VALUES ('Ann')"));
    // Started after the fresh database is ready, so the info line of its own set-up is not
    // counted.
    store_test::ChannelCapture capture;
    // The native connection is put together by hand around a pooled handle, because
    // init_mysql_tables takes the connection it works on as its argument.
    db::NativeConnection conn;
    conn.session = std::make_shared<db::Session>();
    conn.session->mysql = db::mysql_pool->take();
    db::init_mysql_tables(conn);
    // take and give_back are a pair: the handle goes back by hand so that the query below finds
    // the pool whole.
    db::mysql_pool->give_back(conn.session->mysql);
    EXPECT_EQ(capture.texts("info"),
              std::vector<std::string>{"Initialized MySQL tables successfully."});
    EXPECT_EQ(std::get<long long>(query("SELECT COUNT(*) FROM talvane_candidates").at(0).at(0)), 1);
}

TEST(MysqlSchema, ExistingTableWithOtherColumnsIsLeftAlone) {
    STORE_REQUIRE_MYSQL_SERVER(server);
    store_test::TempDir dir("schema");
    auto database = store_test::create_database(server);
    ASSERT_TRUE(database);
    // The odd table has to exist before setup_database runs, which is why the database is created
    // empty and the store pointed at it only afterwards.
    ASSERT_FALSE(database->query("CREATE TABLE talvane_skills (label VARCHAR(20))"));
    store_test::point_store_at(*database, dir.path() / "fallback.db");
    db::setup_database();
    // Set-up can fall back to SQLite, where information_schema does not exist; stopping here gives
    // the real cause instead of a failed query.
    ASSERT_EQ(db::DB_TYPE, "mysql");
    const auto columns = query(
        "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = 'talvane_skills'");
    ASSERT_EQ(columns.size(), 1U);
    EXPECT_EQ(text_of(columns[0].at(0)), "label");
}

}  // namespace

// The connection and cursor adapters: the SQL rewrite for SQLite, binding of
// every value kind, buffered results, lastrowid, transactions, error kinds and
// closing, on both engines (MySQL against the test server).
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.h"
#include "store_test_support.h"

namespace {

using db::Params;
using db::Value;
using store_test::count;

// The name becomes part of the test's name, so GoogleTest requires it to be unique in the table
// and made of ASCII letters, digits and underscores only.
struct RewriteCase {
    const char* name;
    const char* sql;
    const char* expected;
};

// Kept apart from the engine fixture because the rewrite is a function from text to text and needs
// no database; each row runs once instead of once per engine.
class RewriteForSqlite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteForSqlite, ReplacesPlaceholdersThenTimeFunction) {
    EXPECT_EQ(db::rewrite_for_sqlite(GetParam().sql), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RewriteForSqlite,
    ::testing::Values(
        RewriteCase{"one_placeholder",
                    "SELECT id FROM talvane_candidate_resumes WHERE file_hash = %s",
                    "SELECT id FROM talvane_candidate_resumes WHERE file_hash = ?"},
        RewriteCase{"insert_with_now",
                    "INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, "
                    "file_hash, status, parsed_at) VALUES (%s, %s, %s, %s, %s, NOW())",
                    "INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, "
                    "file_hash, status, parsed_at) VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)"},
        RewriteCase{"lower_case_now_untouched", "SELECT now(), Now()", "SELECT now(), Now()"},
        RewriteCase{"now_without_parentheses_untouched", "SELECT NOW", "SELECT NOW"},
        RewriteCase{"placeholder_inside_literal", "SELECT '%s' WHERE a = %s",
                    "SELECT '?' WHERE a = ?"},
        RewriteCase{"now_inside_literal", "SELECT 'NOW()'", "SELECT 'CURRENT_TIMESTAMP'"},
        RewriteCase{"adjacent_without_overlap", "%s%s%%s", "??%?"},
        RewriteCase{"percent_alone_untouched", "SELECT 5 % 2", "SELECT 5 % 2"},
        RewriteCase{"placeholder_before_now", "NOW()%s NOW()",
                    "CURRENT_TIMESTAMP? CURRENT_TIMESTAMP"},
        RewriteCase{"empty", "", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each test runs on a fresh SQLite file and on a fresh MySQL database.
class Adapters : public store_test::EngineTest {
protected:
    // Adds one candidate over a connection of its own and returns the new id. The row is committed
    // and the connection closed before returning, so a connection the test opens afterwards sees
    // the row. The email is a Value, not a string, so a caller can also pass SQL NULL. Emails must
    // differ within a test, since a repeated one is refused.
    long long insert_candidate(const std::string& name, const Value& email) {
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        cur.execute("INSERT INTO talvane_candidates (name, email) VALUES (%s, %s)",
                    {std::string(name), email});
        const long long id = cur.lastrowid();
        conn.commit();
        cur.close();
        conn.close();
        return id;
    }
};

// Runs each test of the fixture once per engine. Inside a test, sqlite() tells which engine is
// active, and expectations branch on it where the engines differ.
INSTANTIATE_TEST_SUITE_P(Engines, Adapters,
                         ::testing::Values(store_test::Engine::sqlite, store_test::Engine::mysql),
                         store_test::engine_name);

// Both flags are compared with the engine the fixture chose, so a connection to the wrong engine
// fails here, and so does a cursor that did not take over the flag.
TEST_P(Adapters, ConnectionCarriesTheEngineFlagToItsCursors) {
    auto conn = db::get_connection();
    EXPECT_EQ(conn.is_sqlite, sqlite());
    auto cur = conn.cursor();
    EXPECT_EQ(cur.is_sqlite, sqlite());
    cur.close();
    conn.close();
}

TEST_P(Adapters, LastrowidIsTheNewIdAndSurvivesCommit) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute("INSERT INTO talvane_candidates (name, email) VALUES (%s, %s)",
                {std::string("Ann"), std::string("ann@example.com")});
    // Must be read before the next insert, because the same cursor then reports the newer id.
    const long long first = cur.lastrowid();
    cur.execute("INSERT INTO talvane_candidates (name, email) VALUES (%s, %s)",
                {std::string("Bob"), std::string("bob@example.com")});
    const long long second = cur.lastrowid();
    conn.commit();
    // Asked again after the commit: ending the transaction must not reset the id the cursor
    // reports.
    EXPECT_EQ(cur.lastrowid(), second);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);

    // Growing numbers alone would not prove much. Looking the second row up by its email shows
    // that the reported number is the id really stored with it.
    cur.execute("SELECT id FROM talvane_candidates WHERE email = %s",
                {std::string("bob@example.com")});
    const auto row = cur.fetchone();
    ASSERT_TRUE(row);
    EXPECT_EQ(std::get<long long>(row->at(0)), second);
    cur.close();
    conn.close();
}

// Sends text, NULL, an integer, a real number and both truth values through bound parameters and
// reads them back. The kind that returns depends on the column as well as on what was sent: the
// integer 4711 comes back from phone as the text "4711", and true and false come back as the
// integers 1 and 0.
TEST_P(Adapters, EveryValueKindRoundTrips) {
    // Mixes a two-byte and a four-byte UTF-8 character, both quote marks and both placeholder
    // forms. Binding must leave all of it alone; a rewrite that also touched values would turn the
    // "%s" into "?".
    const std::string text = "Zo\u00eb O'Brien \"quoted\" \xF0\x9F\x98\x80 %s ?";
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute(
        "INSERT INTO talvane_candidates (name, email, phone, total_experience_years) "
        "VALUES (%s, %s, %s, %s)",
        {text, std::monostate{}, 4711LL, 7.5});
    // Saved now because the two inserts below change what lastrowid gives, and both need this id
    // as their candidate_id.
    const long long candidate = cur.lastrowid();
    cur.execute(
        "INSERT INTO talvane_candidate_experiences (candidate_id, job_title, currently_working) "
        "VALUES (%s, %s, %s)",
        {candidate, std::string("Engineer"), true});
    cur.execute(
        "INSERT INTO talvane_candidate_experiences (candidate_id, job_title, currently_working) "
        "VALUES (%s, %s, %s)",
        {candidate, std::string("Intern"), false});
    conn.commit();

    cur.execute(
        "SELECT name, email, phone, total_experience_years FROM talvane_candidates WHERE id = %s",
        {candidate});
    const auto row = cur.fetchone();
    ASSERT_TRUE(row);
    // std::get throws when the variant holds another kind, so each of these lines checks the kind
    // of the value as well as its content.
    EXPECT_EQ(std::get<std::string>(row->at(0)), text);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(row->at(1)));
    EXPECT_EQ(std::get<std::string>(row->at(2)), "4711");
    EXPECT_DOUBLE_EQ(std::get<double>(row->at(3)), 7.5);

    // Sorting by id restores insertion order, so the first flag belongs to "Engineer" (true) and
    // the second to "Intern" (false).
    cur.execute(
        "SELECT currently_working FROM talvane_candidate_experiences WHERE candidate_id = %s "
        "ORDER BY id",
        {candidate});
    const auto flags = cur.fetchall();
    ASSERT_EQ(flags.size(), 2U);
    EXPECT_EQ(std::get<long long>(flags[0].at(0)), 1);
    EXPECT_EQ(std::get<long long>(flags[1].at(0)), 0);
    cur.close();
    conn.close();
}

// Quotes inside a parameter must stay data both when writing and when reading. The stored name has
// to come back unchanged, and the table must still be there to be queried.
TEST_P(Adapters, ParametersAreValuesNeverSql) {
    const std::string hostile = "x'); DROP TABLE talvane_candidates; --";
    insert_candidate(hostile, std::string("evil@example.com"));
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute("SELECT name FROM talvane_candidates WHERE email = %s",
                {std::string("evil@example.com")});
    const auto row = cur.fetchone();
    ASSERT_TRUE(row);
    EXPECT_EQ(std::get<std::string>(row->at(0)), hostile);
    // Pasted into the statement, this text would close the literal and add a condition that is
    // true for each row, giving a count of 1. Bound as a value it is just an email nobody has, so
    // the count is 0.
    cur.execute("SELECT COUNT(*) FROM talvane_candidates WHERE email = %s",
                {std::string("nobody@example.com' OR '1'='1")});
    EXPECT_EQ(std::get<long long>(cur.fetchone().value().at(0)), 0);
    cur.close();
    conn.close();
}

// A result is buffered in the cursor: it can be read one row at a time, read to its end in one go,
// or dropped by running the next statement.
TEST_P(Adapters, SeveralRowsReadOneThenNextStatementAtOnce) {
    for (int i = 0; i < 5; ++i) {
        insert_candidate("c" + std::to_string(i), std::string("c" + std::to_string(i) + "@x.org"));
    }
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute("SELECT id, name FROM talvane_candidates ORDER BY id");
    const auto first = cur.fetchone();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<std::string>(first->at(1)), "c0");
    // The rest of that result is never read; the next statement still runs.
    cur.execute("SELECT COUNT(*) FROM talvane_candidates");
    EXPECT_EQ(std::get<long long>(cur.fetchone().value().at(0)), 5);
    // COUNT(*) gives exactly one row, which the line above took. Reading past the end yields an
    // empty optional, not an exception.
    EXPECT_FALSE(cur.fetchone());

    cur.execute("SELECT name FROM talvane_candidates ORDER BY id");
    ASSERT_TRUE(cur.fetchone());
    // fetchall continues from the current position: of five rows one has been read, so four
    // remain, c1 to c4. A further call returns an empty list.
    const auto rest = cur.fetchall();
    ASSERT_EQ(rest.size(), 4U);
    EXPECT_EQ(std::get<std::string>(rest.front().at(0)), "c1");
    EXPECT_EQ(std::get<std::string>(rest.back().at(0)), "c4");
    EXPECT_TRUE(cur.fetchall().empty());
    cur.close();
    conn.close();
}

// Writes NOW() through the adapter and reads the column back as text, which must have the same
// layout on both engines.
TEST_P(Adapters, NowStoresTheCurrentTime) {
    const long long candidate = insert_candidate("Ann", std::string("ann@example.com"));
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute(
        "INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, file_hash, "
        "status, parsed_at) VALUES (%s, %s, %s, %s, %s, NOW())",
        {candidate, std::string("cv.pdf"), std::string("/tmp/cv.pdf"), std::string("abc"),
         std::string("processed")});
    conn.commit();
    cur.execute("SELECT parsed_at FROM talvane_candidate_resumes WHERE file_hash = %s",
                {std::string("abc")});
    const auto row = cur.fetchone();
    ASSERT_TRUE(row);
    const std::string stamp = std::get<std::string>(row->at(0));
    // Year-month-day hours:minutes:seconds.
    std::tm parts{};
    // strptime returns null on a mismatch and otherwise a pointer to the first character it did
    // not use, so both checks are needed: the second one rejects trailing text such as fractions
    // of a second. It also accepts fields without leading zeros, hence the length check: 4+2+2
    // digits, 2+2+2 digits and 5 separators make 19.
    const char* end = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    ASSERT_NE(end, nullptr) << stamp;
    EXPECT_EQ(*end, '\0') << stamp;
    EXPECT_EQ(stamp.size(), 19U) << stamp;
    // timegm reads the parts as UTC, where mktime would apply the local zone. The two-minute
    // allowance covers the time between insert and check. MySQL's NOW() follows the session time
    // zone, so its stamp is checked for layout only.
    if (sqlite()) {
        // SQLite's CURRENT_TIMESTAMP is UTC.
        const long long stored = static_cast<long long>(timegm(&parts));
        EXPECT_LE(std::llabs(stored - static_cast<long long>(std::time(nullptr))), 120);
    }
    cur.close();
    conn.close();
}

// What one statement text gives on each engine: MySQL gets it unchanged,
// SQLite the rewritten form.
struct TextCase {
    const char* sql;
    // Chooses between the two ways to call execute: with an empty parameter list, or with no list
    // at all.
    bool with_empty_params;
    const char* on_sqlite;
    const char* on_mysql;
};

// Selecting a string literal makes the engine echo the text it received, so the rewrite shows in
// the result. For 'NOW()' SQLite answers with the word CURRENT_TIMESTAMP, not with a time, because
// the replacement happened inside the quotes.
TEST_P(Adapters, StatementTextPerEngine) {
    const std::vector<TextCase> cases = {
        {"SELECT 'NOW()'", false, "CURRENT_TIMESTAMP", "NOW()"},
        {"SELECT 'now()'", false, "now()", "now()"},
        {"SELECT '%s'", false, "?", "%s"},
        {"SELECT 'plain'", true, "plain", "plain"},
    };
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        if (c.with_empty_params) {
            cur.execute(c.sql, Params{});
        } else {
            cur.execute(c.sql);
        }
        const auto row = cur.fetchone();
        ASSERT_TRUE(row);
        EXPECT_EQ(std::get<std::string>(row->at(0)), sqlite() ? c.on_sqlite : c.on_mysql);
    }
    cur.close();
    conn.close();
}

// A mismatch between placeholders and parameters must raise ProgrammingError on both engines. The
// rows cover one placeholder with no value, one with two values, and none with one value.
TEST_P(Adapters, ParameterCountMustMatch) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    const std::vector<std::pair<const char*, Params>> cases = {
        {"SELECT id FROM talvane_candidates WHERE email = %s", {}},
        {"SELECT id FROM talvane_candidates WHERE email = %s",
         {std::string("a"), std::string("b")}},
        {"SELECT id FROM talvane_candidates", {std::string("a")}},
    };
    for (const auto& [sql, params] : cases) {
        SCOPED_TRACE(sql);
        try {
            cur.execute(sql, params);
            // Reached only if execute did not throw; without it a mismatch that was accepted would
            // pass unnoticed. An exception of another type is not caught here and fails the test
            // as well.
            ADD_FAILURE() << "executed with " << params.size() << " parameters";
        } catch (const db::Error& e) {
            EXPECT_EQ(e.type_name(), "ProgrammingError") << e.what();
        }
    }
    // A placeholder with no parameter list at all is not bound either.
    EXPECT_THROW(cur.execute("SELECT id FROM talvane_candidates WHERE email = %s"), db::Error);
    cur.close();
    conn.close();
}

// The three statements fail for different reasons: a duplicate value, a missing table and a syntax
// error. The kind name is shared by both engines, while code() carries the engine's own number.
TEST_P(Adapters, EngineFailuresReachTheCallerWithTheirKind) {
    // Committed over its own connection, so the insert below collides with a stored row and not
    // with pending work of the same transaction.
    insert_candidate("Ann", std::string("ann@example.com"));
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    try {
        cur.execute("INSERT INTO talvane_candidates (name, email) VALUES (%s, %s)",
                    {std::string("Ann again"), std::string("ann@example.com")});
        ADD_FAILURE() << "duplicate e-mail accepted";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.type_name(), "IntegrityError") << e.what();
        // The same duplicate email has a different number on each engine: 19 from SQLite, 1062
        // from MySQL.
        EXPECT_EQ(e.code(), sqlite() ? 19 : 1062);
    }
    // Ends the transaction the failed insert belonged to, so the following statements start from a
    // clean state. The same connection and cursor must remain usable after an error.
    conn.rollback();
    try {
        cur.execute("SELECT COUNT(*) FROM talvane_no_such_table");
        ADD_FAILURE() << "missing table not reported";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.type_name(), "OperationalError") << e.what();
        // The engine's message has to reach the caller: finding the table's name in it shows that
        // this error is about the missing table.
        EXPECT_NE(std::string(e.what()).find("talvane_no_such_table"), std::string::npos);
    }
    // Only the error type is required here; the kind is left open.
    EXPECT_THROW(cur.execute("SELEKT 1"), db::Error);
    cur.close();
    conn.close();
}

// Three rounds insert one row each and end with rollback, with a plain close, and with commit.
// Each connection is closed before counting, so the count shows what was really stored. The last
// round guards the first two: its count of 1 shows that the insert itself works and that the zeros
// come from the discarded transactions.
TEST_P(Adapters, RollbackAndCloseDiscardUncommittedWork) {
    {
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        cur.execute("INSERT INTO talvane_candidates (name) VALUES (%s)", {std::string("gone")});
        conn.rollback();
        cur.close();
        conn.close();
    }
    EXPECT_EQ(count("talvane_candidates"), 0);
    {
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        cur.execute("INSERT INTO talvane_candidates (name) VALUES (%s)", {std::string("gone")});
        // No commit and no rollback comes before this close, so closing alone has to drop the
        // pending row.
        cur.close();
        conn.close();
    }
    EXPECT_EQ(count("talvane_candidates"), 0);
    {
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        cur.execute("INSERT INTO talvane_candidates (name) VALUES (%s)", {std::string("kept")});
        conn.commit();
        cur.close();
        conn.close();
    }
    EXPECT_EQ(count("talvane_candidates"), 1);
}

// Closes the connection before its cursor, the reverse of the other tests, and closes each of them
// twice. Repeated closing must be silent, while any real use afterwards must throw db::Error.
TEST_P(Adapters, ClosingTwiceAndInAnyOrderIsHarmless) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    // The row of this result is left unread, so the connection is closed while the cursor still
    // has something to give.
    cur.execute("SELECT COUNT(*) FROM talvane_candidates");
    conn.close();
    conn.close();
    // The cursor outlived its connection: closing it reports nothing, using
    // it is refused instead of touching a released handle.
    EXPECT_THROW(cur.execute("SELECT 1"), db::Error);
    cur.close();
    cur.close();
    // A closed cursor must throw here. An empty optional would look like the normal end of a
    // result, although the row was never read.
    EXPECT_THROW(cur.fetchone(), db::Error);
    EXPECT_THROW(conn.cursor(), db::Error);
    EXPECT_THROW(conn.commit(), db::Error);
    // The store keeps working after all that.
    EXPECT_EQ(count("talvane_candidates"), 0);
}

}  // namespace

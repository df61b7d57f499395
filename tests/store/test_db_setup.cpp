// Loading the store: the settings (.env files, environment, DB_PORT), the
// choice of backend with its fallback to SQLite, the pool, the switch to
// SQLite when the server goes away during a run, get_db_info and the
// channels' output on standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db.h"
#include "db_internal.h"
#include "platform.h"
#include "save_to_db.h"
#include "store_test_support.h"

namespace save_to_db {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// DbStats. In the anonymous namespace below it would go unnoticed, and a failed comparison would
// print raw bytes instead of the two counts.
void PrintTo(const DbStats& stats, std::ostream* out) {
    *out << "{candidates " << stats.candidates << ", resumes " << stats.resumes << "}";
}

}  // namespace save_to_db

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture clears and restores exactly these names. A test that puts any other variable into
// the environment, such as RESUME_TEST_ENV_TAB, has to unset it by hand.
const std::vector<std::string> STORE_VARIABLES = {"DB_HOST", "DB_USER", "DB_PASSWORD", "DB_NAME",
                                                  "DB_PORT"};

// Saves the store's variables and globals, starts each test with none of the
// variables set, and puts everything back afterwards.
class StoreState : public ::testing::Test {
protected:
    // The value is copied into _saved before unsetenv, because the pointer from getenv is not
    // valid once the variable is gone. The variables are removed, not set to empty text, since the
    // store treats an empty variable as a set one.
    void SetUp() override {
        for (const auto& name : STORE_VARIABLES) {
            if (const char* value = std::getenv(name.c_str())) {
                _saved[name] = value;
            }
            unsetenv(name.c_str());
        }
    }
    // Everything is unset first, because loading an .env file writes into the process environment
    // and would otherwise leak into the next test. Only names found in SetUp are set again, so a
    // variable that was absent before is absent afterwards.
    void TearDown() override {
        for (const auto& name : STORE_VARIABLES) {
            unsetenv(name.c_str());
        }
        for (const auto& [name, value] : _saved) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // The pool, the type and the password go back to neutral values. DB_HOST, DB_PORT, DB_NAME
        // and SQLITE_PATH keep what the last test gave them, so a test that depends on one of
        // those must set it or load settings first.
        db::mysql_pool = nullptr;
        db::DB_TYPE = "sqlite";
        db::DB_PASSWORD.clear();
    }

    // Creates the parent folders and replaces a file that already exists, which lets a test
    // rewrite the same .env between two loads. The stream is a temporary, so the text is flushed
    // and the file closed before the function returns.
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    // Keeps an unset variable (nullopt) apart from one set to empty text (""). The .env tests rely
    // on that difference: a line with nothing after the equals sign must still set its variable.
    static std::optional<std::string> env(const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

    // Reads through db::get_connection, so it looks at whichever store is active. sqlite_master
    // exists only in SQLite, which means the query fails unless the store has already fallen back
    // or switched.
    std::vector<std::string> sqlite_tables() {
        std::vector<std::string> names;
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        // The eight tables; the candidate search's own tables sit beside them.
        cur.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'talvane%' AND "
            "name NOT LIKE 'talvane_search%'");
        for (const auto& row : cur.fetchall()) {
            names.push_back(std::get<std::string>(row.at(0)));
        }
        cur.close();
        conn.close();
        return names;
    }

    store_test::TempDir _dir{"setup"};
    // Holds only the variables that were set when the test began; a missing key tells TearDown to
    // leave that name unset.
    std::map<std::string, std::string> _saved;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
    // Binding to port 0 lets the kernel pick a free port, getsockname reads back which one it was,
    // and closing the socket releases it. Since listen is never called, a connection attempt to
    // that port is refused at once instead of timing out.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    // The kernel fills in the port in network byte order; without ntohs a little-endian machine
    // would report 3306 (0x0CEA) as 59916 (0xEA0C).
    return ntohs(address.sin_port);
}

// With a start position of 0, rfind can match only at index 0, so it tests the prefix without
// searching the rest of the text.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The length is compared first because the subtraction is unsigned: for a text shorter than the
// suffix it would wrap to a huge position, and compare would throw std::out_of_range.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The reason for the failure stands between prefix and suffix, so tests check the two ends exactly
// and search the middle for an error code. Rewording the message in the store means changing these
// constants too.
const std::string FALLBACK_PREFIX = "MySQL connection unavailable (";
const std::string FALLBACK_SUFFIX = "). Falling back to local SQLite database.";
// Used for a server lost during a run, which is logged as an error, whereas the fallback at set-up
// is logged as a warning.
const std::string SWITCH_PREFIX = "MySQL connection lost (";
const std::string SWITCH_SUFFIX = "), switching to SQLite fallback.";

// DB_PORT ---------------------------------------------------------------

TEST(ParsePort, WholeNumbersWithBlanksAround) {
    // Signs and leading zeros are accepted, and "007" is read as decimal 7. A negative number also
    // passes here, because parse_port judges only whether the text is a whole number; the range
    // 1-65535 is checked later, when the MySQL connection is attempted.
    const std::vector<std::pair<std::string, int>> cases = {
        {"3306", 3306}, {" 3306 ", 3306}, {"\t42\n", 42}, {"+7", 7}, {"-1", -1}, {"007", 7}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(db::parse_port(text), expected) << "'" << text << "'";
    }
}

TEST(ParsePort, AnythingElseIsASettingsError) {
    // The whole text has to be a number, so leading digits as in "33a" are not enough. The last
    // entry uses full-width digits, which are multi-byte characters in UTF-8 and not ASCII digits.
    // A trailing comment is refused here too: removing it is the work of the .env reader, before
    // the value gets this far.
    for (const std::string text :
         {"", "   ", "33a", "3306.0", "0x10", "3 306", "+", "3306 # a comment", "３３０６"}) {
        EXPECT_THROW(db::parse_port(text), db::SettingsError) << "'" << text << "'";
    }
}

TEST(ParsePort, WholeNumbersBeyondIntAreKeptAsItsEnds) {
    // 4294967296 is 2 to the power 32, so cutting it down to 32 bits would give 0, and other large
    // values could turn into a plausible port. Holding them at INT_MAX or INT_MIN keeps them
    // outside the port range. 2147483647 is the largest value that is still exact.
    const std::vector<std::pair<std::string, int>> cases = {{"4294967296", INT_MAX},
                                                            {"99999999999999999999999", INT_MAX},
                                                            {"-4294967296", INT_MIN},
                                                            {"-99999999999999999999999", INT_MIN},
                                                            {"2147483647", INT_MAX}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(db::parse_port(text), expected) << "'" << text << "'";
    }
}

// .env files ----------------------------------------------------------------

TEST_F(StoreState, EnvFileSyntax) {
    // Each line of this file tries one rule: the export prefix, blanks and a carriage return
    // around name and value, paired and unpaired quotes, a # inside quotes, an empty value, a
    // second equals sign, and lines that assign nothing.
    const auto file = _dir.path() / "syntax.env";
    write(file,
          "# a comment\n"
          "\n"
          "   \n"
          "export DB_HOST=exported.example\n"
          "DB_USER = spaced \r\n"
          "DB_PASSWORD=\"p@ss word#1\"\n"
          "DB_NAME='single'\n"
          "DB_PORT=\"3307'\n"
          "RESUME_TEST_ENV_EMPTY=\n"
          "RESUME_TEST_ENV_EQUALS=a=b\n"
          "not an assignment\n"
          "  # indented comment=yes\n"
          "RESUME_TEST_ENV_HASH=abc # a comment\n");
    // The load below does not override, so a value inherited from the shell would survive and hide
    // what the file says.
    unsetenv("RESUME_TEST_ENV_EMPTY");
    unsetenv("RESUME_TEST_ENV_EQUALS");
    unsetenv("RESUME_TEST_ENV_HASH");
    db::load_env_file(file, false);
    EXPECT_EQ(env("DB_HOST"), "exported.example");
    EXPECT_EQ(env("DB_USER"), "spaced");
    EXPECT_EQ(env("DB_PASSWORD"), "p@ss word#1");
    EXPECT_EQ(env("DB_NAME"), "single");
    // The value opens with a double quote and closes with a single one. That is no pair, so both
    // characters stay. load_env_file does not mind that this is no port number; the complaint
    // comes from parsing the port in load_settings.
    EXPECT_EQ(env("DB_PORT"), "\"3307'");
    EXPECT_EQ(env("RESUME_TEST_ENV_EMPTY"), "");
    // The line is split at its first equals sign, and later ones belong to the value.
    EXPECT_EQ(env("RESUME_TEST_ENV_EQUALS"), "a=b");
    EXPECT_EQ(env("RESUME_TEST_ENV_HASH"), "abc");
    // These two look for variables under the names a careless reader would have made: one from a
    // line without an equals sign, one from an indented comment that does contain one.
    EXPECT_EQ(env("not an assignment"), std::nullopt);
    EXPECT_EQ(env("# indented comment"), std::nullopt);
}

// As ordinary editors write them: a byte-order mark before the first line,
// comments after values, quoted values that hold a #.
TEST_F(StoreState, EnvFilesFromOrdinaryEditors) {
    const auto app = _dir.path() / "app";
    write(app / ".env",
          "\xEF\xBB\xBF"
          "DB_HOST=bom.example\n"
          "DB_PORT=3306 # local server\n"
          "DB_NAME=\"talvane # not a comment\"\n"
          "DB_USER='u#1'   # a comment after quotes\n"
          "DB_PASSWORD=pass#word\n"
          "RESUME_TEST_ENV_TAB=value\t# after a tab\n"
          "RESUME_TEST_ENV_ONLY_COMMENT= # nothing but a comment\n");
    unsetenv("RESUME_TEST_ENV_TAB");
    unsetenv("RESUME_TEST_ENV_ONLY_COMMENT");
    // The same folder serves as application folder and as start of the search. Loading must not
    // throw: if the comment after 3306 were kept, parse_port would refuse the value.
    ASSERT_NO_THROW(db::load_settings(app, app));
    // If the byte-order mark were not skipped, it would become part of the first name, DB_HOST
    // itself would stay unset and the default localhost would appear here.
    EXPECT_EQ(db::DB_HOST, "bom.example");
    EXPECT_EQ(db::DB_PORT, 3306);
    EXPECT_EQ(db::DB_NAME, "talvane # not a comment");
    EXPECT_EQ(db::DB_USER, "u#1");
    // A # begins a comment only after a blank or a tab, so one in the middle of an unquoted value
    // stays, while "value", a tab and a # gives just "value".
    EXPECT_EQ(db::DB_PASSWORD, "pass#word");
    EXPECT_EQ(env("RESUME_TEST_ENV_TAB"), "value");
    EXPECT_EQ(env("RESUME_TEST_ENV_ONLY_COMMENT"), "");
    // The fixture does not know these names, so they are removed here to keep them out of later
    // tests in the same process.
    unsetenv("RESUME_TEST_ENV_TAB");
    unsetenv("RESUME_TEST_ENV_ONLY_COMMENT");
}

TEST_F(StoreState, EnvFileOverridesOnlyWhenAsked) {
    const auto file = _dir.path() / "x.env";
    write(file, "DB_HOST=from-file\nDB_NAME=from-file\n");
    setenv("DB_HOST", "from-env", 1);
    // Without override the file only fills gaps: DB_HOST was set and stays, while DB_NAME was
    // unset and is taken from the file.
    db::load_env_file(file, false);
    EXPECT_EQ(env("DB_HOST"), "from-env");
    EXPECT_EQ(env("DB_NAME"), "from-file");
    // DB_NAME already holds the file's value from the first load, so it is changed here to make
    // the second load's override visible.
    setenv("DB_NAME", "changed", 1);
    db::load_env_file(file, true);
    EXPECT_EQ(env("DB_HOST"), "from-file");
    EXPECT_EQ(env("DB_NAME"), "from-file");
    // A missing file is no error and changes nothing, even when overriding is asked for.
    db::load_env_file(_dir.path() / "no-such.env", true);
    EXPECT_EQ(env("DB_HOST"), "from-file");
}

TEST_F(StoreState, DefaultSearchFindsTheNearestEnvUpwards) {
    const auto top = _dir.path() / "a";
    const auto start = top / "b" / "c";
    std::filesystem::create_directories(start);
    // The search begins in the start folder and climbs. The files are then added from the far one
    // to the near one, so each new result shows that the nearest wins and that a single path is
    // returned.
    EXPECT_EQ(db::find_env_file(start), std::nullopt);
    write(top / ".env", "DB_NAME=top\n");
    EXPECT_EQ(db::find_env_file(start), top / ".env");
    write(top / "b" / ".env", "DB_HOST=middle\n");
    EXPECT_EQ(db::find_env_file(start), top / "b" / ".env");
    // A directory named .env is not an env file.
    std::filesystem::create_directories(start / ".env");
    // The start folder now has an entry of the right name but the wrong kind. The search must pass
    // over it and go on climbing, not stop with no result.
    EXPECT_EQ(db::find_env_file(start), top / "b" / ".env");
}

// Settings ------------------------------------------------------------------

TEST_F(StoreState, DefaultsWithoutVariablesOrFiles) {
    const auto app = _dir.path() / "app";
    const auto work = _dir.path() / "work";
    std::filesystem::create_directories(app);
    std::filesystem::create_directories(work);
    // Set to the other backend on purpose: loading settings must put the type back to sqlite, and
    // only setup_database moves it to mysql once the server has accepted the store.
    db::DB_TYPE = "mysql";
    db::load_settings(app, work);
    EXPECT_EQ(db::DB_HOST, "localhost");
    EXPECT_EQ(db::DB_USER, "root");
    EXPECT_EQ(db::DB_PASSWORD, "");
    EXPECT_EQ(db::DB_NAME, "talvane");
    EXPECT_EQ(db::DB_PORT, 3306);
    EXPECT_EQ(db::DB_TYPE, "sqlite");
    EXPECT_EQ(db::mysql_pool, nullptr);
    // The database file belongs to the application folder, the first argument. The second argument
    // only decides where the search for an .env begins.
    EXPECT_EQ(db::SQLITE_PATH, (app / "resumes.db").string());
}

TEST_F(StoreState, AppDirEnvWinsOverEnvironmentAndSearchedEnvDoesNot) {
    const auto app = _dir.path() / "app";
    const auto work = _dir.path() / "work" / "sub";
    // This file lies one folder above the one handed to load_settings, so it is found by climbing.
    // It holds three names: one also set in the environment, one set nowhere else and one that the
    // application folder's file sets as well.
    write(_dir.path() / "work" / ".env",
          "DB_HOST=from-search\nDB_NAME=searched\nDB_USER=searched-user\n");
    write(app / ".env", "DB_USER=app-user\nDB_PORT= 3310 \n");
    std::filesystem::create_directories(work);
    setenv("DB_HOST", "from-env", 1);
    setenv("DB_USER", "env-user", 1);
    db::load_settings(app, work);
    EXPECT_EQ(db::DB_HOST, "from-env");  // the searched file does not override
    EXPECT_EQ(db::DB_NAME, "searched");  // but fills what is unset
    EXPECT_EQ(db::DB_USER, "app-user");  // the app-dir file overrides both
    EXPECT_EQ(db::DB_PORT, 3310);

    // The environment still holds DB_HOST=from-env, so a second load that yields from-app shows
    // that this file beats a variable that is already set, not merely one that is missing.
    write(app / ".env", "DB_HOST=from-app\n");
    db::load_settings(app, work);
    EXPECT_EQ(db::DB_HOST, "from-app");
}

TEST_F(StoreState, EmptyVariablesStayEmpty) {
    const auto app = _dir.path() / "app";
    std::filesystem::create_directories(app);
    // An empty variable counts as set, so the defaults localhost, root and talvane must not
    // replace it. DB_PORT is left out because an empty port is a settings error, as the next test
    // shows.
    setenv("DB_HOST", "", 1);
    setenv("DB_USER", "", 1);
    setenv("DB_NAME", "", 1);
    db::load_settings(app, app);
    EXPECT_EQ(db::DB_HOST, "");
    EXPECT_EQ(db::DB_USER, "");
    EXPECT_EQ(db::DB_NAME, "");
}

TEST_F(StoreState, BadPortEndsLoadingBeforeAnyConnection) {
    const auto app = _dir.path() / "app";
    std::filesystem::create_directories(app);
    for (const std::string port : {"", "abc", "33 06"}) {
        SCOPED_TRACE("'" + port + "'");
        setenv("DB_PORT", port.c_str(), 1);
        // A marker that shows the order of work: the port is parsed before the path is assigned,
        // so a load that throws leaves the marker in place and the store's path is not half
        // changed.
        db::SQLITE_PATH = "unchanged";
        EXPECT_THROW(db::load_settings(app, app), db::SettingsError);
        EXPECT_EQ(db::SQLITE_PATH, "unchanged");
    }
    // The same through the whole load: nothing is opened or created.
    store_test::ChannelCapture capture;
    // The third character is the letter o, not a zero. load_store takes no folders, so the file
    // check below looks in the folder of the running test program and relies on no resumes.db
    // lying there beforehand.
    setenv("DB_PORT", "33o6", 1);
    EXPECT_THROW(db::load_store(), db::SettingsError);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(std::filesystem::exists(platform::application_directory() / "resumes.db"));
}

// Run in a process of its own (the death test's), where SQLite starts here.
void count_of_memory_after_loading(const std::filesystem::path& dir) {
    // Settings that end the load before anything is opened: the engine's
    // configuration comes first all the same.
    setenv("DB_PORT", "33o6", 1);
    // load_store_for_program reports a settings error as return value 2 instead of throwing. Exit
    // code 3 keeps a wrong result here apart from code 1, which means that the query or the memory
    // count was not as expected.
    if (db::load_store_for_program() != 2) {
        std::_Exit(3);
    }
    // The load ended before choosing a store, so the path and type are set by hand. The query that
    // follows makes SQLite allocate memory for real; without it a count of 0 would prove nothing.
    db::SQLITE_PATH = (dir / "resumes.db").string();
    db::DB_TYPE = "sqlite";
    db::init_sqlite_tables();
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute("SELECT COUNT(*) FROM talvane_candidates");
    const bool counted = cur.fetchone().has_value();
    cur.close();
    conn.close();
    // Threads saving at once would queue on the lock of this count. The
    // highest count stays 0 only when nothing is counted.
    std::_Exit(counted && sqlite3_memory_highwater(0) == 0 ? 0 : 1);
}

TEST_F(StoreState, LoadingForAProgramTurnsSqlitesCountOfMemoryOff) {
    // The threadsafe style runs the test program anew for the child instead of just forking.
    // SQLite takes its global configuration only before it is initialised, and a forked child
    // would inherit an engine that earlier tests may already have started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(count_of_memory_after_loading(_dir.path()), ::testing::ExitedWithCode(0), "");
}

TEST(ApplicationDirectory, HoldsTheRunningProgram) {
    // The expected file is this test program itself, so renaming the test's build target means
    // changing the name here.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(platform::application_directory() / "test_db_setup"));
}

// Channels ------------------------------------------------------------------

TEST(Channels, WarningsAndErrorsReachStderrAsBareText) {
    for (const std::string name : {"db", "save_to_db"}) {
        SCOPED_TRACE(name);
        // The capture is limited to the channel under test. It takes lines of every level here,
        // which is how the info line can be checked although standard error does not show it.
        store_test::ChannelCapture capture({name});
        ::testing::internal::CaptureStderr();
        db::channel(name)->info("an info line");
        db::channel(name)->warn("a warning line");
        db::channel(name)->error("an error line");
        // Flushing comes before the captured text is read, so that no line still sits in a buffer.
        // The comparison is exact: no time, level or channel name may precede the text.
        db::channel(name)->flush();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a warning line\nan error line\n");
        // The info line is still there for a sink that wants it.
        EXPECT_EQ(capture.texts("info"), std::vector<std::string>{"an info line"});
    }
    // Asking twice for a name must give the same object; otherwise a sink attached to one would
    // miss lines written through the other.
    EXPECT_EQ(db::channel("db"), db::channel("db"));
}

// get_db_info ---------------------------------------------------------------

TEST(DbInfo, NamesTheActiveStore) {
    // No connection is opened: get_db_info builds its text from the globals alone. For SQLite it
    // shows the file name without the folder. This test does not use the fixture, so it puts
    // DB_TYPE back itself at the end.
    db::DB_TYPE = "sqlite";
    db::SQLITE_PATH = "/some/app/dir/resumes.db";
    EXPECT_EQ(db::get_db_info(), "SQLite (resumes.db)");
    db::DB_TYPE = "mysql";
    db::DB_HOST = "db.example.org";
    db::DB_PORT = 3307;
    db::DB_NAME = "talvane";
    EXPECT_EQ(db::get_db_info(), "MySQL (db.example.org:3307 / talvane)");
    db::DB_TYPE = "sqlite";
}

// Set-up --------------------------------------------------------------------

TEST_F(StoreState, ClosedPortFallsBackToSqliteWithOneWarning) {
    store_test::point_store_at({.host = "127.0.0.1",
                                .port = closed_port(),
                                .user = "root",
                                .password = "closed-port-secret",
                                .socket = ""},
                               "talvane", _dir.path() / "resumes.db");

    store_test::ChannelCapture capture;
    ::testing::internal::CaptureStderr();
    db::setup_database();
    const std::string err = ::testing::internal::GetCapturedStderr();

    const auto warnings = capture.texts("warning");
    // ASSERT and not EXPECT, because the lines below index the first warning and would read past
    // an empty list.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(starts_with(warnings[0], FALLBACK_PREFIX)) << warnings[0];
    EXPECT_TRUE(ends_with(warnings[0], FALLBACK_SUFFIX)) << warnings[0];
    // 2002 is the client's error number for a connection that could not be made, which ties the
    // warning to the closed port and not to a refused login.
    EXPECT_NE(warnings[0].find("2002"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("closed-port-secret"), std::string::npos);
    EXPECT_EQ(err, warnings[0] + "\n");
    EXPECT_TRUE(capture.texts("error").empty());

    EXPECT_EQ(db::DB_TYPE, "sqlite");
    EXPECT_EQ(db::mysql_pool, nullptr);
    EXPECT_EQ(db::get_db_info(), "SQLite (resumes.db)");
    // The fallback must leave a store that is ready for use, with its tables created, not merely a
    // changed DB_TYPE.
    EXPECT_EQ(sqlite_tables().size(), 8U);
}

TEST_F(StoreState, PortOutsideTheRangeFallsBack) {
    // The globals are set directly, without load_settings, so the range check in setup_database is
    // tested on its own. The path has to be set as well, since the fallback creates its file
    // there.
    db::DB_HOST = "127.0.0.1";
    db::DB_PORT = 0;
    db::SQLITE_PATH = (_dir.path() / "resumes.db").string();
    store_test::ChannelCapture capture;
    db::setup_database();
    EXPECT_EQ(db::DB_TYPE, "sqlite");
    ASSERT_EQ(capture.texts("warning").size(), 1U);
    EXPECT_NE(capture.texts("warning")[0].find("DB_PORT 0"), std::string::npos);
}

// Any whole number outside 1-65535 fails the MySQL attempt, which names it,
// and the store runs on SQLite; only text that is no number ends loading.
TEST_F(StoreState, WholeNumbersThatAreNoPortFallBack) {
    const auto app = _dir.path() / "app";
    std::filesystem::create_directories(app);
    setenv("DB_HOST", "127.0.0.1", 1);
    for (const std::string port :
         {"0", "-1", "65536", "70000", "4294967296", "99999999999999999999999"}) {
        SCOPED_TRACE(port);
        setenv("DB_PORT", port.c_str(), 1);
        // Loading accepts these values; they fail only in setup_database. Each round also resets
        // the store, because load_settings puts DB_TYPE and the path back.
        ASSERT_NO_THROW(db::load_settings(app, app));
        store_test::ChannelCapture capture;
        db::setup_database();
        EXPECT_EQ(db::DB_TYPE, "sqlite");
        // The warning repeats the number as it was written. parse_port turns 4294967296 and the
        // 23-digit value into INT_MAX, so a message made from the integer alone would name
        // 2147483647 and not match.
        EXPECT_THAT(capture.texts("warning"),
                    ::testing::ElementsAre(FALLBACK_PREFIX + "DB_PORT " + port +
                                           " is not a port (1-65535)" + FALLBACK_SUFFIX));
        EXPECT_EQ(db::get_db_info(), "SQLite (resumes.db)");
    }
}

// Without the MySQL client library the programs still start: set-up warns,
// naming the library, and the store runs on SQLite, also with a server that
// would accept the connection.
TEST_F(StoreState, MissingClientLibraryFallsBackNamingIt) {
    const std::string missing = "libmariadb-not-installed.so.3";
    const std::string saved = db::MYSQL_CLIENT_LIBRARY;
    db::MYSQL_CLIENT_LIBRARY = missing;
    // A real server is used when there is one, because then the missing library is the only thing
    // that can prevent the connection. Without a server the closed port stands in, and the check
    // on the library's name still tells the two causes apart.
    const auto server = store_test::test_server();
    store_test::point_store_at(server ? *server
                                      : store_test::MysqlServer{.host = "127.0.0.1",
                                                                .port = closed_port(),
                                                                .user = "root",
                                                                .password = "",
                                                                .socket = ""},
                               "talvane", _dir.path() / "resumes.db");
    store_test::ChannelCapture capture;
    db::setup_database();
    // Restored before the first ASSERT, which would leave the function early and let later tests
    // look for a library that does not exist.
    db::MYSQL_CLIENT_LIBRARY = saved;

    const auto warnings = capture.texts("warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(starts_with(warnings[0], FALLBACK_PREFIX + missing + ": ")) << warnings[0];
    EXPECT_TRUE(ends_with(warnings[0], FALLBACK_SUFFIX)) << warnings[0];
    EXPECT_EQ(db::DB_TYPE, "sqlite");
    EXPECT_EQ(db::mysql_pool, nullptr);
    EXPECT_EQ(sqlite_tables().size(), 8U);
}

TEST_F(StoreState, SetupOnTheServerCreatesTablesQuietly) {
    STORE_REQUIRE_MYSQL_SERVER(server);
    auto database = store_test::create_database(server);
    ASSERT_TRUE(database);
    store_test::point_store_at(*database, _dir.path() / "resumes.db");

    store_test::ChannelCapture capture;
    ::testing::internal::CaptureStderr();
    db::setup_database();
    // Success is reported at info level only, and the channels pass just warnings and errors on to
    // standard error, so a normal start prints nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(db::DB_TYPE, "mysql");
    ASSERT_NE(db::mysql_pool, nullptr);
    EXPECT_EQ(db::mysql_pool->name(), "resume_automation_pool");
    EXPECT_EQ(db::mysql_pool->size(), 5U);
    // The order matters in this comparison: the tables are created first, and the line about the
    // connection follows once the store is usable.
    EXPECT_EQ(
        capture.texts("info"),
        (std::vector<std::string>{"Initialized MySQL tables successfully.",
                                  "Connected to MySQL database '" + database->name() + "' at " +
                                      server.host + ":" + std::to_string(server.port)}));
    EXPECT_EQ(db::get_db_info(), "MySQL (" + server.host + ":" + std::to_string(server.port) +
                                     " / " + database->name() + ")");
    // No SQLite file may appear as a side effect while MySQL is in use; a stray one could be
    // mistaken for the store.
    EXPECT_FALSE(std::filesystem::exists(_dir.path() / "resumes.db"));

    auto conn = db::get_connection();
    EXPECT_FALSE(conn.is_sqlite);
    auto cur = conn.cursor();
    cur.execute(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME LIKE 'talvane%' AND TABLE_NAME NOT LIKE 'talvane_search%'");
    EXPECT_EQ(std::get<long long>(cur.fetchone().value().at(0)), 8);
    // utf8mb4 holds characters of up to four bytes. With MySQL's three-byte utf8, names or text
    // containing emoji and rarer characters could not be stored.
    cur.execute("SELECT @@character_set_connection");
    EXPECT_EQ(std::get<std::string>(cur.fetchone().value().at(0)), "utf8mb4");
    cur.close();
    conn.close();
}

// Set-up against the server with settings it refuses.
struct RefusedCase {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool right_password;
    bool database_exists;
    // Decides between ALL PRIVILEGES and SELECT. With SELECT the login and the choice of database
    // succeed, and the failure comes later, at the first table to be created.
    bool may_create;
    // Searched for as a piece of the warning, so it may be shorter than a full code: "104" matches
    // both 1044 (access to the database denied) and 1049 (unknown database), either of which a
    // server may give for a missing database.
    const char* expected_code;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

// Joins the saving and restoring of StoreState with a parameter, so each case starts from clean
// variables and globals.
class RefusedSetup : public StoreState, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSetup, FallsBackWithoutKeepingThePoolOrShowingThePassword) {
    STORE_REQUIRE_MYSQL_SERVER(server);
    auto database = store_test::create_database(server);
    ASSERT_TRUE(database);
    const RefusedCase& c = GetParam();
    // Skips the first six characters of the database's name and takes up to 20 of the rest. With
    // the prefix that makes at most 23 characters, within MySQL's limit of 32 for user names, and
    // ties the account to this test's own database.
    const std::string user = "ru_" + database->name().substr(6, 20);
    const std::string password = "Right-Secret-71";
    const std::string grant = c.may_create ? "ALL PRIVILEGES" : "SELECT";
    // admin_query returns something that tests false when the statement succeeded, hence
    // ASSERT_FALSE for a step that has to work.
    ASSERT_FALSE(store_test::admin_query(
        server, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'"));
    ASSERT_FALSE(store_test::admin_query(
        server, "GRANT " + grant + " ON `" + database->name() + "`.* TO '" + user + "'@'%'"));

    // The right and the wrong password both contain "Secret", so one search further down finds
    // either of them in the output.
    const std::string used_password = c.right_password ? password : "Wrong-Secret-93";
    store_test::point_store_at({.host = server.host,
                                .port = server.port,
                                .user = user,
                                .password = used_password,
                                .socket = ""},
                               c.database_exists ? database->name() : "missing_" + database->name(),
                               _dir.path() / "resumes.db");

    store_test::ChannelCapture capture;
    ::testing::internal::CaptureStderr();
    db::setup_database();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The account is dropped before any check, since a failing ASSERT would return early and leave
    // it on the server.
    store_test::admin_query(server, "DROP USER '" + user + "'@'%'");

    const auto warnings = capture.texts("warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(starts_with(warnings[0], FALLBACK_PREFIX)) << warnings[0];
    EXPECT_TRUE(ends_with(warnings[0], FALLBACK_SUFFIX)) << warnings[0];
    EXPECT_NE(warnings[0].find(c.expected_code), std::string::npos) << warnings[0];
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.text.find("Secret"), std::string::npos) << line.text;
    }
    EXPECT_EQ(err.find("Secret"), std::string::npos) << err;
    EXPECT_EQ(db::DB_TYPE, "sqlite");
    // This matters most for the case without the right to create tables: the connection had been
    // made by then, so a pool existed and has to be discarded along with the attempt.
    EXPECT_EQ(db::mysql_pool, nullptr);
    EXPECT_EQ(db::get_db_info(), "SQLite (resumes.db)");
    EXPECT_EQ(sqlite_tables().size(), 8U);
}

INSTANTIATE_TEST_SUITE_P(
    Server, RefusedSetup,
    ::testing::Values(RefusedCase{"wrong_password", false, true, true, "1045"},
                      RefusedCase{"missing_database", true, false, true, "104"},
                      RefusedCase{"tables_cannot_be_created", true, true, false, "1142"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Connections during a run ---------------------------------------------------

TEST_F(StoreState, PooledConnectionKilledByTheServerIsReplaced) {
    STORE_USE_FRESH_MYSQL(database, _dir.path() / "resumes.db");
    long long id = 0;
    {
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        cur.execute("SELECT CONNECTION_ID()");
        id = std::get<long long>(cur.fetchone().value().at(0));
        cur.close();
        // Closing hands the connection back to the pool and leaves the session open on the server.
        // That idle session is the one killed below, behind the pool's back.
        conn.close();
    }
    ASSERT_FALSE(store_test::admin_query(database->server(), "KILL " + std::to_string(id)));
    store_test::ChannelCapture capture;
    auto conn = db::get_connection();
    EXPECT_FALSE(conn.is_sqlite);
    auto cur = conn.cursor();
    cur.execute("SELECT CONNECTION_ID()");
    // A different id proves that the pool noticed the dead session and opened a new one. The
    // checks that follow show that this is routine: no switch of store and no line in the log.
    EXPECT_NE(std::get<long long>(cur.fetchone().value().at(0)), id);
    cur.close();
    conn.close();
    EXPECT_EQ(db::DB_TYPE, "mysql");
    EXPECT_TRUE(capture.lines().empty());
}

// A server that accepts the TCP connection and then never speaks: taking a
// connection fails once the time-out has passed, instead of waiting for ever.
TEST(Pool, SilentServerFailsTheTakeAfterTheTimeOut) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket listens but accept is never called. The kernel completes the TCP handshake from
    // the backlog on its own, so the client believes it is connected and waits for a greeting that
    // does not come.
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    db::MysqlSettings settings;
    settings.host = "127.0.0.1";
    settings.user = "root";
    settings.database = "talvane";
    settings.port = ntohs(address.sin_port);
    settings.connect_timeout_s = 1;
    settings.read_timeout_s = 1;
    settings.write_timeout_s = 1;
    // Built outside the try block, so constructing a pool must not connect yet; the first take
    // does, and its failure is the one examined.
    db::ConnectionPool pool("resume_automation_pool", 5, settings);
    try {
        pool.take();
        ADD_FAILURE() << "a connection was handed out by a silent server";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.type_name(), "OperationalError") << e.what();
        EXPECT_EQ(e.code(), 2013) << e.what();  // lost while waiting for the greeting
    }
    close(listener);
}

// A server that stops answering without closing its connections (paused,
// or cut off by the network) while the pool holds idle connections to it:
// taking a connection gives up after a few seconds instead of waiting the
// read time-out (120 s) on each idle connection in turn, and once the server
// answers again the pool hands out working connections.
TEST_F(StoreState, AServerThatStopsAnsweringFailsTheTakeSoonAndServesOnceBack) {
    store_test::PrivateMariadb private_server(_dir.path() / "mariadb");
    if (!private_server.start()) {
        // Without a private server the test is skipped, unless the run demands MySQL; then the
        // same condition is a failure, so that a broken set-up cannot pass unnoticed.
        if (store_test::mysql_required()) {
            FAIL() << private_server.error();
        }
        GTEST_SKIP() << private_server.error();
    }
    auto database = store_test::create_database(private_server.server());
    ASSERT_TRUE(database);
    // The time-outs are left at their defaults, unlike in the test above, because the point is
    // that a take ends long before the default read time-out would.
    db::MysqlSettings settings;
    settings.host = "127.0.0.1";
    settings.port = private_server.server().port;
    settings.user = "root";
    settings.database = database->name();
    db::ConnectionPool pool("resume_automation_pool", 5, settings);
    std::vector<MYSQL*> taken;
    // All five are taken before any is returned. Taking and returning them one at a time could
    // reuse a single connection and leave the pool with one idle session instead of five.
    for (int i = 0; i < 5; ++i) {
        taken.push_back(pool.take());
    }
    for (MYSQL* conn : taken) {
        pool.give_back(conn);
    }

    private_server.pause();
    std::atomic<bool> done{false};
    std::string outcome;
    // The thread catches the error itself, since an exception leaving a thread ends the program.
    // It writes outcome before setting done, and the test reads outcome only after the join.
    std::thread taker([&] {
        try {
            pool.give_back(pool.take());
            outcome = "handed out";
        } catch (const db::Error& e) {
            outcome = e.what();
        }
        done = true;
    });
    // Well below one read time-out, let alone five.
    const bool ended =
        store_test::wait_until([&] { return done.load(); }, std::chrono::seconds(60));
    // The server must run again before the join: if the take were still stuck, the join would wait
    // along with it. Nothing between starting the thread and joining it may return early, because
    // destroying a joinable std::thread ends the program.
    private_server.carry_on();
    taker.join();
    EXPECT_TRUE(ended) << "taking a connection from a silent server did not end";
    EXPECT_NE(outcome, "handed out");

    for (int i = 0; i < 5; ++i) {
        taken[static_cast<std::size_t>(i)] = pool.take();
    }
    for (MYSQL* conn : taken) {
        // DO 1 runs on the server but returns no result set, so it shows that the connection works
        // and leaves nothing to be read before it goes back to the pool.
        EXPECT_EQ(db::mysql_client().query(conn, "DO 1"), 0) << db::mysql_client().error(conn);
        pool.give_back(conn);
    }
}

TEST_F(StoreState, PoolHandsOutFiveAndTakesThemBack) {
    STORE_USE_FRESH_MYSQL(database, _dir.path() / "resumes.db");
    db::StoreOptions options;
    // A short wait, so that the take of a sixth connection below fails after a fifth of a second.
    // The options take effect through another setup_database, which builds a pool with them.
    options.pool_wait = std::chrono::milliseconds(200);
    db::setup_database(options);
    ASSERT_EQ(db::DB_TYPE, "mysql");
    std::vector<MYSQL*> taken;
    for (int i = 0; i < 5; ++i) {
        taken.push_back(db::mysql_pool->take());
    }
    // A set drops duplicates, so a size of five means five different connections and not one
    // handed out twice.
    EXPECT_EQ(std::set<MYSQL*>(taken.begin(), taken.end()).size(), 5U);
    try {
        db::mysql_pool->take();
        ADD_FAILURE() << "a sixth connection was handed out";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.type_name(), "PoolError");
    }
    MYSQL* back = taken.back();
    taken.pop_back();
    db::mysql_pool->give_back(back);
    MYSQL* again = db::mysql_pool->take();
    // The other four are still out, so the connection just returned is the one idle entry. Getting
    // the same pointer back shows that the pool reuses it instead of opening another.
    EXPECT_EQ(again, back);
    taken.push_back(again);
    for (MYSQL* conn : taken) {
        db::mysql_pool->give_back(conn);
    }
}

// All connections out is no lost server: a store operation waits for one to
// come back, and past the wait it fails on its own; the store stays on MySQL
// either way.
TEST_F(StoreState, AFullPoolWaitsForAConnectionAndNeverSwitches) {
    STORE_USE_FRESH_MYSQL(database, _dir.path() / "resumes.db");
    db::StoreOptions options;
    options.pool_size = 5;
    // Long enough that the waiting thread is served by a returned connection and does not run out
    // of time, even on a slow machine.
    options.pool_wait = std::chrono::seconds(60);
    db::setup_database(options);
    ASSERT_EQ(db::DB_TYPE, "mysql");
    store_test::ChannelCapture capture;
    std::vector<db::UniversalConnection> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(db::get_connection());
        EXPECT_FALSE(held.back().is_sqlite);
    }
    // Read while all five are out and before the thread starts, so any rise above this number
    // means that the sixth request has reached the pool. Without that check the connection could
    // be returned before anyone was waiting for it.
    const std::size_t attempts = db::mysql_pool->attempts();
    std::optional<bool> sixth_is_sqlite;
    std::string sixth_failure;
    std::thread sixth([&] {
        try {
            auto conn = db::get_connection();
            sixth_is_sqlite = conn.is_sqlite;
            conn.close();
        } catch (const std::exception& e) {
            sixth_failure = e.what();
        }
    });
    // Joins the thread if the ASSERT below returns early; otherwise the destructor of the running
    // std::thread would end the program. It is declared after the thread and the variables the
    // thread writes to, so it is destroyed before them.
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } join{sixth};
    // The sixth asks and waits; one given back is handed to it.
    ASSERT_TRUE(store_test::wait_until([&] { return db::mysql_pool->attempts() > attempts; }));
    held.back().close();
    held.pop_back();
    sixth.join();
    EXPECT_EQ(sixth_is_sqlite, std::optional<bool>(false)) << sixth_failure;

    // With a short wait and all five out, the take fails as a busy pool.
    options.pool_wait = std::chrono::milliseconds(100);
    // The four connections still held go back before setup_database builds a new pool, so none of
    // them outlives the pool it came from while still in use.
    for (auto& conn : held) {
        conn.close();
    }
    held.clear();
    db::setup_database(options);
    for (int i = 0; i < 5; ++i) {
        held.push_back(db::get_connection());
    }
    try {
        db::get_connection();
        ADD_FAILURE() << "a sixth connection was handed out";
    } catch (const db::Error& e) {
        // The type of the error is what separates a busy pool from a lost server. Were it treated
        // as a lost connection, heavy load alone would move the store to SQLite.
        EXPECT_EQ(e.type_name(), "PoolError") << e.what();
    }
    EXPECT_EQ(db::DB_TYPE, "mysql");
    EXPECT_EQ(db::get_db_info().rfind("MySQL", 0), 0U) << db::get_db_info();
    EXPECT_TRUE(capture.texts("error").empty());
    for (auto& conn : held) {
        conn.close();
    }
}

TEST_F(StoreState, ServerStoppedDuringARunSwitchesToSqliteForGood) {
    store_test::PrivateMariadb private_server(_dir.path() / "mariadb");
    if (!private_server.start()) {
        if (store_test::mysql_required()) {
            FAIL() << private_server.error();
        }
        GTEST_SKIP() << private_server.error();
    }
    auto database = store_test::create_database(private_server.server());
    ASSERT_TRUE(database);
    store_test::point_store_at(*database, _dir.path() / "resumes.db");
    db::setup_database();
    ASSERT_EQ(db::DB_TYPE, "mysql");
    {
        auto conn = db::get_connection();
        ASSERT_FALSE(conn.is_sqlite);
        auto cur = conn.cursor();
        // This row exists only in MySQL. It serves the last check of the test, where the SQLite
        // table must count 0 candidates: the switch copies nothing over.
        cur.execute("INSERT INTO talvane_candidates (name) VALUES (%s)", {std::string("on mysql")});
        conn.commit();
        cur.close();
        conn.close();
    }
    // Kept so that the test can later compare it with the global and read its number of attempts
    // after the store has stopped using it.
    const auto pool = db::mysql_pool;

    private_server.stop();
    store_test::ChannelCapture capture;
    // Nothing watches the server in the background here; the loss is noticed by the first call
    // that needs a connection, and that same call already returns a SQLite one instead of failing.
    auto conn = db::get_connection();
    EXPECT_TRUE(conn.is_sqlite);
    conn.close();

    const auto errors = capture.texts("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(starts_with(errors[0], SWITCH_PREFIX)) << errors[0];
    EXPECT_TRUE(ends_with(errors[0], SWITCH_SUFFIX)) << errors[0];
    EXPECT_EQ(db::DB_TYPE, "sqlite");
    EXPECT_EQ(db::get_db_info(), "SQLite (resumes.db)");
    EXPECT_EQ(sqlite_tables().size(), 8U);

    // Every later call opens SQLite without asking the pool, which is kept.
    const std::size_t attempts = pool->attempts();
    for (int i = 0; i < 3; ++i) {
        auto later = db::get_connection();
        EXPECT_TRUE(later.is_sqlite);
        later.close();
    }
    // An unchanged number shows that the decision is final: later calls do not try MySQL again,
    // which also spares each of them a failed connection attempt.
    EXPECT_EQ(pool->attempts(), attempts);
    EXPECT_EQ(db::mysql_pool, pool);
    EXPECT_EQ(capture.texts("error").size(), 1U);
    // The SQLite file holds only what was written after the switch.
    auto fresh = db::get_connection();
    auto cur = fresh.cursor();
    cur.execute("SELECT COUNT(*) FROM talvane_candidates");
    EXPECT_EQ(std::get<long long>(cur.fetchone().value().at(0)), 0);
    cur.close();
    fresh.close();
    db::mysql_pool = nullptr;
}

// The service's rule: a server that goes away is waited for, never replaced.
TEST_F(StoreState, ServerKilledAndRestartedUnderFailUntilBackIsUsedAgain) {
    store_test::PrivateMariadb private_server(_dir.path() / "mariadb");
    if (!private_server.start()) {
        if (store_test::mysql_required()) {
            FAIL() << private_server.error();
        }
        GTEST_SKIP() << private_server.error();
    }
    auto database = store_test::create_database(private_server.server());
    ASSERT_TRUE(database);
    const std::filesystem::path fallback = _dir.path() / "resumes.db";
    store_test::point_store_at(*database, fallback);
    db::StoreOptions options;
    // Replaces the default seen in the previous test, where a lost server makes the store switch
    // to SQLite.
    options.when_lost = db::WhenServerLost::fail_until_back;
    db::setup_database(options);
    ASSERT_EQ(db::DB_TYPE, "mysql");
    // Takes a connection of its own for each row, so each call goes through the pool and its check
    // of the server, and expects MySQL both times.
    const auto insert = [](const std::string& name) {
        auto conn = db::get_connection();
        EXPECT_FALSE(conn.is_sqlite);
        auto cur = conn.cursor();
        cur.execute("INSERT INTO talvane_candidates (name) VALUES (%s)", {name});
        conn.commit();
        cur.close();
        conn.close();
    };
    insert("before");

    store_test::ChannelCapture capture;
    private_server.kill_server();
    // Three failed attempts must produce a single error line, as checked below; the loss is
    // reported when it begins, not once per caller.
    for (int i = 0; i < 3; ++i) {
        try {
            db::get_connection();
            ADD_FAILURE() << "a connection while the server is away";
        } catch (const db::Error& e) {
            // A PoolError would mean that all connections are in use. Here the caller has to learn
            // that the server is away.
            EXPECT_NE(e.type_name(), "PoolError") << e.what();
        }
    }
    EXPECT_EQ(db::DB_TYPE, "mysql");
    EXPECT_FALSE(std::filesystem::exists(fallback));
    const auto errors = capture.texts("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_THAT(errors[0], AllOf(StartsWith("MySQL connection lost ("),
                                 EndsWith("); nothing is stored until it answers again.")));

    ASSERT_TRUE(private_server.resume()) << private_server.error();
    insert("after");
    EXPECT_THAT(capture.texts("warning"),
                ElementsAre("MySQL connection is back; storing in MySQL again."));
    // One row from before the loss and one from after it. Both in the same table show that the
    // server came back with its data and that storing went on there.
    EXPECT_EQ(store_test::count("talvane_candidates"), 2);
    EXPECT_FALSE(std::filesystem::exists(fallback));
    // Released here, because TearDown runs only after the private server, a local variable of this
    // test, has been destroyed.
    db::mysql_pool = nullptr;
}

// The password ------------------------------------------------------------

// Every line the store writes and everything on standard error, with a user
// whose password is distinctive, on the paths where the server refuses, a
// query fails and the connection is lost. The client's messages are shown
// unchanged: no text is replaced, so a user name or an error number that
// happens to equal the password stays readable.
TEST_F(StoreState, ThePasswordAppearsInNoOutput) {
    STORE_REQUIRE_MYSQL_SERVER(server);
    auto database = store_test::create_database(server);
    ASSERT_TRUE(database);
    const std::string user = "pw_" + database->name().substr(6, 20);
    const std::string password = "Qx7-distinctive-Pw";
    ASSERT_FALSE(store_test::admin_query(
        server, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'"));
    ASSERT_FALSE(store_test::admin_query(
        server, "GRANT ALL PRIVILEGES ON `" + database->name() + "`.* TO '" + user + "'@'%'"));
    const auto fallback = _dir.path() / "resumes.db";
    // One capture covers the three phases, so the lists compared at the end hold the lines of the
    // whole test in the order they were written.
    store_test::ChannelCapture capture;
    ::testing::internal::CaptureStderr();

    // Refused: a wrong password of the same distinctive kind.
    store_test::point_store_at({.host = server.host,
                                .port = server.port,
                                .user = user,
                                .password = password + "-wrong",
                                .socket = ""},
                               database->name(), fallback);
    // The wrong password begins with the right one, so searching for the right one later finds a
    // leak of either.
    db::setup_database();
    EXPECT_EQ(db::DB_TYPE, "sqlite");

    // Accepted, then failing queries on a missing table.
    store_test::point_store_at({.host = server.host,
                                .port = server.port,
                                .user = user,
                                .password = password,
                                .socket = ""},
                               database->name(), fallback);
    db::setup_database();
    ASSERT_EQ(db::DB_TYPE, "mysql");
    // With this table gone the server answers 1146, no such table. Each of the three calls must
    // log that failure and return its empty answer, which is zero counts, false or no id, without
    // throwing and without leaving MySQL.
    ASSERT_FALSE(database->query("DROP TABLE talvane_candidate_resumes"));
    EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{0, 0}));
    EXPECT_FALSE(save_to_db::is_duplicate_resume("h1"));
    EXPECT_EQ(
        save_to_db::save_parsed_resume(nlohmann::json{{"name", "Ada"}}, "a.pdf", "/a.pdf", "h1"),
        std::nullopt);

    // Lost: the pooled connection is killed and the password changed, so the
    // pool can neither reuse nor replace it.
    long long id = 0;
    {
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        cur.execute("SELECT CONNECTION_ID()");
        id = std::get<long long>(cur.fetchone().value().at(0));
        cur.close();
        conn.close();
    }
    // Both steps are needed. A changed password does not end sessions already logged in, and a
    // killed session alone would simply be replaced; together they make the replacement fail with
    // 1045.
    ASSERT_FALSE(store_test::admin_query(
        server, "ALTER USER '" + user + "'@'%' IDENTIFIED BY 'changed-later'"));
    ASSERT_FALSE(store_test::admin_query(server, "KILL " + std::to_string(id)));
    // Called for its effect: needing a connection, it meets the loss and switches the store. It
    // then reads from SQLite, so it adds the line about the switch but no second line about
    // failing stats.
    save_to_db::get_db_stats();
    EXPECT_EQ(db::DB_TYPE, "sqlite");

    const std::string err = ::testing::internal::GetCapturedStderr();
    store_test::admin_query(server, "DROP USER '" + user + "'@'%'");
    EXPECT_EQ(err.find(password), std::string::npos) << err;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
    }
    // Each path wrote its line.
    EXPECT_THAT(capture.texts("warning"),
                ElementsAre(HasSubstr("1045 (28000): Access denied for user '" + user + "'@")));
    EXPECT_THAT(capture.texts("error"),
                ElementsAre(StartsWith("Error fetching DB stats: 1146"),
                            StartsWith("Error checking duplicate hash h1: 1146"),
                            StartsWith("Error saving a.pdf: "),
                            AllOf(StartsWith(SWITCH_PREFIX + "1045 (28000): Access denied"),
                                  EndsWith(SWITCH_SUFFIX))));
}

// The issue's own examples: a password equal to the user name, and one equal
// to a digit of the error number, leave the message as the client wrote it.
TEST_F(StoreState, MessagesAreNotGarbledByAPasswordThatOccursInThem) {
    STORE_REQUIRE_MYSQL_SERVER(server);
    // Each of these occurs in the expected message: the user name, a digit of 1045 and the first
    // word of the refusal. If passwords were masked by replacing text, "1" would already spoil the
    // error number. The test assumes that root has none of them as its password.
    for (const std::string password : {"root", "1", "Access"}) {
        SCOPED_TRACE(password);
        store_test::point_store_at({.host = server.host,
                                    .port = server.port,
                                    .user = "root",
                                    .password = password,
                                    .socket = ""},
                                   "talvane", _dir.path() / "resumes.db");
        store_test::ChannelCapture capture;
        db::setup_database();
        EXPECT_EQ(db::DB_TYPE, "sqlite");
        EXPECT_THAT(capture.texts("warning"),
                    ElementsAre(HasSubstr("1045 (28000): Access denied for user 'root'@")));
    }
}

// Waits for locks -------------------------------------------------------------

// A save that waits for another writer's lock is ended by the server's own
// lock-wait limit, not by a time-out of the client's that would take the
// connection with it: the save takes its failure path with the engine's
// answer, the rollback works and the pooled connection serves the next save.
TEST_F(StoreState, LockWaitsEndByTheServersLimitWithTheEnginesAnswer) {
    STORE_USE_FRESH_MYSQL(database, _dir.path() / "resumes.db");
    auto blocker = db::get_connection();
    auto blocker_cur = blocker.cursor();
    // The insert is left uncommitted. A second insert of the same hash cannot be decided until
    // this one commits or rolls back, so it has to wait for the lock.
    blocker_cur.execute("INSERT INTO talvane_candidate_resumes (file_hash) VALUES (%s)",
                        {std::string("held")});

    // The connection the save will be handed next: the client's read and
    // write time-outs lie above the server's default lock-wait limit (50 s),
    // and for this test the server's limit is one second.
    MYSQL* next = db::mysql_pool->take();
    unsigned int read_timeout = 99;
    unsigned int write_timeout = 99;
    mysql_get_optionv(next, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_get_optionv(next, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    EXPECT_GT(read_timeout, 50U);
    EXPECT_GT(write_timeout, 50U);
    // The limit belongs to the session and so travels with this connection. The test depends on
    // the pool handing the same connection to the save; on another one the wait would last for the
    // server's usual limit.
    ASSERT_EQ(mysql_query(next, "SET SESSION innodb_lock_wait_timeout = 1"), 0);
    db::mysql_pool->give_back(next);

    store_test::ChannelCapture capture;
    std::optional<long long> result;
    EXPECT_NO_THROW(result = save_to_db::save_parsed_resume(nlohmann::json{{"name", "Ada"}},
                                                            "ada.pdf", "/ada.pdf", "held"));
    EXPECT_EQ(result, std::nullopt);
    // 1205 is the server's answer when a lock wait runs out. A client time-out would show a lost
    // connection, 2013, instead and leave no usable session for the rollback.
    EXPECT_THAT(capture.texts("error"),
                ElementsAre(StartsWith("Error saving ada.pdf: OperationalError: 1205 ")));
    EXPECT_EQ(db::DB_TYPE, "mysql");

    // Rolling back removes the blocker's row and its lock, so the hash "held" is free and the same
    // save can now succeed.
    blocker.rollback();
    blocker_cur.close();
    blocker.close();
    EXPECT_TRUE(save_to_db::save_parsed_resume(nlohmann::json{{"name", "Ada"}}, "ada.pdf",
                                               "/ada.pdf", "held")
                    .has_value());
    // One candidate and one resume: the failed save left nothing half written behind, and the
    // blocker's row is gone as well.
    EXPECT_EQ(save_to_db::get_db_stats(), (save_to_db::DbStats{1, 1}));
}

}  // namespace

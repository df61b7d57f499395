// Test helpers for the candidate store: unique temporary folders, pointing the
// store at a fresh SQLite file or at a fresh database on the MySQL test server,
// capturing the lines of the store's log channels, and a private throwaway
// MariaDB server that a test may stop while the store is running.
//
// The MySQL test server comes from RESUME_TEST_MYSQL_HOST / _PORT / _USER /
// _PASSWORD / _SOCKET. Without it the MySQL tests are skipped, unless
// RESUME_TEST_MYSQL_REQUIRED=1, which makes them fail.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "db.h"

namespace store_test {

// A folder of its own under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "store");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const noexcept { return _path; }

private:
    std::filesystem::path _path;
};

// Points the store at the SQLite file `file`: SQLITE_PATH, DB_TYPE "sqlite",
// no pool, and the tables created.
void use_sqlite(const std::filesystem::path& file);

// How to reach a MySQL server as an administrator.
struct MysqlServer {
    std::string host = "127.0.0.1";
    int port = 3306;
    std::string user = "root";
    std::string password;
    std::string socket;
};

// The test server from the environment, if one is configured.
std::optional<MysqlServer> test_server();
// True when RESUME_TEST_MYSQL_REQUIRED=1.
bool mysql_required();
// Runs one statement on `server` (optionally in `database`) as administrator.
// Returns the error text, or nothing on success.
std::optional<std::string> admin_query(const MysqlServer& server, const std::string& sql,
                                       const std::string& database = "");

// A database with a unique name on a server, dropped when the object goes.
// Dropping the object also lets go of the store's pool (mysql_pool = nothing).
class MysqlDatabase {
public:
    MysqlDatabase(MysqlServer server, std::string name);
    MysqlDatabase(const MysqlDatabase&) = delete;
    MysqlDatabase& operator=(const MysqlDatabase&) = delete;
    ~MysqlDatabase();
    const std::string& name() const noexcept { return _name; }
    const MysqlServer& server() const noexcept { return _server; }
    // Runs one statement in this database as administrator (nothing on success).
    std::optional<std::string> query(const std::string& sql) const;

private:
    MysqlServer _server;
    std::string _name;
};

// Creates a uniquely named database on `server`; nothing and a test failure
// when that is refused.
std::unique_ptr<MysqlDatabase> create_database(const MysqlServer& server);

// Sets DB_HOST, DB_PORT, DB_USER and DB_PASSWORD from `server`, DB_NAME to
// `database`, SQLITE_PATH to `sqlite_fallback`, DB_TYPE "sqlite" and no pool
// (the state after the settings are read).
void point_store_at(const MysqlServer& server, const std::string& database,
                    const std::filesystem::path& sqlite_fallback);
// The same for a test database and its server.
void point_store_at(const MysqlDatabase& database, const std::filesystem::path& sqlite_fallback);

// A fresh database on the test server with the store set up on it
// (setup_database(), DB_TYPE "mysql"). Nothing when no server is configured.
// Use through STORE_USE_FRESH_MYSQL.
std::unique_ptr<MysqlDatabase> use_fresh_mysql(const std::filesystem::path& sqlite_fallback);

// All rows of one statement, run through the store's own adapters with
// `params` bound (an empty list included).
std::vector<db::Row> query(const std::string& sql, const db::Params& params = {});
// Runs one statement through the adapters and commits.
void run(const std::string& sql, const db::Params& params = {});
// The number of rows in `table`.
long long count(const std::string& table);

// Lines written to the store's channels, kept while the capture lives.
struct LogLine {
    std::string channel;
    std::string level;  // "info", "warning", "error", ...
    std::string text;
};

class ChannelCapture {
public:
    explicit ChannelCapture(std::vector<std::string> channels = {"db", "save_to_db"});
    ChannelCapture(const ChannelCapture&) = delete;
    ChannelCapture& operator=(const ChannelCapture&) = delete;
    ~ChannelCapture();

    std::vector<LogLine> lines() const;
    // Lines of one level ("warning", "error", "info"), texts only.
    std::vector<std::string> texts(const std::string& level) const;
    void clear();

private:
    class Sink;
    std::vector<std::string> _channels;
    std::shared_ptr<Sink> _sink;
};

// A private MariaDB server started by scripts/mariadb-test-server, for a test
// that stops the server while the store uses it. stop() is safe to call twice.
class PrivateMariadb {
public:
    explicit PrivateMariadb(std::filesystem::path dir);
    PrivateMariadb(const PrivateMariadb&) = delete;
    PrivateMariadb& operator=(const PrivateMariadb&) = delete;
    ~PrivateMariadb();
    // False (with the reason in error()) when the server could not start.
    bool start();
    // Ends the server with SIGKILL, by its pid, and waits until it is gone.
    void kill_server();
    // Starts the same server again on its data and port (after kill_server).
    bool resume();
    // Stops the running server with SIGSTOP, by its pid, and waits until it
    // is stopped: its connections stay open and say nothing. carry_on()
    // lets it go on with SIGCONT; stop() and the destructor do so first.
    void pause();
    void carry_on();
    void stop();
    const std::string& error() const noexcept { return _error; }
    MysqlServer server() const;

private:
    std::filesystem::path _dir;
    int _port = 0;
    std::string _socket;
    int _pid = 0;
    bool _running = false;
    bool _paused = false;
    std::string _error;
};

// Polls `condition` every 10 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

enum class Engine { sqlite, mysql };

std::string engine_name(const ::testing::TestParamInfo<Engine>& info);
void PrintTo(Engine engine, std::ostream* out);

// A fixture that runs each test once per engine: on a fresh SQLite file, and
// on a fresh database of the MySQL test server with the store set up on it
// (skipped when no server is configured, failed when one is required).
// Instantiate with ::testing::Values(Engine::sqlite, Engine::mysql) and
// engine_name.
class EngineTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override;
    void TearDown() override;
    bool sqlite() const { return GetParam() == Engine::sqlite; }

    TempDir dir{"engine"};
    std::unique_ptr<MysqlDatabase> database;
};

}  // namespace store_test

// Skips the test when no MySQL test server is configured (fails instead when
// it is required), otherwise binds `var` to a fresh database with the store set
// up on it.
#define STORE_USE_FRESH_MYSQL(var, sqlite_fallback)                                          \
    auto var = ::store_test::use_fresh_mysql(sqlite_fallback);                               \
    if (!var) {                                                                              \
        if (::store_test::mysql_required() || ::testing::Test::HasFailure()) {               \
            FAIL() << "the MySQL test server is required but not usable";                    \
        }                                                                                    \
        GTEST_SKIP() << "no MySQL test server configured (RESUME_TEST_MYSQL_PORT is unset)"; \
    }

// Gives the configured test server to `var`, or skips / fails as above.
#define STORE_REQUIRE_MYSQL_SERVER(var)                                                      \
    auto var##_found = ::store_test::test_server();                                          \
    if (!var##_found) {                                                                      \
        if (::store_test::mysql_required()) {                                                \
            FAIL() << "the MySQL test server is required but not configured";                \
        }                                                                                    \
        GTEST_SKIP() << "no MySQL test server configured (RESUME_TEST_MYSQL_PORT is unset)"; \
    }                                                                                        \
    const ::store_test::MysqlServer var = *var##_found

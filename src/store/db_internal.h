// Private parts of the db module shared by its source files: the native
// connection and cursor behind the adapters, the MySQL connection pool and the
// translation of engine failures into db::Error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <mysql.h>
#include <sqlite3.h>

#include "db.h"
#include "db_mysql_client.h"

namespace db {

// The engine handle one connection adapter owns. A cursor shares it, so a
// cursor whose connection was closed sees null handles instead of freed ones.
struct Session {
    sqlite3* sqlite = nullptr;
    MYSQL* mysql = nullptr;
    // SQLite statements prepared on this connection, kept by their text for
    // the connection's life: a statement run again (a save's row of each
    // kind, many times over) is not compiled again, nor its triggers.
    std::unordered_map<std::string, sqlite3_stmt*> prepared;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { forget_prepared(); }
    void forget_prepared() noexcept {
        for (auto& [text, stmt] : prepared) {
            sqlite3_finalize(stmt);
        }
        prepared.clear();
    }
};

class SqliteKeeper;

struct NativeConnection {
    std::shared_ptr<Session> session;
    // The pool a MySQL connection goes back to when it is closed.
    std::shared_ptr<ConnectionPool> pool;
    // The keeper a SQLite connection goes back to when it is closed.
    std::shared_ptr<SqliteKeeper> kept;
};

// Open SQLite connections kept between calls, with the statements prepared
// on them: one keeper for the statistics, whose counts then read through a
// warm page cache and a memory map of the file, and one for the saves, so
// that a save neither opens the file nor reads its schema (the search's
// triggers and view) nor compiles its statements again. Nothing read
// is kept beyond a transaction: every statement sees the file as it then
// stands, also after another program's save, and a change of the schema by
// another program makes the engine prepare a kept statement again.
// Connections are kept for one file (path and inode) and one process; a
// change of SQLITE_PATH, or a file replaced or removed under the same path,
// lets the old ones go. A connection comes back with its transaction rolled
// back. Safe to use from any thread; each caller has a connection of its own.
class SqliteKeeper {
public:
    // `busy_timeout_ms` for the connections it opens; `pragmas` run on each
    // once opened (their failure is ignored); without `triggers` no trigger
    // fires for the connection's writes.
    SqliteKeeper(int busy_timeout_ms, std::string pragmas, bool triggers = true);
    SqliteKeeper(const SqliteKeeper&) = delete;
    SqliteKeeper& operator=(const SqliteKeeper&) = delete;
    ~SqliteKeeper();

    using Prepared = std::unordered_map<std::string, sqlite3_stmt*>;
    // A connection to `path`, kept or new, and the statements kept with it.
    // Throws db::Error.
    sqlite3* take(const std::string& path, Prepared& prepared);
    void give_back(sqlite3* conn, Prepared&& prepared) noexcept;

    // What a caller read of the file's schema on a connection it has taken,
    // and at which schema version (the header's cookie, which every change
    // of the schema moves on); kept with the connection, so that the next
    // caller reads it again only once the schema has changed. Version -1
    // stands for nothing read yet.
    struct SchemaFacts {
        long long version = -1;
        bool only_search_triggers = false;
        bool search_present = false;
    };
    SchemaFacts facts(sqlite3* conn);
    void remember(sqlite3* conn, const SchemaFacts& facts) noexcept;

private:
    struct Kept {
        sqlite3* conn;
        std::string path;
        unsigned long long device;
        unsigned long long inode;
        Prepared prepared;
        SchemaFacts facts;
    };
    static void _close(Kept& kept) noexcept;

    int _busy_timeout_ms;
    std::string _pragmas;
    bool _triggers;
    long _pid;
    std::mutex _lock;
    std::vector<Kept> _idle;
    std::vector<Kept> _out;
};

// Every result is read whole while the statement executes, so nothing is
// left pending on the engine when execute returns.
struct NativeCursor {
    std::shared_ptr<Session> session;
    std::vector<Row> rows;
    std::size_t next = 0;
    long long lastrowid = 0;
    bool closed = false;
};

// Where and how the pool connects.
struct MysqlSettings {
    std::string host;
    std::string user;
    std::string password;
    std::string database;
    int port = 3306;
    // The port as the settings wrote it, when they did; names it in messages.
    std::string port_text;
    unsigned int connect_timeout_s = 5;
    // Well above InnoDB's default lock-wait limit (50 s), so a statement that
    // waits for another writer's lock ends with the server's own answer, yet a
    // server that stops answering without closing the connection does not
    // hold the caller for ever. 0: no limit.
    unsigned int read_timeout_s = 120;
    unsigned int write_timeout_s = 120;
    // How long the ping of an idle connection waits for its answer before
    // take() hands it out. A server that works answers a ping at once, and
    // a ping waits for no lock: one that stays silent this long is taken for
    // a server that has stopped answering (paused, or cut off by the
    // network), and so are the other idle connections to it.
    unsigned int ping_timeout_s = 5;
    // How long take() waits for a connection to come back when all are out.
    std::chrono::milliseconds take_wait{std::chrono::seconds(30)};
};

// A fixed-size pool of MySQL connections. A connection is opened when first
// needed, and checked with a ping before it is handed out again; one that no
// longer answers is replaced by a fresh one, and when that fails too, take()
// fails. A ping waits MysqlSettings::ping_timeout_s at most; one left
// unanswered that long drops every idle connection, so a silent server costs
// a take one ping and one connect time-out, not a read time-out per idle
// connection. When all connections are out, take() waits for one to be given
// back, at most MysqlSettings::take_wait. Connections given back have their
// open transaction rolled back. Opening and pinging happen outside the
// pool's lock, so a slow server holds only the thread that asked.
class ConnectionPool {
public:
    ConnectionPool(std::string name, std::size_t size, MysqlSettings settings);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    ~ConnectionPool();

    // An open connection, or db::Error: "PoolError" when none came back
    // within the wait, the engine's error when the server cannot be reached.
    MYSQL* take();
    void give_back(MYSQL* conn) noexcept;
    // A connection of the pool's settings that is not counted in it: the
    // caller closes it. For work beside the pool's own (the search's build).
    MYSQL* open_outside() const { return _open(); }

    const std::string& name() const noexcept { return _name; }
    std::size_t size() const noexcept { return _size; }
    // How many times take() was called, successful or not.
    std::size_t attempts() const noexcept { return _attempts.load(); }

private:
    enum class Ping { answered, failed, silent };
    MYSQL* _open() const;
    Ping _ping(MYSQL* conn) const;

    std::string _name;
    std::size_t _size;
    MysqlSettings _settings;
    std::mutex _lock;
    std::condition_variable _returned;
    std::vector<MYSQL*> _idle;
    // Connections handed out or being opened for a caller.
    std::size_t _out = 0;
    std::atomic<std::size_t> _attempts{0};
};

Error mysql_error_of(MYSQL* conn);
Error mysql_stmt_error_of(MYSQL_STMT* stmt);
Error sqlite_error_of(sqlite3* conn, int rc);
// Error type name for a MySQL / SQLite error number.
std::string mysql_error_type(unsigned int code);
std::string sqlite_error_type(int code);

// How long a SQLite operation waits for another writer of the file.
constexpr int SQLITE_BUSY_TIMEOUT_MS = 5000;
// How long the statistics wait when the file is locked against readers
// (rare with write-ahead logging): they run on behalf of the window.
constexpr int SQLITE_STATS_BUSY_TIMEOUT_MS = 100;

// The candidate search beside the eight tables (candidates_schema.cpp):
// created when missing, and then built from the stored rows. Both throw
// db::Error.
void init_sqlite_search(sqlite3* conn);
// `open` gives further connections to the same database for the build of an
// older store's search, which cuts its rows on several at once; without it
// the build uses `mysql` alone.
void init_mysql_search(MYSQL* mysql, const std::function<MYSQL*()>& open = {});
// init_mysql_tables() whose search build may open further connections.
void init_mysql_tables(NativeConnection& conn, const std::function<MYSQL*()>& open);

// An open SQLite connection to `path` with the busy time-out set.
sqlite3* open_sqlite(const std::string& path, int busy_timeout_ms = SQLITE_BUSY_TIMEOUT_MS);

}  // namespace db

/*
 * Points the store's global settings in db at a temporary SQLite file or at a MariaDB database,
 * runs a benchmark body there, and removes what was made unless a kept database was named. The
 * body gets no handle: it reaches its store through the same db globals, so two runners can't
 * overlap in one process. While it runs, the body may call drop_candidate_search to strip the
 * search and its indexes, then rebuild_store to set the store up again. Both read db::DB_TYPE to
 * choose the engine, so they rely on the runner having set it.
 */
#include "store_bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <mysql.h>

#include "db.h"

namespace store_bench {

namespace {

// A variable that is set but empty counts as unset, so an empty RESUME_TEST_MYSQL_USER still gives
// "root".
std::string _env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Runs one administrative statement outside the store; false on failure.
bool _admin(const std::string& sql) {
    MYSQL* conn = mysql_init(nullptr);
    // Without this the client library takes the host name "localhost" as a Unix socket and ignores
    // the port.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
    // Connects with no database selected, because the one to be created doesn't exist yet. The &&
    // keeps the query from running on a failed connection.
    const bool ok = mysql_real_connect(
                        conn, db::DB_HOST.c_str(), db::DB_USER.c_str(), db::DB_PASSWORD.c_str(),
                        nullptr, static_cast<unsigned int>(db::DB_PORT), nullptr, 0) != nullptr &&
                    mysql_query(conn, sql.c_str()) == 0;
    if (!ok) {
        // The message belongs to the handle, so it is read before mysql_close.
        std::fprintf(stderr, "MariaDB: %s\n", mysql_error(conn));
    }
    mysql_close(conn);
    return ok;
}

// The process id keeps benchmarks running side by side apart: process 4242 with prefix "bench"
// gets "bench_4242".
std::string _unique(const std::string& prefix) {
    return prefix + "_" + std::to_string(getpid());
}

}  // namespace

bool on_sqlite(const std::string& prefix, const std::function<bool()>& body) {
    const auto dir = std::filesystem::temp_directory_path() / _unique(prefix);
    std::filesystem::create_directories(dir);
    // Type and path are set before the tables are made, since init_sqlite_tables takes no
    // arguments and works from these globals.
    db::DB_TYPE = "sqlite";
    db::SQLITE_PATH = (dir / "resumes.db").string();
    db::init_sqlite_tables();
    std::printf("SQLite   file %s\n", db::SQLITE_PATH.c_str());
    const bool ok = body();
    // Removes the whole directory, so SQLite's side files next to resumes.db go as well.
    std::filesystem::remove_all(dir);
    return ok;
}

bool on_mariadb(const std::string& prefix, const std::function<bool()>& body,
                const std::string& kept) {
    const std::string port = _env("RESUME_TEST_MYSQL_PORT");
    if (port.empty()) {
        std::printf("MariaDB  skipped: RESUME_TEST_MYSQL_PORT is not set\n");
        // A skipped run counts as success, so a machine without a server doesn't turn the
        // benchmark's exit code into a failure.
        return true;
    }
    db::DB_HOST = _env("RESUME_TEST_MYSQL_HOST", "127.0.0.1");
    db::DB_USER = _env("RESUME_TEST_MYSQL_USER", "root");
    db::DB_PASSWORD = _env("RESUME_TEST_MYSQL_PASSWORD");
    db::DB_PORT = db::parse_port(port);
    db::DB_NAME = kept.empty() ? _unique(prefix) : kept;
    // A throw-away name uses plain CREATE DATABASE, which fails if the name exists. The run thus
    // can't take over, and later drop, a database it didn't make.
    if (!_admin(std::string("CREATE DATABASE ") + (kept.empty() ? "" : "IF NOT EXISTS ") + "`" +
                db::DB_NAME + "`")) {
        return false;
    }
    db::setup_database();
    bool ok = false;
    // The outcome of the set-up is read from DB_TYPE: the body runs only if it is "mysql"
    // afterwards.
    if (db::DB_TYPE != "mysql") {
        std::fprintf(stderr, "MariaDB: the store did not set up on %s\n",
                     db::get_db_info().c_str());
    } else {
        std::printf("MariaDB  %s\n", db::get_db_info().c_str());
        ok = body();
    }
    db::mysql_pool = nullptr;
    // Reached after a failed set-up too, since the database was created by then.
    if (kept.empty()) {
        _admin("DROP DATABASE IF EXISTS `" + db::DB_NAME + "`");
    }
    return ok;
}

}  // namespace store_bench

namespace store_bench {

namespace {

void _run_all(const std::vector<std::string>& statements) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    for (const std::string& sql : statements) {
        cur.execute(sql);
    }
    conn.commit();
    cur.close();
    conn.close();
}

}  // namespace

void drop_candidate_search() {
    std::vector<std::string> statements;
    const bool sqlite = db::DB_TYPE != "mysql";
    if (sqlite) {
        // The search's triggers and its table, whatever their number.
        auto conn = db::get_connection();
        auto cur = conn.cursor();
        // An underscore is a wildcard in LIKE, hence the escapes. The sort key is 0 for triggers
        // and 1 for tables, so triggers are dropped first.
        cur.execute(
            "SELECT type, name FROM sqlite_master WHERE name LIKE 'talvane\\_search\\_%' "
            "ESCAPE '\\' AND type IN ('trigger', 'table') ORDER BY type = 'table'");
        for (const db::Row& row : cur.fetchall()) {
            statements.push_back(std::string(std::get<std::string>(row.at(0)) == "trigger"
                                                 ? "DROP TRIGGER IF EXISTS "
                                                 : "DROP TABLE IF EXISTS ") +
                                 std::get<std::string>(row.at(1)));
        }
        // The names are copied and this connection is closed before _run_all opens its own, so no
        // open read stands in the way of the drops.
        cur.close();
        conn.close();
    } else {
        // Trigger names are built here, not looked up: six tables by three kinds give 18 names,
        // such as talvane_skills_search_insert.
        for (const char* table :
             {"talvane_candidates", "talvane_candidate_experiences", "talvane_candidate_educations",
              "talvane_candidate_projects", "talvane_candidate_certifications", "talvane_skills"}) {
            for (const char* kind : {"insert", "delete", "update"}) {
                statements.push_back(std::string("DROP TRIGGER IF EXISTS ") + table + "_search_" +
                                     kind);
            }
        }
        statements.emplace_back("DROP TABLE IF EXISTS talvane_search_words");
        statements.emplace_back("DROP PROCEDURE IF EXISTS talvane_search_add");
    }
    // Each pair is an index and its table. MariaDB's DROP INDEX needs the table after ON, while
    // SQLite's takes the index name alone.
    const char* indexes[][2] = {
        {"talvane_candidates_created", "talvane_candidates"},
        {"talvane_candidate_resumes_candidate", "talvane_candidate_resumes"},
        {"talvane_candidate_experiences_candidate", "talvane_candidate_experiences"},
        {"talvane_candidate_educations_candidate", "talvane_candidate_educations"},
        {"talvane_candidate_projects_candidate", "talvane_candidate_projects"},
        {"talvane_candidate_certifications_candidate", "talvane_candidate_certifications"},
        {"talvane_candidate_skills_skill", "talvane_candidate_skills"},
    };
    for (const auto& index : indexes) {
        statements.push_back(sqlite ? std::string("DROP INDEX IF EXISTS ") + index[0]
                                    : std::string("DROP INDEX IF EXISTS ") + index[0] + " ON " +
                                          index[1]);
    }
    _run_all(statements);
}

void rebuild_store() {
    if (db::DB_TYPE == "mysql") {
        db::mysql_pool = nullptr;
        db::setup_database();
    } else {
        db::init_sqlite_tables();
    }
}

}  // namespace store_bench

// The candidate schema in its two forms, SQLite and MySQL: the same eight
// tables with the same columns in the same order.
#include <array>

#include "db_internal.h"

namespace db {

namespace {

// Creates the candidate tables where they are missing and then sets up the search over them, once
// for each engine. The SQLite path opens and closes a connection of its own, while the MySQL path
// works on the caller's and leaves it open. In both, the tables are committed before the search is
// set up, because the search is built from their rows. A failure to create tables is thrown to the
// caller; a failure of the search is only logged, so storing still works.
constexpr const char* SQLITE_TABLES_SCRIPT = R"sql(
CREATE TABLE IF NOT EXISTS talvane_candidates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT,
    email TEXT UNIQUE,
    phone TEXT,
    current_location TEXT,
    total_experience_years REAL,
    linkedin_url TEXT,
    github_url TEXT,
    portfolio_url TEXT,
    profile_summary TEXT,
    notice_period TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS talvane_candidate_resumes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    candidate_id INTEGER,
    file_name TEXT,
    file_url TEXT,
    file_hash TEXT UNIQUE,
    status TEXT DEFAULT 'processed',
    parsed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (candidate_id) REFERENCES talvane_candidates(id)
);
CREATE TABLE IF NOT EXISTS talvane_candidate_experiences (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    candidate_id INTEGER,
    job_title TEXT,
    company_name TEXT,
    employment_type TEXT,
    start_date DATE,
    end_date DATE,
    currently_working BOOLEAN,
    description TEXT,
    FOREIGN KEY (candidate_id) REFERENCES talvane_candidates(id)
);
CREATE TABLE IF NOT EXISTS talvane_candidate_educations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    candidate_id INTEGER,
    degree TEXT,
    field_of_study TEXT,
    college_name TEXT,
    start_year INTEGER,
    end_year INTEGER,
    grade TEXT,
    FOREIGN KEY (candidate_id) REFERENCES talvane_candidates(id)
);
CREATE TABLE IF NOT EXISTS talvane_candidate_projects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    candidate_id INTEGER,
    project_name TEXT,
    description TEXT,
    tech_stack TEXT,
    project_url TEXT,
    FOREIGN KEY (candidate_id) REFERENCES talvane_candidates(id)
);
CREATE TABLE IF NOT EXISTS talvane_candidate_certifications (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    candidate_id INTEGER,
    certificate_name TEXT,
    issuing_organization TEXT,
    issue_date DATE,
    expiry_date DATE,
    credential_url TEXT,
    FOREIGN KEY (candidate_id) REFERENCES talvane_candidates(id)
);
CREATE TABLE IF NOT EXISTS talvane_skills (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS talvane_candidate_skills (
    candidate_id INTEGER,
    skill_id INTEGER,
    PRIMARY KEY (candidate_id, skill_id),
    FOREIGN KEY (candidate_id) REFERENCES talvane_candidates(id),
    FOREIGN KEY (skill_id) REFERENCES talvane_skills(id)
);
)sql";

// One statement per entry, since each is sent by a query call of its own. The array's size is
// fixed at 8: a further table needs the number raised, and a number too high would leave null
// entries. An existing table is skipped, not altered, so a column added here does not reach a
// database that already has the table. The types are narrower than SQLite's: DECIMAL(4,1) stores
// 3.14 years as 3.1 and holds 999.9 at most, where REAL keeps 3.14. No foreign keys are declared
// here, unlike in the SQLite script.
constexpr std::array<const char*, 8> MYSQL_TABLE_STATEMENTS = {
    R"sql(CREATE TABLE IF NOT EXISTS talvane_candidates (
    id INT AUTO_INCREMENT PRIMARY KEY,
    name VARCHAR(255),
    email VARCHAR(255) UNIQUE,
    phone VARCHAR(50),
    current_location VARCHAR(255),
    total_experience_years DECIMAL(4,1),
    linkedin_url VARCHAR(255),
    github_url VARCHAR(255),
    portfolio_url VARCHAR(255),
    profile_summary TEXT,
    notice_period VARCHAR(100),
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
    R"sql(CREATE TABLE IF NOT EXISTS talvane_candidate_resumes (
    id INT AUTO_INCREMENT PRIMARY KEY,
    candidate_id INT,
    file_name VARCHAR(255),
    file_url VARCHAR(500),
    file_hash VARCHAR(64) UNIQUE,
    status VARCHAR(50) DEFAULT 'processed',
    parsed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
    R"sql(CREATE TABLE IF NOT EXISTS talvane_candidate_experiences (
    id INT AUTO_INCREMENT PRIMARY KEY,
    candidate_id INT,
    job_title VARCHAR(255),
    company_name VARCHAR(255),
    employment_type VARCHAR(100),
    start_date DATE,
    end_date DATE,
    currently_working BOOLEAN DEFAULT FALSE,
    description TEXT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
    R"sql(CREATE TABLE IF NOT EXISTS talvane_candidate_educations (
    id INT AUTO_INCREMENT PRIMARY KEY,
    candidate_id INT,
    degree VARCHAR(255),
    field_of_study VARCHAR(255),
    college_name VARCHAR(255),
    start_year INT,
    end_year INT,
    grade VARCHAR(50)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
    R"sql(CREATE TABLE IF NOT EXISTS talvane_candidate_projects (
    id INT AUTO_INCREMENT PRIMARY KEY,
    candidate_id INT,
    project_name VARCHAR(255),
    description TEXT,
    tech_stack TEXT,
    project_url VARCHAR(255)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
    R"sql(CREATE TABLE IF NOT EXISTS talvane_candidate_certifications (
    id INT AUTO_INCREMENT PRIMARY KEY,
    candidate_id INT,
    certificate_name VARCHAR(255),
    issuing_organization VARCHAR(255),
    issue_date DATE,
    expiry_date DATE,
    credential_url VARCHAR(255)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
    R"sql(CREATE TABLE IF NOT EXISTS talvane_skills (
    id INT AUTO_INCREMENT PRIMARY KEY,
    name VARCHAR(255) UNIQUE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
    R"sql(CREATE TABLE IF NOT EXISTS talvane_candidate_skills (
    candidate_id INT,
    skill_id INT,
    PRIMARY KEY (candidate_id, skill_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
};

}  // namespace

// Can be run at every start, as existing tables are left as they are. Each way out after the open
// closes the connection, so a new early exit must do so too.
void init_sqlite_tables() {
    sqlite3* conn = open_sqlite(SQLITE_PATH);
    // Write-ahead logging, kept by the file: readers (the window's statistics)
    // never wait for a writer (a save, another program), nor a writer for them.
    int rc = sqlite3_exec(conn, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // SQLite reports success even when a database cannot change its journal mode, and answers with
    // the mode it kept. That answer is not read here, so such a database keeps its old mode and
    // still gets its tables.
    if (rc == SQLITE_OK) {
        // Runs the script's statements in turn and stops at the first error. The script opens no
        // transaction, so each table is committed by itself: if the third fails, the first two
        // stay and the next run skips them.
        rc = sqlite3_exec(conn, SQLITE_TABLES_SCRIPT, nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        // Taken while the connection is still open, since the engine's message belongs to it and
        // is gone after the close.
        Error error = sqlite_error_of(conn, rc);
        sqlite3_close_v2(conn);
        throw error;
    }
    // Zero means a transaction is open. The check is needed because COMMIT without one is itself
    // an error in SQLite, and would turn a successful set-up into a failure.
    if (sqlite3_get_autocommit(conn) == 0) {
        const int commit_rc = sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
        if (commit_rc != SQLITE_OK) {
            Error error = sqlite_error_of(conn, commit_rc);
            sqlite3_close_v2(conn);
            throw error;
        }
    }
    // Tables of an older or foreign layout (a column the search reads is
    // missing) still store what they can; only the list cannot be searched,
    // and says why.
    try {
        init_sqlite_search(conn);
    } catch (const std::exception& e) {
        channel("db")->error("The candidate search could not be set up: {}", e.what());
    }
    // Closing rolls back a transaction still open, so a search set-up that failed halfway needs no
    // rollback of its own here, unlike on MySQL, where the connection lives on.
    sqlite3_close_v2(conn);
    channel("db")->info("Initialized SQLite database at: {}", SQLITE_PATH);
}

// Passes an empty function, so the search's build has no way to open further connections and stays
// on this one.
void init_mysql_tables(NativeConnection& conn) {
    init_mysql_tables(conn, {});
}

// `open` is only handed on to the search's build; the tables themselves are made on `conn`, which
// stays the caller's to close.
void init_mysql_tables(NativeConnection& conn, const std::function<MYSQL*()>& open) {
    // A missing session and a session whose handle was cleared by closing both end as null here,
    // and so give the same error.
    MYSQL* mysql = conn.session ? conn.session->mysql : nullptr;
    if (mysql == nullptr) {
        throw Error("ProgrammingError", "Cannot operate on a closed connection.");
    }
    // MySQL commits each CREATE TABLE on its own. If the fourth fails, the first three remain, and
    // a later run passes over them and carries on from the fourth.
    for (const char* statement : MYSQL_TABLE_STATEMENTS) {
        if (mysql_client().query(mysql, statement) != 0) {
            throw mysql_error_of(mysql);
        }
    }
    // The pool's connections have autocommit off, so this ends whatever transaction is open. The
    // rollback after a failed search set-up can then undo nothing but the search's own work.
    if (mysql_client().commit(mysql) != 0) {
        throw mysql_error_of(mysql);
    }
    // A server that refuses the search's triggers (an account without the
    // right to make them) still stores candidates; only the list cannot be
    // searched, and says why.
    try {
        init_mysql_search(mysql, open);
    } catch (const std::exception& e) {
        // The caller goes on using this connection, so row changes the failed build left
        // uncommitted must not slip into its next commit. Tables or triggers already created stay,
        // as MySQL cannot roll those back.
        mysql_client().rollback(mysql);
        channel("db")->error("The candidate search could not be set up on MySQL: {}", e.what());
    }
    // Speaks of the tables alone: it is logged also when the search could not be set up, after
    // that error.
    channel("db")->info("Initialized MySQL tables successfully.");
}

}  // namespace db

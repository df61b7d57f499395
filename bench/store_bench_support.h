// Set-up shared by the store benchmarks: a throw-away SQLite file, and a
// throw-away database on the MariaDB server named by RESUME_TEST_MYSQL_HOST /
// _PORT / _USER / _PASSWORD, each pointed to by the store's settings while a
// benchmark body runs.
#pragma once

#include <functional>
#include <string>

namespace store_bench {

// Runs `body` on a fresh SQLite file; the result is the body's.
bool on_sqlite(const std::string& prefix, const std::function<bool()>& body);

// Runs `body` on a fresh MariaDB database that is dropped afterwards. Without
// RESUME_TEST_MYSQL_PORT it prints a skip line and returns true. With a
// `kept` name the body runs on that database instead, made when missing and
// kept afterwards, so that a large store is written once for many runs.
bool on_mariadb(const std::string& prefix, const std::function<bool()>& body,
                const std::string& kept = "");

// Takes the store the body runs on back to the eight tables alone, without
// the candidate search and its indexes, as an older version left it.
void drop_candidate_search();
// Sets the store up again on the same file or database, as a program's
// start does (and so builds the search for the stored rows).
void rebuild_store();

}  // namespace store_bench

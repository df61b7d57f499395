// Median time of one get_db_stats() call on a store of 100,000 and of
// 1,000,000 candidates (three resumes each), on SQLite and on MariaDB, beside
// the same two plain SELECT COUNT(*) in the engine's own command-line client
// (sqlite3, mariadb; the time each reports for its statements) and the way
// the store counted before (a fresh connection, two statements). Also the
// duplicate test by file hash.
//
//   store_db_bench [candidates...]        (default: 100000 1000000)
//
// The MariaDB part uses RESUME_TEST_MYSQL_HOST / _PORT / _USER / _PASSWORD and
// a database of its own that it creates and drops.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "save_to_db.h"
#include "store_bench_support.h"

namespace {

constexpr std::size_t ROWS_PER_INSERT = 1000;

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Candidates first, then resumes spread over them, in multi-row INSERTs of
// one transaction, through the store's own adapters.
void load_rows(long long candidates, long long resumes) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    auto insert = [&](const std::string& head, const std::string& group, long long total,
                      const std::function<void(long long, db::Params&)>& values) {
        for (long long first = 0; first < total; first += static_cast<long long>(ROWS_PER_INSERT)) {
            const long long last = std::min(total, first + static_cast<long long>(ROWS_PER_INSERT));
            std::string sql = head;
            db::Params params;
            for (long long i = first; i < last; ++i) {
                sql += (i == first ? " " : ", ") + group;
                values(i, params);
            }
            cur.execute(sql, params);
        }
    };
    insert("INSERT INTO talvane_candidates (name, email) VALUES", "(%s, %s)", candidates,
           [](long long i, db::Params& p) {
               p.emplace_back("Candidate " + std::to_string(i));
               p.emplace_back("candidate" + std::to_string(i) + "@example.com");
           });
    insert("INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_hash) VALUES",
           "(%s, %s, %s)", resumes, [candidates](long long i, db::Params& p) {
               p.emplace_back(i % candidates + 1);
               p.emplace_back("resume" + std::to_string(i) + ".pdf");
               p.emplace_back("hash" + std::to_string(i));
           });
    conn.commit();
    cur.close();
    conn.close();
}

struct Figures {
    double median_ms = 0;
    double p90_ms = 0;
    double min_ms = 0;
    std::size_t calls = 0;
};

// Calls `op` a few times to warm up, then until 200 calls or 3 s have passed.
Figures measure(const std::function<void()>& op) {
    for (int i = 0; i < 3; ++i) {
        op();
    }
    std::vector<double> times;
    const auto begin = Clock::now();
    while (times.size() < 200 && (times.size() < 20 || elapsed_ms(begin) < 3000.0)) {
        const auto start = Clock::now();
        op();
        times.push_back(elapsed_ms(start));
    }
    std::sort(times.begin(), times.end());
    Figures f;
    f.calls = times.size();
    f.median_ms = times[times.size() / 2];
    f.p90_ms = times[times.size() * 9 / 10];
    f.min_ms = times.front();
    return f;
}

void report(const char* engine, const char* what, const Figures& f) {
    std::printf("%-8s %-34s median %8.3f ms   p90 %8.3f ms   min %8.3f ms   (%zu calls)\n", engine,
                what, f.median_ms, f.p90_ms, f.min_ms, f.calls);
}

// Wall time of a shell command in milliseconds, or nothing when it fails.
std::optional<double> timed(const std::string& command) {
    const auto start = Clock::now();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        return std::nullopt;
    }
    return elapsed_ms(start);
}

// The engine's own client reading `repeats` copies of `statements` from a
// script, a new process each time.
std::string client_command(bool sqlite, const std::string& statements, int repeats) {
    std::string script;
    for (int i = 0; i < repeats; ++i) {
        script += statements;
    }
    const std::string feed = "printf '%b' '" + script + "' | ";
    if (sqlite) {
        return feed + "sqlite3 '" + db::SQLITE_PATH + "'";
    }
    std::string command = feed + "mariadb --no-defaults -h " + db::DB_HOST + " -P " +
                          std::to_string(db::DB_PORT) + " -u " + db::DB_USER + " " + db::DB_NAME;
    if (!db::DB_PASSWORD.empty()) {
        command = "MYSQL_PWD='" + db::DB_PASSWORD + "' " + command;
    }
    return command;
}

// The two plain counts in the engine's own client: per pair of counts, the
// wall time of the client running `repeats` pairs less that of the client
// running as many pairs of "SELECT 1" (process start, connection, output).
// One pair per process is a fresh connection with a cold page cache; ten
// are mostly a connection that keeps its cache.
std::optional<Figures> client_counts(bool sqlite, int repeats) {
    const std::string counts =
        "SELECT COUNT(*) FROM talvane_candidates; SELECT COUNT(*) FROM "
        "talvane_candidate_resumes;\\n";
    const std::string nothing = "SELECT 1; SELECT 1;\\n";
    std::vector<double> times;
    const int runs = repeats == 1 ? 15 : 5;
    for (int i = 0; i < runs; ++i) {
        const auto with = timed(client_command(sqlite, counts, repeats));
        const auto without = timed(client_command(sqlite, nothing, repeats));
        if (!with || !without) {
            std::printf("%-8s client failed: %s\n", sqlite ? "SQLite" : "MariaDB",
                        client_command(sqlite, counts, 1).c_str());
            return std::nullopt;
        }
        times.push_back(std::max(0.0, *with - *without) / repeats);
    }
    std::sort(times.begin(), times.end());
    Figures f;
    f.calls = times.size();
    f.median_ms = times[times.size() / 2];
    f.p90_ms = times[times.size() * 9 / 10];
    f.min_ms = times.front();
    return f;
}

// How the store counted before: a connection of its own (on SQLite a fresh
// one, on MariaDB a pooled one) and one statement per count.
void two_statement_counts() {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute("SELECT COUNT(*) FROM talvane_candidates");
    cur.fetchone();
    cur.execute("SELECT COUNT(*) FROM talvane_candidate_resumes");
    cur.fetchone();
    cur.close();
    conn.close();
}

void clear_rows() {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute("DELETE FROM talvane_candidate_resumes");
    cur.execute("DELETE FROM talvane_candidates");
    conn.commit();
    cur.close();
    conn.close();
}

bool run(const char* engine, bool sqlite, const std::vector<long long>& sizes) {
    for (const long long candidates : sizes) {
        const long long resumes = candidates * 3;
        clear_rows();
        const auto load_start = Clock::now();
        load_rows(candidates, resumes);
        std::printf("%-8s loaded %lld candidates and %lld resumes in %.0f ms\n", engine, candidates,
                    resumes, elapsed_ms(load_start));
        const auto stats = save_to_db::get_db_stats();
        if (stats.candidates != candidates || stats.resumes != resumes) {
            std::fprintf(stderr, "%s: get_db_stats gave %lld / %lld\n", engine, stats.candidates,
                         stats.resumes);
            return false;
        }
        report(engine, "get_db_stats", measure([] { save_to_db::get_db_stats(); }));
        report(engine, "fresh connection, two COUNT(*)", measure(two_statement_counts));
        for (const int repeats : {1, 10}) {
            if (const auto client = client_counts(sqlite, repeats)) {
                const std::string what = std::string(sqlite ? "sqlite3" : "mariadb") +
                                         " client, two COUNT(*)" +
                                         (repeats == 1 ? ", 1/process" : ", 10/process");
                report(engine, what.c_str(), *client);
            }
        }
        long long probe = 0;
        report(engine, "is_duplicate_resume", measure([&] {
                   save_to_db::is_duplicate_resume("hash" + std::to_string(probe));
                   probe = (probe + 7919) % resumes;
               }));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long long> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(std::atoll(argv[i]));
        if (sizes.back() < 1) {
            std::fprintf(stderr, "usage: %s [candidates...]\n", argv[0]);
            return 2;
        }
    }
    if (sizes.empty()) {
        sizes = {100000, 1000000};
    }
    bool ok =
        store_bench::on_sqlite("resume_store_bench", [&] { return run("SQLite", true, sizes); });
    ok = store_bench::on_mariadb("resume_store_bench",
                                 [&] { return run("MariaDB", false, sizes); }) &&
         ok;
    return ok ? 0 : 1;
}

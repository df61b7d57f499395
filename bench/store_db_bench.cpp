// Median time of one get_db_stats() call (two COUNT(*) queries through a
// fresh connection adapter) on a store holding 100,000 candidates and 300,000
// resumes, on SQLite and on MariaDB. Also the duplicate test by file hash.
//
//   store_db_bench [candidates] [resumes]
//
// The MariaDB part uses RESUME_TEST_MYSQL_HOST / _PORT / _USER / _PASSWORD and
// a database of its own that it creates and drops.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
    std::printf("%-8s %-22s median %8.3f ms   p90 %8.3f ms   min %8.3f ms   (%zu calls)\n", engine,
                what, f.median_ms, f.p90_ms, f.min_ms, f.calls);
}

bool run(const char* engine, long long candidates, long long resumes) {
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
    long long probe = 0;
    report(engine, "is_duplicate_resume", measure([&] {
               save_to_db::is_duplicate_resume("hash" + std::to_string(probe));
               probe = (probe + 7919) % resumes;
           }));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long long candidates = argc > 1 ? std::atoll(argv[1]) : 100000;
    const long long resumes = argc > 2 ? std::atoll(argv[2]) : 300000;
    if (candidates < 1 || resumes < 1) {
        std::fprintf(stderr, "usage: %s [candidates] [resumes]\n", argv[0]);
        return 2;
    }
    bool ok = store_bench::on_sqlite("resume_store_bench",
                                     [&] { return run("SQLite", candidates, resumes); });
    ok = store_bench::on_mariadb("resume_store_bench",
                                 [&] { return run("MariaDB", candidates, resumes); }) &&
         ok;
    return ok ? 0 : 1;
}

// The parser service under a team's load: `resume-parser serve` as its own
// process (--workers 8, the README's team setting) on SQLite and on MariaDB
// (--store mysql; the server from RESUME_TEST_MYSQL_*), 1,000 distinct
// resumes (distinct people, DOCX and PDF) uploaded by 32 clients at once.
// Prints the answers by status, throughput, latency, and what the store and
// the storage folder hold afterwards: every answer should be 200 with
// rows = files = uploads.
//
//   service_load_bench [--uploads N] [--clients N] [--workers N] [--program PATH]
//                      [--without-store-option]
// --without-store-option starts the MariaDB service without `--store mysql`
// (the desktop's rule), for a program that has no such option.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "store_test_support.h"
#include "test_service_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Makes all resumes before any clock starts, then puts one service process per store through the
// same sequence: copy the program into a temporary folder, wait for its port, let client threads
// share the uploads through one counter, stop the service, and only then count files and rows. The
// engines differ in the environment, the extra arguments and the counting callback given to that
// sequence, so both print the same figures. SQLite goes first; without a configured test server
// the program ends there with exit code 0.
struct Settings {
    int uploads = 1000;
    int clients = 32;
    int workers = 8;
    std::string program = RESUME_PARSER_PROGRAM;
    bool store_option = true;
};

// Filled in by run in two stages: answers and times while the service is up, the store and storage
// figures after it has exited.
struct Outcome {
    // HTTP status to the number of answers that had it.
    std::map<int, int> statuses;
    double seconds = 0;
    std::vector<double> latencies_ms;
    // -1 means not counted yet, which keeps it apart from a store that holds 0 rows.
    long long rows = -1;
    long long candidates = -1;
    std::size_t files = 0;
    std::size_t incoming = 0;
    bool sqlite_file = false;
};

// Expects a share from 0 to 1 and rounds the position down without interpolating: for 1000 values
// 0.95 gives 0.95 * 999 = 949.05, so index 949. With 1.0 it is the largest value, and an empty
// list gives 0.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

std::vector<std::string> make_resumes(int count) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string name = "Load Person" + std::to_string(i);
        const std::string email = "load" + std::to_string(i) + "@example.com";
        out.push_back(i % 2 == 0 ? service_test::resume_docx(name, email, "load")
                                 : service_test::resume_pdf(name, email, "load"));
    }
    return out;
}

// The service from a folder of its own; nothing when it did not start.
std::optional<Outcome> run(const Settings& settings, const std::vector<std::string>& resumes,
                           const test_support::ChildProcess::Environment& env,
                           const std::vector<std::string>& store_args,
                           const std::function<long long(const fs::path&, const char*)>& count) {
    // Declared before the child process and therefore destroyed after it, so the folder outlasts
    // the service that works in it.
    test_support::TempDir app;
    const fs::path program = app.path() / "resume-parser";
    fs::copy_file(settings.program, program);
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--workers",
                                     std::to_string(settings.workers)};
    args.insert(args.end(), store_args.begin(), store_args.end());
    test_support::ChildProcess service(program.string(), args, env, app.path(), fs::path(),
                                       app.path() / "service.log");
    const std::string marker = "listening on http://127.0.0.1:";
    if (!service.wait_for_output(marker, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.output().c_str());
        return std::nullopt;
    }
    const std::string log = service.output();
    // Reads the digits that follow the marker. The wait above has made sure that the marker is in
    // the output, so find cannot miss.
    const int port = std::stoi(log.substr(log.find(marker) + marker.size()));

    Outcome outcome;
    std::atomic<int> next{0};
    // Each client writes only to its own two lists, so no lock is needed during the load.
    std::vector<std::vector<int>> statuses(static_cast<std::size_t>(settings.clients));
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(settings.clients));
    const auto start = Clock::now();
    {
        // A jthread joins when it is destroyed, so the end of this block waits for all clients.
        // The elapsed time is taken after it, and the lists are read only then.
        std::vector<std::jthread> clients;
        for (int c = 0; c < settings.clients; ++c) {
            clients.emplace_back([&, c] {
                // The shared counter gives each resume to one client. The list must hold at least
                // as many resumes as there are uploads; main makes it with that same number.
                for (int i = next++; i < settings.uploads; i = next++) {
                    const auto begun = Clock::now();
                    const service_test::Answer answer = service_test::upload(
                        port, resumes[static_cast<std::size_t>(i)],
                        "load " + std::to_string(i) + (i % 2 ? ".pdf" : ".docx"));
                    latencies[static_cast<std::size_t>(c)].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
                    statuses[static_cast<std::size_t>(c)].push_back(answer.status);
                }
            });
        }
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t c = 0; c < statuses.size(); ++c) {
        for (int status : statuses[c]) {
            ++outcome.statuses[status];
        }
        outcome.latencies_ms.insert(outcome.latencies_ms.end(), latencies[c].begin(),
                                    latencies[c].end());
    }
    // The service is asked to end and waited for before anything is counted, so files and rows are
    // looked at once it has had the chance to finish its work.
    service.signal(SIGTERM);
    service.wait_exit(std::chrono::seconds(60));
    std::error_code error;
    // With the error code, a missing folder gives an empty loop and both file counts stay 0.
    for (const auto& entry : fs::directory_iterator(app.path() / "resumes", error)) {
        // Finding the prefix at position 0 separates temporary files from kept ones, which are
        // counted apart.
        const std::string name = entry.path().filename().string();
        (name.rfind(".incoming-", 0) == 0 ? outcome.incoming : outcome.files) += 1;
    }
    // Checked before the counting callbacks run, since they open a store themselves.
    outcome.sqlite_file = fs::exists(app.path() / "resumes.db");
    outcome.rows = count(app.path(), "talvane_candidate_resumes");
    outcome.candidates = count(app.path(), "talvane_candidates");
    return outcome;
}

void print(const char* engine, const Settings& settings, const Outcome& outcome) {
    std::printf("%s: %d uploads from %d clients, %d workers: %.1f s, %.1f uploads/s\n", engine,
                settings.uploads, settings.clients, settings.workers, outcome.seconds,
                settings.uploads / outcome.seconds);
    std::printf("  answers:");
    for (const auto& [status, n] : outcome.statuses) {
        std::printf(" %d x%d", status, n);
    }
    std::printf("\n  latency median %.0f ms, p95 %.0f ms, max %.0f ms\n",
                percentile(outcome.latencies_ms, 0.5), percentile(outcome.latencies_ms, 0.95),
                percentile(outcome.latencies_ms, 1.0));
    // The note about resumes.db appears only for an engine other than SQLite, where that file is
    // not the store in use.
    std::printf(
        "  store: %lld resume rows, %lld candidates; storage: %zu kept files, %zu "
        "temporary files left%s\n",
        outcome.rows, outcome.candidates, outcome.files, outcome.incoming,
        outcome.sqlite_file && std::string(engine) != "SQLite"
            ? "; a resumes.db was written beside it"
            : "");
    // Pushes the figures out before the next engine's run, which would otherwise leave them in the
    // buffer when output goes to a file or pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // This is the one option without a value, so it is dealt with before the check that
        // another argument follows.
        if (option == "--without-store-option") {
            settings.store_option = false;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", option.c_str());
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--uploads") {
            settings.uploads = std::stoi(value);
        } else if (option == "--clients") {
            settings.clients = std::stoi(value);
        } else if (option == "--workers") {
            settings.workers = std::stoi(value);
        } else if (option == "--program") {
            settings.program = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("Making %d distinct resumes...\n", settings.uploads);
    std::fflush(stdout);
    const std::vector<std::string> resumes = make_resumes(settings.uploads);

    // Points the service at a closed port with no user or database name, so that it has no MySQL
    // server to reach and the run measures SQLite.
    const test_support::ChildProcess::Environment sqlite_env = {
        {"DB_HOST", "127.0.0.1"},
        {"DB_PORT", std::to_string(test_support::closed_port())},
        {"DB_USER", std::nullopt},
        {"DB_PASSWORD", std::nullopt},
        {"DB_NAME", std::nullopt}};
    const auto sqlite_count = [](const fs::path& app, const char* table) {
        // No database file means that nothing was stored, which is reported as 0 without opening a
        // store in the folder.
        if (!fs::exists(app / "resumes.db")) {
            return 0LL;
        }
        store_test::use_sqlite(app / "resumes.db");
        return store_test::count(table);
    };
    // A service that did not start prints no figures here, but the MariaDB run below still goes
    // ahead.
    if (const auto outcome = run(settings, resumes, sqlite_env, {}, sqlite_count)) {
        print("SQLite", settings, *outcome);
    }

    const auto server = store_test::test_server();
    if (!server) {
        std::printf("MariaDB: no server (set RESUME_TEST_MYSQL_HOST/_PORT/_USER)\n");
        return 0;
    }
    // Stays alive until main returns, because both the service and the counting callback below
    // work on this database.
    auto database = store_test::create_database(*server);
    if (!database) {
        return 1;
    }
    const test_support::ChildProcess::Environment mysql_env = {
        {"DB_HOST", server->host},
        {"DB_PORT", std::to_string(server->port)},
        {"DB_USER", server->user},
        {"DB_PASSWORD", server->password},
        {"DB_NAME", database->name()}};
    // Connects this process to the database the service has used, counts one table and drops the
    // pool again. run calls it once per table, so each call sets up its own connection.
    const auto mysql_count = [&](const fs::path& app, const char* table) {
        store_test::point_store_at(*database, app / "unused.db");
        db::StoreOptions options;
        options.choice = db::StoreChoice::mysql;
        db::setup_database(options);
        const long long n = store_test::count(table);
        db::mysql_pool = nullptr;
        return n;
    };
    // Without the option the list is empty, and the service has just the DB_ variables to go by.
    const std::vector<std::string> store_args = settings.store_option
                                                    ? std::vector<std::string>{"--store", "mysql"}
                                                    : std::vector<std::string>{};
    if (const auto outcome = run(settings, resumes, mysql_env, store_args, mysql_count)) {
        print("MariaDB", settings, *outcome);
    }
    return 0;
}

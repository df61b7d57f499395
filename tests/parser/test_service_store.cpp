// The parser service as a team runs it, on its store: real `resume-parser
// serve` processes, each from a folder of its own, on a SQLite file or a real
// MariaDB server. Parallel uploads past the old pool of five all land in the
// store; a server killed and restarted is waited for, never replaced; a
// service that must use MySQL refuses to start without it; names MariaDB
// refuses are stored made valid; a save that fails keeps no file; a zip that
// holds "%PDF-" is a DOCX; two services on one storage folder never remove
// each other's uploads in progress.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "db.h"
#include "parser.h"
#include "save_to_db.h"
#include "service/storage.h"
#include "store_test_support.h"
#include "test_documents.h"
#include "test_service_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_test::Answer;
using service_test::RawConnection;
using service_test::resume_docx;
using service_test::upload;
using store_test::Engine;
using test_support::ChildProcess;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string text_of(const db::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* number = std::get_if<long long>(&value)) {
        return std::to_string(*number);
    }
    return "<null>";
}

// Store settings that keep a child off any MySQL server.
ChildProcess::Environment sqlite_only() {
    return {{"DB_HOST", "127.0.0.1"},
            {"DB_PORT", std::to_string(test_support::closed_port())},
            {"DB_USER", std::nullopt},
            {"DB_PASSWORD", std::nullopt},
            {"DB_NAME", std::nullopt}};
}

ChildProcess::Environment mysql_at(const store_test::MysqlServer& server,
                                   const std::string& database) {
    return {{"DB_HOST", server.host},
            {"DB_PORT", std::to_string(server.port)},
            {"DB_USER", server.user},
            {"DB_PASSWORD", server.password},
            {"DB_NAME", database}};
}

// The kept files and temporary files of a storage folder, sorted.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> incoming_in(const fs::path& folder) {
    std::vector<std::string> names = files_in(folder);
    std::erase_if(names, [](const std::string& name) { return name.rfind(".incoming-", 0) != 0; });
    return names;
}

// Sessions of `database` running a statement that starts with `prefix`: a
// save's insert that waits for another writer's row (the lock-wait views do
// not show every such wait at once).
long long running(const std::string& database, const std::string& prefix) {
    const auto rows = store_test::query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = %s AND COMMAND <> "
        "'Sleep' AND INFO LIKE %s",
        {database, prefix + "%"});
    return std::get<long long>(rows.at(0).at(0));
}

// resume-parser copied into a folder of its own and started there with
// `serve --listen 127.0.0.1:0` and `extra`.
class ServiceProcess {
public:
    // `wait_listening` false: for a start that is to fail, return at once.
    ServiceProcess(const std::vector<std::string>& extra, const ChildProcess::Environment& env,
                   bool wait_listening = true)
        : program(app.path() / "resume-parser") {
        fs::copy_file(RESUME_PARSER_PROGRAM, program);
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        child = std::make_unique<ChildProcess>(program.string(), args, with_sanitizer(env),
                                               app.path(), fs::path(), app.path() / "service.log");
        const std::string marker = "listening on http://127.0.0.1:";
        if (wait_listening && child->wait_for_output(marker, 30s)) {
            const std::string out = child->output();
            port = std::stoi(out.substr(out.find(marker) + marker.size()));
        }
    }
    std::string log() const { return child->output(); }
    fs::path storage() const { return app.path() / "resumes"; }

    // Under ThreadSanitizer the program, which these tests drive with
    // uploads at once, gets the suppression that the test programs carry
    // for cpp-httplib (an uninstrumented library: see test_support.cpp).
    ChildProcess::Environment with_sanitizer(ChildProcess::Environment env) const {
#if defined(__SANITIZE_THREAD__)
        const fs::path file = app.path() / "tsan.supp";
        test_documents::write_file(file, "race:libcpp-httplib.so\n");
        const char* given = std::getenv("TSAN_OPTIONS");
        env["TSAN_OPTIONS"] =
            std::string(given != nullptr ? given : "") + ":suppressions=" + file.string();
#endif
        return env;
    }
    fs::path database() const {
        return app.path() / "resumes.db";
    }
    bool stop() {
        child->signal(SIGTERM);
        const auto status = child->wait_exit(20s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    TempDir app;
    fs::path program;
    std::unique_ptr<ChildProcess> child;
    int port = 0;
};

std::string person(int i) {
    static const std::vector<std::string> first = {"Ada",     "Grace",  "Alan",    "Edsger",
                                                   "Barbara", "Donald", "Frances", "John"};
    return first[static_cast<std::size_t>(i) % first.size()] + " Tester" + std::to_string(i);
}

std::string email_of(int i) {
    return "tester" + std::to_string(i) + "@example.com";
}

// ---- both engines -----------------------------------------------------------------

class ServiceStoreTest : public ::testing::TestWithParam<Engine> {
protected:
    bool sqlite() const { return GetParam() == Engine::sqlite; }

    // A service on this test's store: for MySQL a fresh database of the test
    // server, which this process then reads too; for SQLite the service's own
    // resumes.db.
    std::unique_ptr<ServiceProcess> start(std::vector<std::string> extra) {
        if (sqlite()) {
            auto service = std::make_unique<ServiceProcess>(extra, sqlite_only());
            if (service->port > 0) {
                store_test::use_sqlite(service->database());
            }
            return service;
        }
        extra.push_back("--store");
        extra.push_back("mysql");
        return std::make_unique<ServiceProcess>(extra,
                                                mysql_at(database->server(), database->name()));
    }

    void SetUp() override {
        if (!sqlite()) {
            database = store_test::use_fresh_mysql(dir.path() / "unused.db");
            if (!database) {
                if (store_test::mysql_required()) {
                    FAIL() << "the MySQL test server is required but not usable";
                }
                GTEST_SKIP() << "no MySQL test server configured";
            }
        }
    }
    void TearDown() override {
        database.reset();
        db::mysql_pool = nullptr;
        db::DB_TYPE = "sqlite";
    }

    store_test::TempDir dir{"service-store"};
    std::unique_ptr<store_test::MysqlDatabase> database;
};

// Eight workers, more than the pool's former five connections, each upload a
// new resume sharing its skills with the others (new to the store at first):
// every answer is 200 and every resume is a row with its file, all in the
// store the service started on. On MariaDB the first eight saves are held
// in the store at once (another writer holds one of their new skills), so
// that all eight workers use a connection at the same moment, and are then
// let go together, racing on their new skills. On SQLite another writer
// holds the file's lock until three uploads are parsed and kept: two saves
// wait at the lock and the third for its turn in the service, and all go on
// once the lock is free.
TEST_P(ServiceStoreTest, ParallelUploadsOnEightWorkersAllLandInTheStore) {
    const auto service = start({"--workers", "8"});
    ASSERT_GT(service->port, 0) << service->log();
    constexpr int CLIENTS = 8;
    constexpr int EACH = 3;
    std::optional<db::UniversalConnection> blocker;
    std::optional<db::UniversalCursor> blocker_cur;
    blocker.emplace(db::get_connection());
    blocker_cur.emplace(blocker->cursor());
    blocker_cur->execute("INSERT INTO talvane_skills (name) VALUES (%s)", {std::string("Python")});
    std::vector<std::string> bytes;
    for (int i = 0; i < CLIENTS * EACH; ++i) {
        bytes.push_back(resume_docx(person(i), email_of(i), "upload " + std::to_string(i)));
    }
    std::vector<std::vector<Answer>> answers(CLIENTS);
    std::barrier go(CLIENTS);
    {
        std::vector<std::jthread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
            clients.emplace_back([&, c] {
                go.arrive_and_wait();
                for (int k = 0; k < EACH; ++k) {
                    const int i = c * EACH + k;
                    answers[static_cast<std::size_t>(c)].push_back(
                        upload(service->port, bytes[static_cast<std::size_t>(i)],
                               "resume " + std::to_string(i) + ".docx"));
                }
            });
        }
        if (sqlite()) {
            const auto kept = [&] {
                return files_in(service->storage()).size() - incoming_in(service->storage()).size();
            };
            EXPECT_TRUE(store_test::wait_until([&] { return kept() >= 3; }, 60s))
                << "three uploads never waited to be saved: " << service->log();
        } else {
            EXPECT_TRUE(store_test::wait_until(
                [&] { return running(database->name(), "INSERT INTO talvane_skills") == CLIENTS; },
                120s))
                << "the eight workers never saved at once: " << service->log();
        }
        blocker->rollback();
        blocker_cur->close();
        blocker->close();
    }
    for (const auto& list : answers) {
        for (const Answer& answer : list) {
            EXPECT_EQ(answer.status, 200) << answer.body;
        }
    }
    EXPECT_EQ(store_test::count("talvane_candidate_resumes"), CLIENTS * EACH) << service->log();
    EXPECT_EQ(store_test::count("talvane_candidates"), CLIENTS * EACH);
    EXPECT_EQ(files_in(service->storage()).size(), static_cast<std::size_t>(CLIENTS * EACH));
    for (const std::string& hash :
         {parser::sha256_hex(bytes.front()), parser::sha256_hex(bytes.back())}) {
        EXPECT_TRUE(fs::exists(service->storage() / (hash + ".docx"))) << hash;
    }
    if (!sqlite()) {
        EXPECT_FALSE(fs::exists(service->database())) << "the service fell back to SQLite";
        EXPECT_THAT(service->log(), Not(HasSubstr("SQLite")));
    }
    EXPECT_TRUE(service->stop()) << service->log();
}

// Names as clients send them: bytes that are no UTF-8 and names past 255
// characters, which MariaDB's column refuses as they are.
TEST_P(ServiceStoreTest, FileNamesMariadbRefusesAreStoredValidAndCut) {
    const auto service = start({});
    ASSERT_GT(service->port, 0) << service->log();
    const std::vector<std::string> names = {
        "r\xE9sum\xE9 Fran\xE7ois.docx",
        std::string(300, 'x') + ".docx",
        "\xFF\xFE" + std::string(400, 'y') + ".docx",
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int n = static_cast<int>(i);
        const std::string bytes = resume_docx(person(n), email_of(n), "name " + std::to_string(n));
        const Answer answer = upload(service->port, bytes, names[i]);
        ASSERT_EQ(answer.status, 200) << answer.body << service->log();
        const auto rows = store_test::query(
            "SELECT file_name FROM talvane_candidate_resumes WHERE file_hash = %s",
            {parser::sha256_hex(bytes)});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(text_of(rows[0][0]), save_to_db::storable_file_name(names[i]));
    }
    EXPECT_TRUE(service->stop()) << service->log();
}

// Lines of a resume longer than MariaDB's columns take (a grade past
// VARCHAR(50), a title past VARCHAR(255), a summary past TEXT's 65,535
// bytes, a word past the search's 255 characters): the texts are stored cut
// to their columns, the same on both engines, where MariaDB refused the
// whole save (a 500 for every try).
TEST_P(ServiceStoreTest, TextsLongerThanMariadbsColumnsAreStoredCutToThem) {
    const auto service = start({});
    ASSERT_GT(service->port, 0) << service->log();
    // A run of 300 letters is one word for the candidate search too.
    std::string summary = "Known for " + std::string(300, 'w') + ". ";
    while (summary.size() < 70000) {
        summary += "Ingénieur who builds reliable services. ";
    }
    std::string title;
    for (int i = 0; i < 30; ++i) {
        title += "Principal ";
    }
    test_documents::DocxContent content;
    content.body = {
        test_documents::DocxParagraph("Olga Longfield", "Title"),
        test_documents::DocxParagraph("olga.longfield@example.com | +1 415 555 0134"),
        test_documents::DocxParagraph("Summary", "Heading1"),
        test_documents::DocxParagraph(summary),
        test_documents::DocxParagraph("Experience", "Heading1"),
        test_documents::DocxParagraph(title + "Engineer, Acme Corp, 2019 - 2023"),
        test_documents::DocxParagraph("Built the payment service in C++."),
        test_documents::DocxParagraph("Education", "Heading1"),
        test_documents::DocxParagraph("BSc Computer Science, University of Edinburgh, 2012 - 2015"),
        test_documents::DocxParagraph(
            "GPA: 3.9/4.0 with first-class honours and the dean's distinction"),
    };
    const std::string bytes = test_documents::docx(content);
    const fs::path file = dir.path() / "long.docx";
    test_documents::write_file(file, bytes);
    const parser::ParseOutcome parsed = parser::parse_resume_file(file, {});
    ASSERT_EQ(parsed.failure, parser::Failure::none) << parsed.detail;
    const nlohmann::json& record = parsed.record;
    ASSERT_TRUE(record["profile_summary"].is_string()) << record.dump();
    ASSERT_FALSE(record["experiences"].empty()) << record.dump();
    ASSERT_FALSE(record["educations"].empty()) << record.dump();
    const std::string parsed_summary = record["profile_summary"].get<std::string>();
    const std::string parsed_title = record["experiences"][0]["job_title"].get<std::string>();
    const std::string parsed_grade = record["educations"][0]["grade"].get<std::string>();
    ASSERT_GT(parsed_summary.size(), 65535u);
    ASSERT_GT(parsed_title.size(), 255u);
    ASSERT_GT(parsed_grade.size(), 50u);

    const Answer answer = upload(service->port, bytes, "long.docx");
    ASSERT_EQ(answer.status, 200) << answer.body << service->log();
    const auto stored = store_test::query(
        "SELECT c.profile_summary, x.job_title, e.grade FROM talvane_candidates c JOIN "
        "talvane_candidate_experiences x ON x.candidate_id = c.id JOIN "
        "talvane_candidate_educations e ON e.candidate_id = c.id WHERE c.email = %s",
        {std::string("olga.longfield@example.com")});
    ASSERT_EQ(stored.size(), 1u);
    const std::string stored_summary = text_of(stored[0][0]);
    // Cut at a character's start, at most a byte short of the limit ("é"
    // is two bytes).
    EXPECT_LE(stored_summary.size(), 65535u);
    EXPECT_GE(stored_summary.size(), 65534u);
    EXPECT_EQ(stored_summary, parsed_summary.substr(0, stored_summary.size()));
    EXPECT_EQ(text_of(stored[0][1]), parsed_title.substr(0, 255));
    EXPECT_EQ(text_of(stored[0][2]), parsed_grade.substr(0, 50));
    EXPECT_TRUE(service->stop()) << service->log();
}

// A save the store refuses (here a trigger of the store's own engine) is a
// 500, and neither the kept file nor the temporary one stays; the next
// upload is stored with its file.
TEST_P(ServiceStoreTest, AFailedSaveLeavesNoKeptFile) {
    const auto service = start({});
    ASSERT_GT(service->port, 0) << service->log();
    if (sqlite()) {
        store_test::run(
            "CREATE TRIGGER refuse_one BEFORE INSERT ON talvane_candidates WHEN NEW.name = "
            "'Refused Person' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    } else {
        ASSERT_EQ(database->query(
                      "CREATE TRIGGER refuse_one BEFORE INSERT ON talvane_candidates FOR EACH ROW "
                      "BEGIN IF NEW.name = 'Refused Person' THEN SIGNAL SQLSTATE '45000' SET "
                      "MESSAGE_TEXT = 'refused by the test'; END IF; END"),
                  std::nullopt);
    }
    const Answer refused =
        upload(service->port, resume_docx("Refused Person", "refused@example.com"), "no.docx");
    EXPECT_EQ(refused.status, 500) << refused.body << service->log();
    EXPECT_EQ(files_in(service->storage()), std::vector<std::string>{});
    EXPECT_EQ(store_test::count("talvane_candidate_resumes"), 0);

    const std::string fine = resume_docx("Accepted Person", "accepted@example.com");
    EXPECT_EQ(upload(service->port, fine, "yes.docx").status, 200) << service->log();
    EXPECT_EQ(files_in(service->storage()),
              std::vector<std::string>{parser::sha256_hex(fine) + ".docx"});
    EXPECT_TRUE(service->stop()) << service->log();
}

INSTANTIATE_TEST_SUITE_P(Engines, ServiceStoreTest,
                         ::testing::Values(Engine::sqlite, Engine::mysql), store_test::engine_name);

// ---- MariaDB only ------------------------------------------------------------------

// Another service stores the same bytes while this one saves them (its row
// is held uncommitted until this service's save waits for it): this one
// answers 409. Its kept file goes when the other's row names a file in
// another folder, and stays when that row names this very file (two
// services on one storage folder keep the same bytes under one name).
TEST(ServiceStoreRace, TheLoserOfARaceOnTheHashKeepsOnlyAFileARowNames) {
    TempDir fallback;
    STORE_USE_FRESH_MYSQL(database, fallback.path() / "resumes.db");
    for (const bool same_folder : {false, true}) {
        TempDir storage;
        ServiceProcess service({"--store", "mysql", "--storage", storage.path().string()},
                               mysql_at(database->server(), database->name()));
        ASSERT_GT(service.port, 0) << service.log();
        const std::string bytes =
            resume_docx("Racing Person", "racing@example.com", same_folder ? "same" : "other");
        const std::string hash = parser::sha256_hex(bytes);
        const fs::path kept = storage.path() / (hash + ".docx");
        const std::string other_file = same_folder ? kept.string() : "/elsewhere/" + hash + ".docx";

        auto other = db::get_connection();
        auto other_cur = other.cursor();
        other_cur.execute(
            "INSERT INTO talvane_candidate_resumes (file_name, file_url, file_hash, status) "
            "VALUES (%s, %s, %s, %s)",
            {std::string("r.docx"), other_file, hash, std::string("processed")});
        std::optional<Answer> answer;
        std::jthread client([&] { answer = upload(service.port, bytes, "r.docx"); });
        EXPECT_TRUE(store_test::wait_until(
            [&] { return running(database->name(), "INSERT INTO talvane_candidate_resumes") > 0; },
            60s))
            << service.log();
        other.commit();
        other_cur.close();
        other.close();
        client.join();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 409) << answer->body << service.log();
        EXPECT_EQ(files_in(storage.path()), same_folder ? std::vector<std::string>{hash + ".docx"}
                                                        : std::vector<std::string>{})
            << "same folder " << same_folder;
        EXPECT_TRUE(service.stop()) << service.log();
    }
}

// The team's server killed (by its pid) and started again on its data: in
// between every upload is a 503 that says so and nothing is stored anywhere,
// and afterwards the service stores in it again, the refused upload too.
TEST(ServiceStoreOutage, AServerAwayIs503AndItIsUsedAgainOnceBack) {
    TempDir scratch;
    store_test::PrivateMariadb server(scratch.path() / "mariadb");
    if (!server.start()) {
        if (store_test::mysql_required()) {
            FAIL() << server.error();
        }
        GTEST_SKIP() << server.error();
    }
    auto database = store_test::create_database(server.server());
    ASSERT_TRUE(database);
    ServiceProcess service({"--store", "mysql", "--workers", "2"},
                           mysql_at(server.server(), database->name()));
    ASSERT_GT(service.port, 0) << service.log();
    std::vector<std::string> resumes;
    for (int i = 0; i < 5; ++i) {
        resumes.push_back(resume_docx(person(i), email_of(i), "outage " + std::to_string(i)));
    }
    const auto resume = [&](int i) { return resumes.at(static_cast<std::size_t>(i)); };
    const auto stored = [&] {
        store_test::point_store_at(*database, scratch.path() / "unused.db");
        db::StoreOptions mysql_only;
        mysql_only.choice = db::StoreChoice::mysql;
        db::setup_database(mysql_only);
        const auto rows =
            store_test::query("SELECT file_hash FROM talvane_candidate_resumes ORDER BY file_hash");
        std::vector<std::string> hashes;
        for (const auto& row : rows) {
            hashes.push_back(text_of(row.at(0)));
        }
        db::mysql_pool = nullptr;
        return hashes;
    };
    ASSERT_EQ(upload(service.port, resume(1), "one.docx").status, 200) << service.log();

    server.kill_server();
    for (int i : {2, 3}) {
        const Answer away = upload(service.port, resume(i), "away.docx");
        EXPECT_EQ(away.status, 503) << away.body << service.log();
        EXPECT_THAT(away.json().value("detail", ""),
                    StartsWith("The candidate store is not available"));
    }
    EXPECT_FALSE(fs::exists(service.database())) << "the service stored elsewhere";
    EXPECT_EQ(files_in(service.storage()),
              std::vector<std::string>{parser::sha256_hex(resume(1)) + ".docx"});
    EXPECT_TRUE(service.child->wait_for_output("MySQL connection lost (")) << service.log();

    ASSERT_TRUE(server.resume()) << server.error();
    for (int i : {2, 4}) {
        const Answer back = upload(service.port, resume(i), "back.docx");
        EXPECT_EQ(back.status, 200) << back.body << service.log();
    }
    std::vector<std::string> expected = {parser::sha256_hex(resume(1)),
                                         parser::sha256_hex(resume(2)),
                                         parser::sha256_hex(resume(4))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored(), expected);
    EXPECT_FALSE(fs::exists(service.database()));
    EXPECT_TRUE(service.child->wait_for_output("MySQL connection is back")) << service.log();
    EXPECT_TRUE(service.stop()) << service.log();
}

struct StoreStart {
    const char* name;
    std::vector<std::string> args;
    bool closed_mysql_port;  // else the test server
    int status;              // -1: starts and serves
    const char* message;
};

// `--store mysql` is MySQL or no service; `--store sqlite` is resumes.db
// without asking any server; without the option the desktop's rule holds.
TEST(ServiceStoreStart, TheStoreOptionDecidesOrRefusesTheStart) {
    TempDir fallback;
    STORE_USE_FRESH_MYSQL(database, fallback.path() / "resumes.db");
    const std::vector<StoreStart> cases = {
        {"mysql without a server", {"--store", "mysql"}, true, 1, "cannot be used"},
        {"mysql with the server", {"--store", "mysql"}, false, -1, "store MySQL ("},
        {"sqlite beside a server", {"--store", "sqlite"}, false, -1, "store SQLite (resumes.db)"},
        {"the desktop's rule without a server", {}, true, -1, "store SQLite (resumes.db)"},
        {"the desktop's rule with the server", {}, false, -1, "store MySQL ("},
        {"another value", {"--store", "postgres"}, false, 2, "--store takes mysql or sqlite"},
    };
    for (const StoreStart& item : cases) {
        const ChildProcess::Environment env =
            item.closed_mysql_port ? sqlite_only() : mysql_at(database->server(), database->name());
        ServiceProcess service(item.args, env, item.status < 0);
        if (item.status < 0) {
            EXPECT_GT(service.port, 0) << item.name << ": " << service.log();
            EXPECT_THAT(service.log(), HasSubstr(item.message)) << item.name;
            EXPECT_TRUE(service.stop()) << item.name;
            continue;
        }
        const auto status = service.child->wait_exit(30s);
        ASSERT_TRUE(status.has_value()) << item.name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == item.status)
            << item.name << ": " << service.log();
        EXPECT_THAT(service.log(), HasSubstr(item.message)) << item.name;
        EXPECT_FALSE(fs::exists(service.database())) << item.name;
    }
}

// ---- files ---------------------------------------------------------------------------

// The bytes of `docx` rewritten with `first` as the archive's first entry.
std::string with_first_entry(const std::string& docx,
                             const std::pair<std::string, std::string>& first) {
    std::vector<std::pair<std::string, std::string>> entries = {first};
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(docx.data(), docx.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (archive == nullptr) {
        zip_source_free(source);
        zip_error_fini(&error);
        return {};
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string content(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (file != nullptr) {
            zip_fread(file, content.data(), content.size());
            zip_fclose(file);
        }
        entries.emplace_back(stat.name, content);
    }
    zip_discard(archive);
    zip_error_fini(&error);
    return test_documents::zip_of(entries);
}

struct SniffCase {
    const char* what;
    std::string bytes;
    parser::DocumentKind kind;
};

// The zip signature at offset 0 decides; a PDF header counts anywhere in
// the first KiB otherwise.
TEST(DocumentSniffing, TheZipSignatureAtTheStartDecides) {
    const std::string pdf_header_inside = with_first_entry(
        resume_docx("Zip Person", "zip@example.com"), {"%PDF-1.7 notes.txt", "%PDF-1.7 inside"});
    ASSERT_EQ(pdf_header_inside.substr(0, 4), std::string("PK\x03\x04", 4));
    ASSERT_NE(pdf_header_inside.substr(0, 1024).find("%PDF-"), std::string::npos);
    const std::vector<SniffCase> cases = {
        {"a zip holding %PDF- in its first KiB", pdf_header_inside, parser::DocumentKind::docx},
        {"a zip", resume_docx("A", "a@example.com"), parser::DocumentKind::docx},
        {"a PDF", "%PDF-1.7\n%\xE2\xE3\n1 0 obj", parser::DocumentKind::pdf},
        {"a PDF after junk", std::string(900, ' ') + "%PDF-1.4\n", parser::DocumentKind::pdf},
        {"a PDF after a zip-like name", "xPK\x03\x04 %PDF-1.4\n", parser::DocumentKind::pdf},
        {"a PDF header past the first KiB", std::string(1100, ' ') + "%PDF-1.4",
         parser::DocumentKind::unknown},
        {"a zip signature past offset 0", " PK\x03\x04", parser::DocumentKind::unknown},
        {"nothing", "", parser::DocumentKind::unknown},
    };
    for (const SniffCase& item : cases) {
        EXPECT_EQ(parser::sniff_document_kind(item.bytes), item.kind) << item.what;
    }

    // The service takes that archive as the DOCX it is.
    ServiceProcess service({}, sqlite_only());
    ASSERT_GT(service.port, 0) << service.log();
    const Answer answer = upload(service.port, pdf_header_inside, "zip.docx");
    EXPECT_EQ(answer.status, 200) << answer.body << service.log();
    EXPECT_EQ(answer.json()["candidate"].value("name", ""), "Zip Person") << answer.body;
    EXPECT_TRUE(fs::exists(service.storage() / (parser::sha256_hex(pdf_header_inside) + ".docx")));
    EXPECT_TRUE(service.stop()) << service.log();
}

// An upload whose body is only partly sent, so that its temporary file
// exists while the test holds the connection.
class PartialUpload {
public:
    PartialUpload(int port, const std::string& bytes) : connection(port) {
        const std::string boundary = "b0undary5tore18";
        body = service_test::multipart_body({{"file", "partial.docx", bytes}}, boundary);
        const std::string head =
            "POST /upload-resume HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: multipart/form-data; boundary=" +
            boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        split = body.size() / 2;
        sent = connection.send(head + body.substr(0, split));
    }
    Answer finish() {
        connection.send(body.substr(split));
        return connection.read_answer(60s);
    }

    RawConnection connection;
    std::string body;
    std::size_t split = 0;
    bool sent = false;
};

std::optional<std::string> new_incoming(const fs::path& folder,
                                        const std::vector<std::string>& known) {
    std::optional<std::string> found;
    store_test::wait_until(
        [&] {
            for (const std::string& name : incoming_in(folder)) {
                if (std::find(known.begin(), known.end(), name) == known.end()) {
                    found = name;
                    return true;
                }
            }
            return false;
        },
        30s);
    return found;
}

// Three services on one storage folder: A has an upload in progress, C had
// one when it was killed. B, starting, removes C's temporary file and leaves
// A's, whose upload then completes.
TEST(SharedStorage, AStartingServiceRemovesOnlyTheFilesOfUploadsCutOff) {
    TempDir shared;
    const std::vector<std::string> on_shared = {"--storage", shared.path().string()};
    ServiceProcess a(on_shared, sqlite_only());
    ServiceProcess c(on_shared, sqlite_only());
    ASSERT_GT(a.port, 0) << a.log();
    ASSERT_GT(c.port, 0) << c.log();

    const std::string a_bytes = resume_docx("Live Upload", "live@example.com");
    PartialUpload live(a.port, a_bytes);
    ASSERT_TRUE(live.sent);
    const auto a_file = new_incoming(shared.path(), {});
    ASSERT_TRUE(a_file) << a.log();
    PartialUpload cut(c.port, resume_docx("Cut Upload", "cut@example.com"));
    ASSERT_TRUE(cut.sent);
    const auto c_file = new_incoming(shared.path(), {*a_file});
    ASSERT_TRUE(c_file) << c.log();
    c.child->signal(SIGKILL);
    ASSERT_TRUE(c.child->wait_exit(20s).has_value());
    ASSERT_TRUE(fs::exists(shared.path() / *c_file));

    ServiceProcess b(on_shared, sqlite_only());
    ASSERT_GT(b.port, 0) << b.log();
    EXPECT_EQ(incoming_in(shared.path()), std::vector<std::string>{*a_file});

    const Answer answer = live.finish();
    EXPECT_EQ(answer.status, 200) << answer.body << a.log();
    EXPECT_EQ(files_in(shared.path()),
              std::vector<std::string>{parser::sha256_hex(a_bytes) + ".docx"});
    EXPECT_TRUE(a.stop()) << a.log();
    EXPECT_TRUE(b.stop()) << b.log();
}

}  // namespace

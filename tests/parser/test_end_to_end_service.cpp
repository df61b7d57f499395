// The whole road on one machine: the real resume-watcher (HOME in a
// temporary folder) uploads what lands in Downloads to the real
// `resume-parser serve`, which runs from its own application folder, so that
// its resumes.db and resumes/ are the test's own. The watcher's lines, the
// service's request log and the stored rows all show; hostile files are
// answered and the service serves on; the same over HTTPS and on MariaDB.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db.h"
#include "service/storage.h"
#include "store_test_support.h"
#include "test_documents.h"
#include "test_service_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_test::resume_docx;
using service_test::resume_pdf;
using test_support::ChildProcess;
using test_support::TempDir;
using ::testing::HasSubstr;

namespace {

// Runs the two real programs as child processes and judges them from outside: by their output and
// exit status, the rows in the database and the files in the storage folder. ServiceProcess starts
// a service on a free port and reads its address from its output; the fixture then hands that
// address to a watcher whose home is a temporary folder. Most tests drop files into Downloads and
// wait up to LINE_LIMIT for the line that tells each outcome. Files dropped before the watcher
// starts are left to its first scan, later ones go through drop_until_detected. The tests of bad
// starts run the service program alone and look at its exit status.
constexpr auto LINE_LIMIT = 60s;

// Turns a text or integer column into a string so that rows compare with plain literals. A value
// of another type gives "<null>" just as a NULL does, so this cannot tell those two apart.
std::string text_of(const db::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* number = std::get_if<long long>(&value)) {
        return std::to_string(*number);
    }
    return "<null>";
}

// The store settings that keep a child off any MySQL server: a port where
// nothing listens, so the store falls back to resumes.db at once.
ChildProcess::Environment sqlite_only() {
    // Host and port go together: a closed port on the loopback address refuses the connection at
    // once, where an unreachable host could hold the child until a timeout.
    return {{"DB_HOST", "127.0.0.1"},
            {"DB_PORT", std::to_string(test_support::closed_port())},
            {"DB_USER", std::nullopt},
            {"DB_PASSWORD", std::nullopt},
            {"DB_NAME", std::nullopt}};
}

// resume-parser copied into a folder of its own and started there with
// `serve --listen 127.0.0.1:0` and `extra`.
class ServiceProcess {
public:
    // Does not fail by itself when the service never comes up: after 30 s without the marker, url
    // stays empty. A test therefore asserts on url before it uses the service.
    ServiceProcess(const std::vector<std::string>& extra, const ChildProcess::Environment& env)
        : program(app.path() / "resume-parser") {
        fs::copy_file(RESUME_PARSER_PROGRAM, program);
        // Port 0 lets the system pick a free port, so services can run side by side without
        // clashing. The port in use is known only from the program's output.
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        child = std::make_unique<ChildProcess>(program.string(), args, env, app.path(), fs::path(),
                                               app.path() / "service.log");
        const std::string marker = "listening on ";
        if (child->wait_for_output(marker, 30s)) {
            const std::string out = child->output();
            const auto start = out.find(marker) + marker.size();
            url = out.substr(start, out.find(' ', start) - start);
        }
    }
    std::string log() const { return child->output(); }
    // The places the program uses by default beside itself. They hold only while no test passes
    // --storage through `extra`.
    fs::path storage() const { return app.path() / "resumes"; }
    fs::path database() const { return app.path() / "resumes.db"; }

    // Ends the service by its pid and says whether it exited with 0.
    bool stop() {
        // SIGTERM asks for an orderly end. The result is false when the service still runs after
        // 20 s, was ended by a signal or exited with another status; WEXITSTATUS has a meaning
        // only once WIFEXITED is true, hence the order of the checks.
        child->signal(SIGTERM);
        const auto status = child->wait_exit(20s);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    // Must stay the first member: program is built from its path, and since members are destroyed
    // in reverse order, the child object goes before the folder it ran in.
    TempDir app;
    fs::path program;
    // A pointer because the process can start only in the constructor's body, once the program has
    // been copied.
    std::unique_ptr<ChildProcess> child;
    std::string url;
};

class ServiceEndToEndTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each begins with an empty Downloads
    // folder, there before a watcher looks for it.
    void SetUp() override { fs::create_directory(downloads()); }
    fs::path downloads() const { return home.path() / "Downloads"; }

    // Written under a temporary name and renamed in, as a browser finishes a
    // download.
    void drop(const std::string& name, const std::string& bytes) const {
        const fs::path part = downloads() / (name + ".crdownload");
        test_documents::write_file(part, bytes);
        // A rename within one folder is atomic, so "grace.docx" appears there complete and never
        // half written. It also replaces a file already under that name, which lets
        // drop_until_detected repeat the drop.
        fs::rename(part, downloads() / name);
    }

    std::unique_ptr<test_support::WatcherProcess> start_watcher(const std::string& url) {
        auto watcher = std::make_unique<test_support::WatcherProcess>(
            RESUME_WATCHER_PROGRAM, home.path(), url, logs.path() / "watcher.log");
        // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in
        // a function that returns one. On a timeout the failure is recorded and the test goes on
        // with this watcher.
        EXPECT_TRUE(watcher->wait_for_output("[INFO] NO_MORE_RESUMES: ", 30s)) << watcher->output();
        return watcher;
    }

    // A file dropped in the instant between the scan and the notifier's start
    // is not seen; drop again while nothing has been detected.
    static void drop_until_detected(ServiceEndToEndTest& test,
                                    test_support::WatcherProcess& watcher, const std::string& name,
                                    const std::string& bytes) {
        // Five attempts of 3 s each, so a watcher that detects nothing costs about 15 s. The
        // awaited line carries the file's name, so the detection of another file does not end the
        // loop.
        for (int attempt = 0; attempt < 5; ++attempt) {
            test.drop(name, bytes);
            if (watcher.wait_for_output("New resume detected: " + name, 3s)) {
                return;
            }
        }
        // FAIL leaves only this function. The calling test runs on, and its next wait will usually
        // fail as well.
        FAIL() << "never detected: " << name << "\n" << watcher.output();
    }

    TempDir home;
    TempDir logs;
};

// Sends the same bytes under two names. Only the name differs, so the second upload can be
// recognised by its content alone.
TEST_F(ServiceEndToEndTest, ADownloadedResumeIsStoredAndItsCopyIsAlreadyProcessed) {
    ServiceProcess service({}, sqlite_only());
    ASSERT_THAT(service.url, ::testing::StartsWith("http://127.0.0.1:")) << service.log();
    const auto watcher = start_watcher(service.url);

    const std::string bytes = resume_docx("Grace Hopper", "grace.hopper@example.com");
    drop_until_detected(*this, *watcher, "grace.docx", bytes);
    ASSERT_TRUE(watcher->wait_for_output(
        "Successfully processed: Grace Hopper (grace.hopper@example.com) | Candidate ID: 1 | "
        "grace.docx",
        LINE_LIMIT))
        << watcher->output() << service.log();
    drop_until_detected(*this, *watcher, "grace (1).docx", bytes);
    ASSERT_TRUE(watcher->wait_for_output("Already processed, skipping: grace (1).docx", LINE_LIMIT))
        << watcher->output() << service.log();

    // The rows in the service's own SQLite file.
    store_test::use_sqlite(service.database());
    // Computed here from the bytes that were sent, independently of the service. It checks both
    // the stored column and the file's name in the storage folder, which is the hash plus the
    // extension.
    const std::string hash = parser::sha256_hex(bytes);
    // The join gives one row per stored resume, so a copy stored by mistake would show as a second
    // row.
    const auto rows = store_test::query(
        "SELECT c.name, c.email, r.file_name, r.file_url, r.file_hash FROM talvane_candidates c "
        "JOIN talvane_candidate_resumes r ON r.candidate_id = c.id");
    // ASSERT, since the lines below index the first row and must not run on an empty result.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text_of(rows[0][0]), "Grace Hopper");
    EXPECT_EQ(text_of(rows[0][1]), "grace.hopper@example.com");
    EXPECT_EQ(text_of(rows[0][2]), "grace.docx");
    EXPECT_EQ(text_of(rows[0][3]), (service.storage() / (hash + ".docx")).string());
    EXPECT_EQ(text_of(rows[0][4]), hash);
    EXPECT_EQ(test_support::read_text(service.storage() / (hash + ".docx")), bytes);
    EXPECT_GE(store_test::count("talvane_candidate_skills"), 1);

    // One line per request, naming the file; written right after the answer.
    EXPECT_TRUE(service.child->wait_for_output("POST /upload-resume 409 file=\"grace (1).docx\""))
        << service.log();
    // Needs no wait of its own: the first upload was answered before the copy was dropped, and the
    // copy's line has just been waited for.
    EXPECT_THAT(service.log(), HasSubstr("POST /upload-resume 200 file=\"grace.docx\" size=" +
                                         std::to_string(bytes.size())));
    EXPECT_TRUE(service.stop()) << service.log();
}

TEST_F(ServiceEndToEndTest, HostileFilesAreAnsweredAndTheServiceServesOn) {
    // The limit sits between the samples: junk.pdf with 40,000 bytes passes it and is refused for
    // its content, while huge.pdf with 8,388,617 bytes is over the 4,194,304 allowed.
    ServiceProcess service({"--max-upload-mib", "4"}, sqlite_only());
    ASSERT_FALSE(service.url.empty()) << service.log();
    // All in place before the watcher starts: its first scan sends them one
    // after another.
    drop("junk.pdf", test_documents::garbage(40000));
    drop("locked.pdf", test_documents::encrypt_pdf(resume_pdf("Eve", "eve@example.com"), "secret"));
    // The part inflates to 256 MiB while the archive's directory claims 1 KiB, so a check of the
    // declared size would let it through.
    drop("bomb.docx", test_documents::docx_bomb(256ull * 1024 * 1024, true));
    // Begins with a PDF signature, so that the size and not the file type is what the expected
    // answer names.
    drop("huge.pdf", "%PDF-1.7\n" + test_documents::garbage(8 * 1024 * 1024));
    const auto watcher = start_watcher(service.url);

    const std::vector<std::string> lines = {
        "Server rejected junk.pdf: The file is not a PDF or DOCX document",
        "Server rejected locked.pdf: The document is encrypted",
        "Server rejected bomb.docx: The document unpacks to more than the reader allows",
        "Server rejected huge.pdf: The upload exceeded the limit of 4 MiB per file",
    };
    for (const std::string& line : lines) {
        // EXPECT lets the loop go on, so one missing answer does not hide the state of the others.
        EXPECT_TRUE(watcher->wait_for_output(line, LINE_LIMIT))
            << line << "\n"
            << watcher->output() << service.log();
    }
    drop_until_detected(*this, *watcher, "fine.pdf",
                        resume_pdf("Katherine Johnson", "katherine@example.com"));
    // Candidate ID 1 also shows that none of the four refused files left a candidate behind.
    EXPECT_TRUE(watcher->wait_for_output(
        "Successfully processed: Katherine Johnson (katherine@example.com) | Candidate ID: 1 | "
        "fine.pdf",
        LINE_LIMIT))
        << watcher->output() << service.log();
    // Only the stored file is kept.
    EXPECT_EQ(std::distance(fs::directory_iterator(service.storage()), fs::directory_iterator()),
              1);
    EXPECT_TRUE(service.stop()) << service.log();
}

// The worker's limits as the program's options set them: a document that
// needs more than a second of CPU time is refused, the next one is stored.
TEST_F(ServiceEndToEndTest, ADocumentPastTheWorkersCpuTimeIsRefusedAndTheServiceServesOn) {
    ServiceProcess service({"--worker-cpu-seconds", "1"}, sqlite_only());
    ASSERT_FALSE(service.url.empty()) << service.log();
    drop("heavy.docx", service_test::heavy_docx());
    const auto watcher = start_watcher(service.url);
    EXPECT_TRUE(watcher->wait_for_output(
        "Server rejected heavy.docx: The document could not be parsed: the parser process used "
        "up its CPU time",
        LINE_LIMIT))
        << watcher->output() << service.log();
    drop_until_detected(*this, *watcher, "fine.docx",
                        resume_docx("Katherine Johnson", "katherine@example.com"));
    EXPECT_TRUE(watcher->wait_for_output(
        "Successfully processed: Katherine Johnson (katherine@example.com) | Candidate ID: 1 | "
        "fine.docx",
        LINE_LIMIT))
        << watcher->output() << service.log();
    EXPECT_TRUE(service.stop()) << service.log();
}

// A service killed outright in the middle of a parse takes its worker
// parent and the parse's child with it: nothing goes on running under init
// with the upload's temporary file open.
TEST_F(ServiceEndToEndTest, AServiceKilledMidParseLeavesNoWorkerRunning) {
    // Uses no watcher: the test uploads by itself, so that it can strike while the parse is still
    // running.
    ServiceProcess service({}, sqlite_only());
    ASSERT_FALSE(service.url.empty()) << service.log();
    const auto colon = service.url.rfind(':');
    // The last colon is the one before the port, as the first follows the scheme. stoi stops at
    // the first character that is no digit, so "41873/upload-resume" gives 41873.
    const int port = std::stoi(service.url.substr(colon + 1));
    // The upload blocks until it is answered, so it needs a thread of its own. Without
    // launch::async the call might be deferred until get(), and the loop below would wait for a
    // parse that never began.
    auto uploading = std::async(std::launch::async, [port] {
        return service_test::upload(port, service_test::heavy_docx(), "heavy.docx");
    });
    // One deadline for both loops: finding the parse and seeing its processes end share the same
    // 60 s.
    const auto until = std::chrono::steady_clock::now() + LINE_LIMIT;
    pid_t parent = -1;
    pid_t child = -1;
    // Walks down from the service to its only child, the worker parent, and on to that one's only
    // child, the parse. The latter exists only during a parse, hence the short poll; any other
    // count leaves child at -1 and the loop looks again.
    while (child <= 0 && std::chrono::steady_clock::now() < until) {
        const std::vector<pid_t> parents = service_test::children_of(service.child->pid());
        if (parents.size() == 1) {
            parent = parents.front();
            const std::vector<pid_t> children = service_test::children_of(parent);
            child = children.size() == 1 ? children.front() : -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(child, 0) << "no parse in progress\n" << service.log();

    // SIGKILL cannot be caught, so the service has no chance to end its workers itself. They have
    // to go without its help.
    service.child->signal(SIGKILL);
    ASSERT_TRUE(service.child->wait_exit(20s));
    // 0 is no HTTP status: the connection broke before an answer came.
    EXPECT_EQ(uploading.get().status, 0);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < until) {
        gone = !service_test::process_running(parent) && !service_test::process_running(child);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone) << "the worker parent " << parent << " or its child " << child
                      << " still runs";
    // Beyond the two known pids, this looks for anything else alive in the process group numbered
    // after the worker parent.
    EXPECT_THAT(service_test::live_members_of_group(parent), ::testing::IsEmpty());
}

TEST_F(ServiceEndToEndTest, OverHttpsWithTheTestAuthority) {
    const test_support::TlsFiles& tls = test_support::test_tls();
    ServiceProcess service({"--cert", tls.server_cert, "--key", tls.server_key}, sqlite_only());
    // The scheme in the reported address shows that the certificate and key were put to use,
    // before any upload is tried.
    ASSERT_THAT(service.url, ::testing::StartsWith("https://127.0.0.1:")) << service.log();
    const auto watcher = start_watcher(service.url);
    drop_until_detected(*this, *watcher, "ada.pdf", resume_pdf("Ada Byron", "ada@example.com"));
    EXPECT_TRUE(watcher->wait_for_output(
        "Successfully processed: Ada Byron (ada@example.com) | Candidate ID: 1 | ada.pdf",
        LINE_LIMIT))
        << watcher->output() << service.log();
    EXPECT_TRUE(service.stop()) << service.log();
}

TEST_F(ServiceEndToEndTest, OnMariadbTheRowsLandInTheServersDatabase) {
    STORE_USE_FRESH_MYSQL(database, logs.path() / "fallback.db");
    const store_test::MysqlServer& server = database->server();
    // The service gets the same server and database name as the test's own store, so the query
    // below reads the rows the service wrote.
    ServiceProcess service({}, {{"DB_HOST", server.host},
                                {"DB_PORT", std::to_string(server.port)},
                                {"DB_USER", server.user},
                                {"DB_PASSWORD", server.password},
                                {"DB_NAME", database->name()}});
    ASSERT_FALSE(service.url.empty()) << service.log();
    const auto watcher = start_watcher(service.url);
    const std::string bytes = resume_docx("Alan Turing", "alan.turing@example.com");
    drop_until_detected(*this, *watcher, "alan.docx", bytes);
    ASSERT_TRUE(watcher->wait_for_output(
        "Successfully processed: Alan Turing (alan.turing@example.com) | Candidate ID: 1 | "
        "alan.docx",
        LINE_LIMIT))
        << watcher->output() << service.log();
    drop_until_detected(*this, *watcher, "alan again.docx", bytes);
    ASSERT_TRUE(
        watcher->wait_for_output("Already processed, skipping: alan again.docx", LINE_LIMIT))
        << watcher->output() << service.log();

    const auto rows =
        store_test::query("SELECT file_name, file_hash FROM talvane_candidate_resumes");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text_of(rows[0][0]), "alan.docx");
    EXPECT_EQ(text_of(rows[0][1]), parser::sha256_hex(bytes));
    // The watcher's lines would read the same after a fallback, so only the absence of resumes.db
    // tells the two cases apart.
    EXPECT_FALSE(fs::exists(service.database())) << "the service fell back to SQLite";
    EXPECT_TRUE(service.stop()) << service.log();
}

// One run that must fail: its command line and environment, a piece of text its output must
// contain, and a name that tells the cases apart in failure messages.
struct BadStart {
    const char* name;
    std::vector<std::string> args;
    ChildProcess::Environment env;
    const char* message;
};

// Status 2 stands for options or settings that are wrong in themselves. Sound options that fail
// against the machine's state end with 1, as a later test checks.
TEST_F(ServiceEndToEndTest, BadOptionsAndSettingsEndTheProgramWithStatus2) {
    const std::vector<BadStart> cases = {
        {"unknown option", {"serve", "--port", "1"}, {}, "unknown option '--port'"},
        {"listen without a port", {"serve", "--listen", "127.0.0.1"}, {}, "--listen takes"},
        {"port out of range", {"serve", "--listen", "127.0.0.1:70000"}, {}, "--listen takes"},
        {"plain HTTP on all addresses", {"serve", "--listen", "0.0.0.0:0"}, {}, "--cert"},
        {"cert without key", {"serve", "--cert", "a.pem"}, {}, "go together"},
        {"no workers", {"serve", "--workers", "0"}, {}, "--workers takes"},
        {"limit not a number", {"serve", "--max-upload-mib", "lots"}, {}, "--max-upload-mib"},
        {"missing value", {"serve", "--storage"}, {}, "needs a value"},
        {"bad DB_PORT", {"serve", "--listen", "127.0.0.1:0"}, {{"DB_PORT", "33o6"}}, "DB_PORT"},
    };
    for (const BadStart& item : cases) {
        // Started directly and not through ServiceProcess, which would wait for a listening line
        // that a refused start does not print.
        ChildProcess child(RESUME_PARSER_PROGRAM, item.args, item.env, logs.path(), fs::path(),
                           logs.path() / "bad.txt");
        const auto status = child.wait_exit(20s);
        // An empty status means the program still ran after 20 s, most likely because it accepted
        // the bad setting and began to serve.
        ASSERT_TRUE(status.has_value()) << item.name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << item.name;
        EXPECT_THAT(child.output(), HasSubstr(item.message)) << item.name;
    }
    ChildProcess help(RESUME_PARSER_PROGRAM, {"serve", "--help"}, {}, logs.path(),
                      logs.path() / "help.txt", fs::path());
    const auto status = help.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The list is kept by hand: a new option that the help leaves out goes unnoticed until it is
    // added here.
    for (const char* option :
         {"--listen", "--cert", "--key", "--storage", "--workers", "--max-upload-mib",
          "--worker-cpu-seconds", "--worker-memory-mib", "--worker-timeout-seconds"}) {
        EXPECT_THAT(help.standard_output(), HasSubstr(option));
    }
}

}  // namespace

namespace {

TEST_F(ServiceEndToEndTest, AServiceThatCannotStartEndsWithStatus1) {
    ServiceProcess running({}, sqlite_only());
    ASSERT_FALSE(running.url.empty()) << running.log();
    const std::string taken =
        running.url.substr(std::string("http://").size(), running.url.find("/upload-resume") - 7);
    const fs::path blocked = logs.path() / "not-a-folder";
    test_documents::write_file(blocked, "a file where the storage folder should be");
    // The first case depends on `running` holding its port through the whole loop. The others ask
    // for port 0, so that only the certificate or the storage folder can stop them.
    const std::vector<BadStart> cases = {
        {"port in use", {"serve", "--listen", taken}, sqlite_only(), "cannot listen on"},
        {"unreadable certificate",
         {"serve", "--listen", "127.0.0.1:0", "--cert", (logs.path() / "none.pem").string(),
          "--key", (logs.path() / "none.key").string()},
         sqlite_only(),
         "cannot be used"},
        {"storage that is a file",
         {"serve", "--listen", "127.0.0.1:0", "--storage", blocked.string()},
         sqlite_only(),
         "cannot be made"},
    };
    for (const BadStart& item : cases) {
        ChildProcess child(RESUME_PARSER_PROGRAM, item.args, item.env, logs.path(), fs::path(),
                           logs.path() / "bad.txt");
        const auto status = child.wait_exit(20s);
        ASSERT_TRUE(status.has_value()) << item.name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << item.name;
        EXPECT_THAT(child.output(), HasSubstr(item.message)) << item.name << ": " << child.output();
    }
    // The first service must have come through the second one's attempt on its port and still end
    // in order.
    EXPECT_TRUE(running.stop()) << running.log();
}

}  // namespace

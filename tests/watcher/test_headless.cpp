// The resume-watcher program as a child process: HOME in a temporary folder,
// the parser service's local HTTPS stand-in as its endpoint, the test
// authority as its trust, and an interrupt to end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeParserService;
using test_support::Reply;
using test_support::TempDir;
using test_support::wait_for;

namespace {

// The limit for the process to end after an interrupt: the program ends
// within about a second; this only tells a hang from an exit.
constexpr auto EXIT_LIMIT = 10s;

// The program under test, as one child process per test.
class WatcherProcess : public test_support::WatcherProcess {
public:
    WatcherProcess(const fs::path& home, const std::string& api_url, const fs::path& stderr_file)
        : test_support::WatcherProcess(RESUME_WATCHER_PROGRAM, home, api_url, stderr_file) {}
};

// The environment that WatcherProcess gives the program.
test_support::ChildProcess::Environment watcher_environment(const fs::path& home,
                                                            const std::string& api_url) {
    return {{"HOME", home.string()},
            {"RESUME_PARSER_URL", api_url},
            {"CURL_CA_BUNDLE", test_support::test_tls().ca_cert}};
}

class HeadlessTest : public ::testing::Test {
protected:
    fs::path downloads() const { return home.path() / "Downloads"; }
    fs::path stderr_file() const { return logs.path() / "stderr.txt"; }

    static void drop(const fs::path& folder, const std::string& name, bool empty = false) {
        const fs::path part = folder / (name + ".crdownload");
        std::ofstream out(part, std::ios::binary);
        if (!empty) {
            out << "%PDF-1.4 resume of " << name;
        }
        out.close();
        fs::rename(part, folder / name);
    }

    // The notifier starts right after the scan's last line, and a file dropped
    // in that instant is not seen by the run; so drop again while no
    // detection has been logged (the readiness wait alone takes two polls).
    static void drop_until_detected(WatcherProcess& process, const fs::path& folder,
                                    const std::string& name, bool empty = false) {
        const std::string detected = "NEW_RESUME_DETECTED: New resume detected: " + name;
        for (int attempt = 0; attempt < 5; ++attempt) {
            drop(folder, name, empty);
            if (process.wait_for_output(detected, 2s)) {
                return;
            }
        }
        FAIL() << "never detected: " << name << "\n" << process.output();
    }

    static void expect_clean_exit(test_support::ChildProcess& process) {
        const auto status = process.wait_exit(EXIT_LIMIT);
        ASSERT_TRUE(status.has_value()) << "still running after the interrupt";
        EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << process.output();
    }

    // Drops new files, one name after another, until the service has been
    // asked `n` times; false once `process` has ended or time has run out.
    // For runs whose standard error cannot be read.
    bool drop_until_requested(test_support::ChildProcess& process, const fs::path& folder,
                              std::size_t n) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            drop(folder, "cv" + std::to_string(attempt) + ".pdf");
            if (wait_for([&] { return service.request_count() >= n || !process.alive(); }, 3s)) {
                return process.alive() && service.request_count() >= n;
            }
        }
        return false;
    }

    // The program in a folder of the test's own (its application directory),
    // so that its log and watcher lock meet no other test's.
    std::string program() const {
        return test_support::private_program(RESUME_WATCHER_PROGRAM, app_folder.path()).string();
    }

    TempDir home;
    TempDir logs;
    TempDir app_folder;
    FakeParserService service;
};

// A standard error that leads into a pipe whose reader has gone (`2>&1 |
// head -n 2`): the next line must not kill the program, and later files are
// still uploaded.
// One watcher per application directory, between real processes: a second
// one says who watches on standard error, writes nothing to the log and ends
// with 1; once the first is killed outright, the next one starts.
TEST_F(HeadlessTest, ASecondWatcherOnTheSameApplicationFolderIsRefusedUntilTheFirstEnds) {
    fs::create_directory(downloads());
    const auto env = watcher_environment(home.path(), service.url());
    test_support::ChildProcess first(program(), {}, env, {}, {}, logs.path() / "first.txt");
    ASSERT_TRUE(first.wait_for_output("[INFO] Watcher started on folder: ")) << first.output();

    test_support::ChildProcess second(program(), {}, env, {}, {}, logs.path() / "second.txt");
    const auto status = second.wait_exit(EXIT_LIMIT);
    ASSERT_TRUE(status.has_value()) << second.output();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(second.output(), "resume-watcher is already watching " + downloads().string() +
                                   " (pid " + std::to_string(first.pid()) + ")\n");
    const std::string log = test_support::read_text(app_folder.path() / "resume_watcher.log");
    EXPECT_EQ(log.find("Resume Automation starting..."), log.rfind("Resume Automation starting..."))
        << log;

    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait_exit(EXIT_LIMIT).has_value());
    test_support::ChildProcess third(program(), {}, env, {}, {}, logs.path() / "third.txt");
    EXPECT_TRUE(third.wait_for_output("[INFO] Watcher started on folder: ")) << third.output();
    third.signal(SIGINT);
    expect_clean_exit(third);
}

// A parser service that does not answer at start gets one WARNING line with
// its address and how to start it; a running one gets none.
TEST_F(HeadlessTest, ASilentParserServiceIsNamedOnceAtStart) {
    fs::create_directory(downloads());
    const int port = test_support::closed_port();
    struct Case {
        const char* name;
        std::string url;
        bool warned;
    };
    for (const Case& c :
         {Case{"silent", "http://127.0.0.1:" + std::to_string(port) + "/upload-resume", true},
          Case{"running", service.url(), false}}) {
        SCOPED_TRACE(c.name);
        test_support::ChildProcess process(program(), {}, watcher_environment(home.path(), c.url),
                                           {}, {}, logs.path() / (std::string(c.name) + ".txt"));
        ASSERT_TRUE(process.wait_for_output("NO_MORE_RESUMES: ")) << process.output();
        const std::string out = process.output();
        const std::string warning =
            "[WARNING] The parser service at 127.0.0.1:" + std::to_string(port) +
            " does not answer, so every upload will fail: start it with "
            "'resume-parser serve' (or 'systemctl --user start "
            "resume-parser'), or point RESUME_PARSER_URL at a running one.";
        EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
        EXPECT_EQ(out.find("does not answer") != out.rfind("does not answer"), false) << out;
        process.signal(SIGINT);
        expect_clean_exit(process);
    }
}

TEST_F(HeadlessTest, AStandardErrorWhoseReaderHasGoneKillsNothing) {
    fs::create_directory(downloads());
    const fs::path fifo = logs.path() / "stderr.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading first, so that the child's open for writing does not
    // wait for a reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The test program ignores SIGPIPE (its HTTPS stand-in does) and a child
    // would inherit that; a shell starts the watcher with the default action.
    test_support::ChildProcess process("/usr/bin/env", {"--default-signal=PIPE", program()},
                                       watcher_environment(home.path(), service.url()), {}, {},
                                       fifo);
    ASSERT_TRUE(process.started());
    std::string seen;
    const bool scanned = wait_for([&] {
        char buffer[4096];
        pollfd ready{reader, POLLIN, 0};
        while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
            const ssize_t got = ::read(reader, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        return seen.find("NO_MORE_RESUMES: No resumes found") != std::string::npos;
    });
    ::close(reader);
    ASSERT_TRUE(scanned) << seen;

    EXPECT_TRUE(drop_until_requested(process, downloads(), 1))
        << "requests: " << service.request_count();
    const auto before_interrupt = process.wait_exit(0ms);
    ASSERT_FALSE(before_interrupt.has_value())
        << "ended with status " << *before_interrupt << " (signal "
        << (WIFSIGNALED(*before_interrupt) ? WTERMSIG(*before_interrupt) : 0) << ")";
    process.signal(SIGINT);
    expect_clean_exit(process);
}

// Started with standard streams closed: nothing opened later may take their
// place, so the log file gets every line exactly once. The program runs from
// a copy beside which its own log file lies.
TEST_F(HeadlessTest, ClosedStandardStreamsAreNotTakenByTheLogFile) {
    struct Case {
        const char* label;
        const char* redirections;
    };
    for (const Case& c :
         {Case{"standard error closed", "2>&-"}, Case{"all three closed", "<&- >&- 2>&-"}}) {
        SCOPED_TRACE(c.label);
        TempDir app;
        TempDir case_home;
        fs::create_directory(case_home.path() / "Downloads");
        const fs::path program = app.path() / "resume-watcher";
        fs::copy_file(RESUME_WATCHER_PROGRAM, program);
        fs::permissions(program, fs::perms::owner_all);
        const fs::path log_file = app.path() / "resume_watcher.log";
        FakeParserService case_service;
        test_support::ChildProcess process(
            "/bin/sh", {"-c", std::string("exec \"$0\" ") + c.redirections, program.string()},
            watcher_environment(case_home.path(), case_service.url()), {}, {}, {});
        ASSERT_TRUE(process.started());
        const auto log_text = [&] {
            return fs::exists(log_file) ? test_support::read_text(log_file) : std::string();
        };
        ASSERT_TRUE(wait_for(
            [&] {
                return log_text().find("NO_MORE_RESUMES: No resumes found") != std::string::npos;
            },
            20s))
            << log_text();
        bool stored = false;
        for (int attempt = 0; attempt < 5 && !stored; ++attempt) {
            drop(case_home.path() / "Downloads", "cv.pdf");
            stored = wait_for(
                [&] { return log_text().find("Successfully processed") != std::string::npos; }, 5s);
        }
        ASSERT_TRUE(stored) << log_text();
        process.signal(SIGTERM);
        ASSERT_TRUE(process.wait_exit(EXIT_LIMIT).has_value());

        const std::string text = log_text();
        std::size_t lines = 0;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = text.substr(start, end - start + 1);
            EXPECT_TRUE(test_support::starts_with_stamp(line)) << line;
            const std::string message = line.substr(line.find("] ") + 2);
            std::size_t copies = 0;
            for (auto at = text.find(message); at != std::string::npos;
                 at = text.find(message, at + 1)) {
                ++copies;
            }
            EXPECT_EQ(copies, 1u) << message;
            ++lines;
        }
        EXPECT_GE(lines, 5u) << text;
    }
}

TEST_F(HeadlessTest, UploadsARenamedDownloadAndEndsOnAnInterrupt) {
    fs::create_directory(downloads());
    WatcherProcess process(home.path(), service.url(), stderr_file());
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.wait_for_output("Scanning folder for resumes: " + downloads().string()));
    ASSERT_TRUE(process.wait_for_output(
        "[INFO] NO_MORE_RESUMES: No resumes found in this folder. Please add new resumes or "
        "choose another folder."));
    drop_until_detected(process, downloads(), "cv.pdf");
    ASSERT_TRUE(process.wait_for_output(
        "Successfully processed: Ada (ada@example.com) | Candidate ID: 1 | cv.pdf"))
        << process.output();

    const std::string out = process.output();
    EXPECT_NE(out.find("[INFO] Resume Automation starting...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] API Server: " + service.url() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] Watcher started on folder: " + downloads().string() + "\n"),
              std::string::npos);
    EXPECT_LT(out.find("Resume Automation starting..."), out.find("API Server:"));
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;

    process.signal(SIGINT);
    expect_clean_exit(process);
}

// Event threads are daemon threads: an upload that the service never answers
// must neither hold the process nor crash it at exit.
TEST_F(HeadlessTest, AnInterruptEndsTheProgramWhileAnUploadHangs) {
    for (int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number);
        FakeParserService silent;
        Reply hang;
        hang.never_answer = true;
        silent.set_reply(hang);
        TempDir case_home;
        fs::create_directory(case_home.path() / "Downloads");
        WatcherProcess process(case_home.path(), silent.url(), stderr_file());
        ASSERT_TRUE(process.started());
        ASSERT_TRUE(process.wait_for_output("[INFO] NO_MORE_RESUMES: No resumes found"));
        drop_until_detected(process, case_home.path() / "Downloads", "hanging.pdf");
        ASSERT_TRUE(wait_for([&] { return silent.request_count() == 1; }, 20s)) << process.output();

        process.signal(number);
        expect_clean_exit(process);
        silent.stop();
    }
}

// An empty file never becomes ready: its event thread sits in the 30-second
// readiness wait when the interrupt comes.
TEST_F(HeadlessTest, AnInterruptEndsTheProgramDuringAReadinessWait) {
    fs::create_directory(downloads());
    WatcherProcess process(home.path(), service.url(), stderr_file());
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.wait_for_output("[INFO] NO_MORE_RESUMES: No resumes found"));
    drop_until_detected(process, downloads(), "empty.pdf", true);

    process.signal(SIGINT);
    expect_clean_exit(process);
    EXPECT_EQ(process.output().find("File was not ready for processing"), std::string::npos);
    EXPECT_EQ(service.request_count(), 0U);
}

TEST_F(HeadlessTest, WithoutADownloadsFolderItReportsAndStaysIdleUntilInterrupted) {
    WatcherProcess process(home.path(), service.url(), stderr_file());
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(
        process.wait_for_output("[ERROR] Watch folder does not exist: " + downloads().string()));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(process.alive());
    EXPECT_EQ(process.output().find("Watcher stopped."), std::string::npos);

    process.signal(SIGINT);
    expect_clean_exit(process);
}

// inotify's per-user limits, lowered to nothing inside a user namespace of
// the program's own (the limits there are the namespace's; the machine's stay
// untouched). The line names the limit instead of a full disk or too many
// open files.
TEST_F(HeadlessTest, AnInotifyLimitIsNamedInTheLine) {
    if (std::system("unshare --user --map-root-user true > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "user namespaces are not available here";
    }
    struct Case {
        const char* limit_file;
        const char* named;
        std::string generic;
    };
    for (const Case& c : {Case{"max_inotify_watches", "fs.inotify.max_user_watches",
                               std::generic_category().message(ENOSPC)},
                          Case{"max_inotify_instances", "fs.inotify.max_user_instances",
                               std::generic_category().message(EMFILE)}}) {
        SCOPED_TRACE(c.named);
        TempDir case_home;
        fs::create_directory(case_home.path() / "Downloads");
        const fs::path err = logs.path() / (std::string(c.limit_file) + ".txt");
        test_support::ChildProcess process(
            "/usr/bin/unshare",
            {"--user", "--map-root-user", "/bin/sh", "-c",
             std::string("echo 0 > /proc/sys/user/") + c.limit_file + " && exec \"$0\"", program()},
            watcher_environment(case_home.path(), service.url()), {}, {}, err);
        ASSERT_TRUE(process.started());
        const std::string expected =
            "[ERROR] Watch folder cannot be watched: " + (case_home.path() / "Downloads").string() +
            " (";
        ASSERT_TRUE(process.wait_for_output(expected)) << process.output();
        const std::string out = process.output();
        const std::string line =
            out.substr(out.find(expected), out.find('\n', out.find(expected)) - out.find(expected));
        EXPECT_NE(line.find(c.named), std::string::npos) << line;
        EXPECT_EQ(line.find(c.generic), std::string::npos) << line;
        process.signal(SIGINT);
        expect_clean_exit(process);
    }
}

// The password database's home directory of the user running the tests.
std::string passwd_home() {
    std::vector<char> buffer(1 << 16);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return {};
    }
    return found->pw_dir;
}

// Without a usable HOME the folder must not become the relative path
// "Downloads" of whatever the working directory is: the password database
// names the home directory instead.
TEST_F(HeadlessTest, WithoutAUsableHomeTheHomeComesFromThePasswordDatabase) {
    const std::string home_dir = passwd_home();
    ASSERT_FALSE(home_dir.empty());
    const std::string folder = (fs::path(home_dir) / "Downloads").string();
    struct Case {
        const char* label;
        std::optional<std::string> home;
    };
    for (const Case& c :
         {Case{"unset", std::nullopt}, Case{"empty", ""}, Case{"relative", "Downloads/.."}}) {
        SCOPED_TRACE(c.label);
        TempDir cwd;
        fs::create_directory(cwd.path() / "Downloads");
        drop(cwd.path() / "Downloads", "stray-in-working-folder.pdf");
        auto env = watcher_environment(home.path(), service.url());
        env["HOME"] = c.home;
        const fs::path err = logs.path() / (std::string(c.label) + ".txt");
        test_support::ChildProcess process(program(), {}, env, cwd.path(), {}, err);
        ASSERT_TRUE(process.started());
        ASSERT_TRUE(process.wait_for_output("Watcher started on folder: ")) << process.output();
        // The scan (or the missing folder) is done once either line is out.
        ASSERT_TRUE(wait_for(
            [&] {
                const std::string out = process.output();
                return out.find("Watch folder does not exist: ") != std::string::npos ||
                       out.find("NO_MORE_RESUMES: ") != std::string::npos;
            },
            30s))
            << process.output();
        const std::string out = process.output();
        EXPECT_NE(out.find("[INFO] Watcher started on folder: " + folder + "\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("stray-in-working-folder.pdf"), std::string::npos) << out;
        process.signal(SIGINT);
        expect_clean_exit(process);
    }
}

// Neither HOME nor an entry in the password database (a user id that has
// none): one ERROR line, no run, exit status 1.
TEST_F(HeadlessTest, WithNoHomeAtAllItReportsAndStartsNoRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as a user id without an entry";
    }
    uid_t uid = 54321;
    while (::getpwuid(uid) != nullptr) {
        ++uid;
    }
    const std::string id = std::to_string(uid);
    auto env = watcher_environment(home.path(), service.url());
    env["HOME"] = std::nullopt;
    TempDir cwd;
    fs::create_directory(cwd.path() / "Downloads");
    test_support::ChildProcess process(
        "/usr/bin/setpriv",
        {"--reuid=" + id, "--regid=" + id, "--clear-groups", RESUME_WATCHER_PROGRAM}, env,
        cwd.path(), {}, stderr_file());
    ASSERT_TRUE(process.started());
    const auto status = process.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running\n" << process.output();
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << process.output();
    const std::string out = process.output();
    EXPECT_NE(out.find("[ERROR] No home directory: HOME is not set to an absolute path and the "
                       "password database has no entry for this user; there is no folder to "
                       "watch.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[INFO] API Server: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Watcher started on folder"), std::string::npos) << out;
}

// The headless program takes the access token from the .env of its working
// folder and sends it with every upload, never showing it.
TEST_F(HeadlessTest, TheTokenFromDotEnvGoesWithTheUploadAndIsNeverShown) {
    fs::create_directory(downloads());
    TempDir work;
    work.write(".env", "RESUME_PARSER_TOKEN='dotenv-TOKEN-2f3a'\n");
    auto env = watcher_environment(home.path(), service.url());
    env["RESUME_PARSER_TOKEN"] = std::nullopt;
    test_support::ChildProcess process(program(), {}, env, work.path(), {}, stderr_file());
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.wait_for_output("Watcher started on folder: ")) << process.output();
    ASSERT_TRUE(drop_until_requested(process, downloads(), 1)) << process.output();
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    const auto authorization = requests.front().headers.find("Authorization");
    ASSERT_NE(authorization, requests.front().headers.end());
    EXPECT_EQ(authorization->second, "Bearer dotenv-TOKEN-2f3a");
    process.signal(SIGTERM);
    expect_clean_exit(process);
    EXPECT_EQ(process.output().find("TOKEN"), std::string::npos) << process.output();
}

TEST_F(HeadlessTest, ARefusedServiceUrlIsReportedAtStart) {
    fs::create_directory(downloads());
    const std::string url = "http://resume-parser.example.com/upload-resume";
    WatcherProcess process(home.path(), url, stderr_file());
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.wait_for_output("Watcher started on folder: "));
    const std::string out = process.output();
    const auto shown = out.find("[INFO] API Server: " + url + "\n");
    ASSERT_NE(shown, std::string::npos) << out;
    EXPECT_NE(out.find("[ERROR] ", shown), std::string::npos) << out;

    process.signal(SIGTERM);
    expect_clean_exit(process);
}

// A credential in the user part or in the query of the URL is hidden in
// the start line; the rest of the URL is shown as it is.
TEST_F(HeadlessTest, ACredentialInTheServiceUrlIsNeverShown) {
    fs::create_directory(downloads());
    const std::string address = "127.0.0.1:" + std::to_string(service.port());
    struct Case {
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"https://desk:s3cret-word@" + address + "/upload-resume",
         "https://***@" + address + "/upload-resume"},
        {"https://" + address + "/upload-resume?access_token=s3cret-word",
         "https://" + address + "/upload-resume?***"},
        {"https://desk:s3cret-word@" + address + "/upload-resume?key=s3cret-word#s3cret-word",
         "https://***@" + address + "/upload-resume?***"},
        {"https://" + address + "/upload-resume#s3cret-word",
         "https://" + address + "/upload-resume#***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        WatcherProcess process(home.path(), c.url, stderr_file());
        ASSERT_TRUE(process.started());
        ASSERT_TRUE(process.wait_for_output("Watcher started on folder: "));
        const std::string out = process.output();
        EXPECT_NE(out.find("[INFO] API Server: " + c.shown + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("s3cret-word"), std::string::npos) << out;

        process.signal(SIGINT);
        expect_clean_exit(process);
    }
}

}  // namespace

// The resume-watcher program as a child process: HOME in a temporary folder,
// the parser service's local HTTPS stand-in as its endpoint, the test
// authority as its trust, and an interrupt to end it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

    static void expect_clean_exit(WatcherProcess& process) {
        const auto status = process.wait_exit(EXIT_LIMIT);
        ASSERT_TRUE(status.has_value()) << "still running after the interrupt";
        EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << process.output();
    }

    TempDir home;
    TempDir logs;
    FakeParserService service;
};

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

TEST_F(HeadlessTest, ACredentialInTheServiceUrlIsNeverShown) {
    fs::create_directory(downloads());
    const std::string url =
        "https://desk:s3cret-word@127.0.0.1:" + std::to_string(service.port()) + "/upload-resume";
    WatcherProcess process(home.path(), url, stderr_file());
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.wait_for_output("Watcher started on folder: "));
    const std::string out = process.output();
    EXPECT_NE(out.find("[INFO] API Server: https://***@127.0.0.1:" +
                       std::to_string(service.port()) + "/upload-resume\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("s3cret-word"), std::string::npos) << out;

    process.signal(SIGINT);
    expect_clean_exit(process);
}

}  // namespace

// The desktop program as a child process: closing its window ends it at once
// while a run is busy, and the real resume-automation program refuses to start
// without a display or with a broken store setting.
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeParserService;
using test_support::Reply;
using test_support::TempDir;
using test_support::wait_for;

namespace {

// Only tells a hang from an end: the program ends within about a second.
constexpr auto HANG_LIMIT = 15s;
// Start-up of a child under a sanitizer can take a while.
constexpr auto START_LIMIT = 60s;

// A child with its standard output and error in files of `output_dir`.
std::unique_ptr<test_support::ChildProcess> start_program(
    const std::string& program, const std::vector<std::string>& args,
    const test_support::ChildProcess::Environment& env, const fs::path& cwd,
    const fs::path& output_dir) {
    return std::make_unique<test_support::ChildProcess>(
        program, args, env, cwd, output_dir / "stdout.txt", output_dir / "stderr.txt");
}

// The child ended by itself with `code` and no sanitizer spoke.
void expect_clean_end(test_support::ChildProcess& child, std::optional<int> status, int code) {
    ASSERT_TRUE(status.has_value()) << "still running\nstderr:\n" << child.output();
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "\nstderr:\n" << child.output();
    EXPECT_EQ(WEXITSTATUS(*status), code) << child.output();
    const std::string err = child.output();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "WARNING: ThreadSanitizer", "runtime error"}) {
        EXPECT_EQ(err.find(report), std::string::npos) << report << " in:\n" << err;
    }
}

// ---- closing the window while a run is busy ---------------------------------

class CloseTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        home = work.path() / "home";
        folder = work.path() / "watched";
        output = work.path() / "output";
        fs::create_directories(home / "Downloads");
        fs::create_directories(folder);
        fs::create_directories(output);
    }

    std::unique_ptr<test_support::ChildProcess> start_child(const std::string& mode) {
        return start_program(CLOSE_CHILD_PROGRAM,
                             std::vector<std::string>{mode, work.path().string(), folder.string()},
                             test_support::ChildProcess::Environment{
                                 {"HOME", home.string()},
                                 {"RESUME_PARSER_URL", service.url()},
                                 {"CURL_CA_BUNDLE", test_support::test_tls().ca_cert},
                                 {"QT_QPA_PLATFORM", std::string("offscreen")}},
                             work.path(), output);
    }

    TempDir work;
    fs::path home;
    fs::path folder;
    fs::path output;
    FakeParserService service;
};

TEST_P(CloseTest, ClosingTheWindowEndsTheProgramPromptlyAndCleanly) {
    const std::string mode = GetParam();
    if (mode == "uploading") {
        Reply silent;
        silent.never_answer = true;
        service.set_reply(silent);
        test_support::write_text(folder / "x.pdf", "%PDF-1.4 resume of Ada");
    } else {
        // Never ready: it stays empty.
        test_support::write_text(folder / "x.pdf", "");
    }

    auto child = start_child(mode);
    ASSERT_TRUE(child->started());
    if (mode == "uploading") {
        ASSERT_TRUE(wait_for([&] { return service.request_count() >= 1; }, START_LIMIT))
            << "the upload never reached the stand-in\nstderr:\n"
            << child->output();
        test_support::write_text(work.path() / "close-now", "");
    }
    ASSERT_TRUE(wait_for(
        [&] { return child->standard_output().find("closing") != std::string::npos; }, START_LIMIT))
        << "the child never closed its window\nstderr:\n"
        << child->output();

    expect_clean_end(*child, child->wait_exit(HANG_LIMIT), 0);
    const std::string err = child->output();
    if (mode == "scanning") {
        // The window closed during the readiness wait, before any upload.
        EXPECT_NE(err.find("Found 1 resume(s)"), std::string::npos) << err;
        EXPECT_EQ(err.find("Uploading resume to server"), std::string::npos) << err;
        EXPECT_EQ(service.request_count(), 0u);
    } else {
        // The window closed while the upload waited for its answer.
        EXPECT_NE(err.find("Uploading resume to server: x.pdf"), std::string::npos) << err;
        EXPECT_EQ(err.find("Successfully processed"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("[ERROR]"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(WhileTheRun, CloseTest, ::testing::Values("uploading", "scanning"),
                         [](const ::testing::TestParamInfo<const char*>& case_info) {
                             return std::string(case_info.param);
                         });

// ---- the real program refusing to start --------------------------------------

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = work.path() / "home";
        cwd = work.path() / "cwd";
        output = work.path() / "output";
        fs::create_directories(home);
        fs::create_directories(cwd);
        fs::create_directories(output);
    }

    // The store's settings come from the environment only: no DB_* but the
    // ones given, HOME and the working directory in a fresh folder.
    test_support::ChildProcess::Environment environment() const {
        return {{"HOME", home.string()},          {"DB_HOST", std::nullopt},
                {"DB_USER", std::nullopt},        {"DB_PASSWORD", std::nullopt},
                {"DB_NAME", std::nullopt},        {"DB_PORT", std::nullopt},
                {"DISPLAY", std::nullopt},        {"WAYLAND_DISPLAY", std::nullopt},
                {"QT_QPA_PLATFORM", std::nullopt}};
    }

    // The programs in a folder of the test's own, their application
    // directory: their log, store and lock meet no other test's.
    fs::path bin() const {
        fs::create_directories(work.path() / "bin");
        return work.path() / "bin";
    }
    std::string desktop() const {
        return test_support::private_program(RESUME_AUTOMATION_PROGRAM, bin()).string();
    }
    std::string headless() const {
        return test_support::private_program(RESUME_WATCHER_PROGRAM, bin()).string();
    }

    TempDir work;
    fs::path home;
    fs::path cwd;
    fs::path output;
};

TEST_F(ProgramTest, WithoutADisplayItNamesTheHeadlessWatcherAndExitsOne) {
    const auto child = start_program(desktop(), {}, environment(), cwd, output);
    ASSERT_TRUE(child->started());
    expect_clean_end(*child, child->wait_exit(START_LIMIT), 1);
    const std::string err = child->output();
    EXPECT_NE(err.find("needs a graphical display"), std::string::npos) << err;
    EXPECT_NE(err.find("headless watcher"), std::string::npos) << err;
    EXPECT_NE(err.find("resume-watcher"), std::string::npos) << err;
}

// The libraries the dynamic loader maps before main: libcurl (and with it
// some thirty more) is opened at its first use, after the first frame, and
// the window needs no network library of Qt's.
TEST_F(ProgramTest, StartsWithoutLibcurlOrQtNetworkAmongItsLibraries) {
    auto env = environment();
    // The loader lists what it would map and ends before main.
    env["LD_TRACE_LOADED_OBJECTS"] = "1";
    const auto child = start_program(desktop(), {}, env, cwd, output);
    ASSERT_TRUE(child->started());
    expect_clean_end(*child, child->wait_exit(START_LIMIT), 0);
    std::ifstream in(output / "stdout.txt");
    const std::string listed((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    ASSERT_NE(listed.find("libQt6Widgets.so.6"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("libcurl"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("libQt6Network"), std::string::npos) << listed;
}

// An X display number that no server serves: no socket and no lock file.
std::string unserved_display() {
    for (int n = 900; n < 1900; ++n) {
        std::error_code error;
        const std::string number = std::to_string(n);
        if (!fs::exists("/tmp/.X11-unix/X" + number, error) &&
            !fs::exists("/tmp/.X" + number + "-lock", error)) {
            return ":" + number;
        }
    }
    return ":1899";
}

// Qt would abort with a core dump when its X11 display cannot be opened: a
// DISPLAY that no server serves, or none while another display variable or
// the X11 platform itself is set. The program says so and names the
// headless watcher instead.
TEST_F(ProgramTest, WithADisplayThatCannotBeOpenedItNamesTheHeadlessWatcherAndExitsOne) {
    const std::string display = unserved_display();
    struct Case {
        const char* name;
        test_support::ChildProcess::Environment set;
        std::string said;
    };
    const Case cases[] = {
        {"unserved DISPLAY",
         {{"DISPLAY", display}},
         "cannot open the graphical display \"" + display + "\""},
        {"WAYLAND_DISPLAY only",
         {{"WAYLAND_DISPLAY", std::string("wayland-99")}},
         "needs a graphical display, and none was found (DISPLAY is not set)"},
        {"X11 platform without DISPLAY",
         {{"QT_QPA_PLATFORM", std::string("xcb")}},
         "needs a graphical display, and none was found (DISPLAY is not set)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = environment();
        for (const auto& [name, value] : c.set) {
            env[name] = value;
        }
        const fs::path out = output / std::to_string(n++);
        fs::create_directories(out);
        const auto child = start_program(desktop(), {}, env, cwd, out);
        ASSERT_TRUE(child->started());
        expect_clean_end(*child, child->wait_exit(START_LIMIT), 1);
        const std::string err = child->output();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_NE(err.find("headless watcher"), std::string::npos) << err;
        EXPECT_NE(err.find("resume-watcher"), std::string::npos) << err;
        // Said before the store is set up, which may try a server first.
        EXPECT_EQ(err.find("Falling back"), std::string::npos) << err;
    }
}

// A refused parser-service URL is reported at start, as the headless watcher
// does, not only at the first upload: on standard error, in the log file and
// in the console.
TEST_F(ProgramTest, ARefusedServiceUrlGetsItsErrorLineAtStart) {
    auto env = environment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["RESUME_PARSER_URL"] = "http://example.com/upload-resume";
    const auto child = start_program(desktop(), {}, env, cwd, output);
    ASSERT_TRUE(child->started());
    const std::string wanted =
        "[ERROR] The parser service URL (scheme \"http\", host \"example.com\") is refused";
    const bool reported = child->wait_for_output(wanted, START_LIMIT);
    child->signal(SIGTERM);
    child->wait_exit(HANG_LIMIT);
    EXPECT_TRUE(reported) << child->output();
}

TEST_F(ProgramTest, ABrokenPortSettingEndsItWithTwoBeforeAnyWindow) {
    auto env = environment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["DB_PORT"] = "abc";
    const auto child = start_program(desktop(), {}, env, cwd, output);
    ASSERT_TRUE(child->started());
    // A window would keep the program in its event loop until closed, so an
    // end by itself means none was opened.
    expect_clean_end(*child, child->wait_exit(START_LIMIT), 2);
    const std::string err = child->output();
    EXPECT_NE(err.find("DB_PORT must be a whole number, got 'abc'"), std::string::npos) << err;
    EXPECT_EQ(err.find("graphical display"), std::string::npos) << err;
}

// ---- one watcher per application directory ----------------------------------

// Two copies of the programs in one folder share one application directory
// and so one watcher lock: a second window brings the first to the front and
// ends, a headless watcher is refused while a window holds the lock, and a
// window killed outright never blocks the next start.
class SingleInstanceTest : public ProgramTest {
protected:
    test_support::ChildProcess::Environment window_environment() const {
        auto env = environment();
        env["QT_QPA_PLATFORM"] = "offscreen";
        env["RESUME_PARSER_URL"] =
            "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/upload-resume";
        env["DB_HOST"] = "127.0.0.1";
        env["DB_PORT"] = std::to_string(test_support::closed_port());
        return env;
    }
    fs::path out(const std::string& name) const {
        fs::create_directories(output / name);
        return output / name;
    }
    // The window listens once its lock file names it and its socket is there.
    bool window_is_up(const test_support::ChildProcess& child) const {
        return test_support::wait_for(
            [&] {
                std::error_code error;
                return fs::exists(bin() / "resume-automation.socket", error) &&
                       fs::exists(bin() / "resume-watcher.lock", error) &&
                       test_support::read_text(bin() / "resume-watcher.lock")
                               .rfind(std::to_string(child.pid()) + "\n", 0) == 0;
            },
            START_LIMIT);
    }
    fs::path downloads() const { return home / "Downloads"; }
};

TEST_F(SingleInstanceTest, ASecondWindowBringsTheFirstToTheFrontAndEnds) {
    fs::create_directories(downloads());
    const auto first = start_program(desktop(), {}, window_environment(), cwd, out("first"));
    ASSERT_TRUE(first->started());
    ASSERT_TRUE(window_is_up(*first)) << first->output();

    const auto second = start_program(desktop(), {}, window_environment(), cwd, out("second"));
    ASSERT_TRUE(second->started());
    expect_clean_end(*second, second->wait_exit(START_LIMIT), 0);
    EXPECT_NE(second->output().find("resume-automation is already running (pid " +
                                    std::to_string(first->pid()) +
                                    "); its window was brought to the front."),
              std::string::npos)
        << second->output();
    EXPECT_TRUE(first->wait_for_output(
        "[INFO] Another start of resume-automation brought this window to the front.", HANG_LIMIT))
        << first->output();
    EXPECT_TRUE(first->alive());
    // Its parser service (a closed port) does not answer: one WARNING says so.
    EXPECT_TRUE(first->wait_for_output(
        "does not answer, so every upload will fail: start it with 'resume-parser serve'",
        START_LIMIT))
        << first->output();
    first->signal(SIGTERM);
    first->wait_exit(HANG_LIMIT);
}

TEST_F(SingleInstanceTest,
       AWatcherIsRefusedWhileAWindowHoldsTheFolderAndAKilledWindowBlocksNothing) {
    fs::create_directories(downloads());
    const auto window = start_program(desktop(), {}, window_environment(), cwd, out("window"));
    ASSERT_TRUE(window->started());
    ASSERT_TRUE(window_is_up(*window)) << window->output();

    const auto refused = start_program(headless(), {}, window_environment(), cwd, out("refused"));
    ASSERT_TRUE(refused->started());
    expect_clean_end(*refused, refused->wait_exit(START_LIMIT), 1);
    EXPECT_EQ(refused->output(), "resume-automation is already watching " + downloads().string() +
                                     " (pid " + std::to_string(window->pid()) + ")\n");

    // Killed outright: no clean-up of its own, the kernel drops the lock.
    window->signal(SIGKILL);
    window->wait_exit(HANG_LIMIT);
    const auto watcher = start_program(headless(), {}, window_environment(), cwd, out("watcher"));
    ASSERT_TRUE(watcher->started());
    EXPECT_TRUE(watcher->wait_for_output(
        "[INFO] Watcher started on folder: " + downloads().string(), START_LIMIT))
        << watcher->output();

    // Now the watcher holds it: a window opens all the same and says who
    // watches (Start then refuses, see the window's tests).
    const auto late = start_program(desktop(), {}, window_environment(), cwd, out("late"));
    ASSERT_TRUE(late->started());
    EXPECT_TRUE(late->wait_for_output("[WARNING] resume-watcher is already watching " +
                                          downloads().string() + " (pid " +
                                          std::to_string(watcher->pid()) + "): Start waits",
                                      START_LIMIT))
        << late->output();
    EXPECT_TRUE(late->alive());
    late->signal(SIGTERM);
    late->wait_exit(HANG_LIMIT);
    watcher->signal(SIGTERM);
    expect_clean_end(*watcher, watcher->wait_exit(HANG_LIMIT), 0);
}

}  // namespace

// The desktop program as a child process: closing its window ends it at once
// while a run is busy, and the real resume-automation program refuses to start
// without a display or with a broken store setting.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

extern char** environ;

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

// One child process with its own environment changes, working directory and
// standard output and error in files. A child still running when the object
// goes is killed and reaped.
class Child {
public:
    // `env` sets a variable to its value, or removes it when the value is
    // nothing.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env, const fs::path& cwd,
          const fs::path& output_dir)
        : _stdout_file(output_dir / "stdout.txt"), _stderr_file(output_dir / "stderr.txt") {
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (env.find(name) == env.end()) {
                entries.push_back(entry);
            }
        }
        for (const auto& [name, value] : env) {
            if (value) {
                entries.push_back(name + "=" + *value);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, _stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, _stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            _pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Child() {
        if (_pid > 0 && !_status) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return _pid > 0; }
    std::string out() const { return test_support::read_text(_stdout_file); }
    std::string err() const { return test_support::read_text(_stderr_file); }

    // The wait status once the child has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        wait_for(
            [this] {
                int status = 0;
                if (!_status && ::waitpid(_pid, &status, WNOHANG) == _pid) {
                    _status = status;
                }
                return _status.has_value();
            },
            timeout, 10ms);
        return _status;
    }

private:
    fs::path _stdout_file;
    fs::path _stderr_file;
    pid_t _pid = -1;
    std::optional<int> _status;
};

// The child ended by itself with `code` and no sanitizer spoke.
void expect_clean_end(Child& child, std::optional<int> status, int code) {
    ASSERT_TRUE(status.has_value()) << "still running\nstderr:\n" << child.err();
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "\nstderr:\n" << child.err();
    EXPECT_EQ(WEXITSTATUS(*status), code) << child.err();
    const std::string err = child.err();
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

    std::unique_ptr<Child> start_child(const std::string& mode) {
        return std::make_unique<Child>(
            CLOSE_CHILD_PROGRAM,
            std::vector<std::string>{mode, work.path().string(), folder.string()},
            std::map<std::string, std::optional<std::string>>{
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
            << child->err();
        test_support::write_text(work.path() / "close-now", "");
    }
    ASSERT_TRUE(
        wait_for([&] { return child->out().find("closing") != std::string::npos; }, START_LIMIT))
        << "the child never closed its window\nstderr:\n"
        << child->err();

    expect_clean_end(*child, child->wait_exit(HANG_LIMIT), 0);
    const std::string err = child->err();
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
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"HOME", home.string()},          {"DB_HOST", std::nullopt},
                {"DB_USER", std::nullopt},        {"DB_PASSWORD", std::nullopt},
                {"DB_NAME", std::nullopt},        {"DB_PORT", std::nullopt},
                {"DISPLAY", std::nullopt},        {"WAYLAND_DISPLAY", std::nullopt},
                {"QT_QPA_PLATFORM", std::nullopt}};
    }

    TempDir work;
    fs::path home;
    fs::path cwd;
    fs::path output;
};

TEST_F(ProgramTest, WithoutADisplayItNamesTheHeadlessWatcherAndExitsOne) {
    Child child(RESUME_AUTOMATION_PROGRAM, {}, environment(), cwd, output);
    ASSERT_TRUE(child.started());
    expect_clean_end(child, child.wait_exit(START_LIMIT), 1);
    const std::string err = child.err();
    EXPECT_NE(err.find("needs a graphical display"), std::string::npos) << err;
    EXPECT_NE(err.find("headless watcher"), std::string::npos) << err;
    EXPECT_NE(err.find("resume-watcher"), std::string::npos) << err;
}

TEST_F(ProgramTest, ABrokenPortSettingEndsItWithTwoBeforeAnyWindow) {
    auto env = environment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["DB_PORT"] = "abc";
    Child child(RESUME_AUTOMATION_PROGRAM, {}, env, cwd, output);
    ASSERT_TRUE(child.started());
    // A window would keep the program in its event loop until closed, so an
    // end by itself means none was opened.
    expect_clean_end(child, child.wait_exit(START_LIMIT), 2);
    const std::string err = child.err();
    EXPECT_NE(err.find("DB_PORT must be a whole number, got 'abc'"), std::string::npos) << err;
    EXPECT_EQ(err.find("graphical display"), std::string::npos) << err;
}

}  // namespace

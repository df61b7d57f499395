// The options of the two programs: --version prints the project's version
// and ends, without a display and without starting a run; anything else is
// refused with status 2 before the program does anything.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct OptionCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int code;
    std::string standard_output;  // exactly
    std::string error_part;       // a part of standard error
};

void PrintTo(const OptionCase& c, std::ostream* out) {
    *out << c.name;
}

class ProgramOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ProgramOptionsTest, VersionOrRefusal) {
    const OptionCase& c = GetParam();
    test_support::TempDir work;
    fs::create_directories(work.path() / "home" / "Downloads");
    // No display: --version must not need one. HOME points at an empty
    // folder, where a started watcher run would show in its log.
    const test_support::ChildProcess::Environment env{
        {"HOME", (work.path() / "home").string()}, {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},         {"QT_QPA_PLATFORM", std::nullopt},
        {"DB_PORT", std::string("not a port")},  // the store must not be loaded
    };
    test_support::ChildProcess child(c.program, c.args, env, work.path(), work.path() / "out.txt",
                                     work.path() / "err.txt");
    ASSERT_TRUE(child.started());
    const auto status = child.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "still running: " << child.output();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.code) << child.output();
    EXPECT_EQ(child.standard_output(), c.standard_output);
    EXPECT_NE(child.output().find(c.error_part), std::string::npos) << child.output();
    EXPECT_EQ(child.output().find("Watcher started"), std::string::npos) << child.output();
}

const std::string VERSION = RESUME_VERSION;

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOptionsTest,
    ::testing::Values(
        OptionCase{"WatcherVersion",
                   RESUME_WATCHER_PROGRAM,
                   {"--version"},
                   0,
                   "resume-watcher " + VERSION + "\n",
                   ""},
        OptionCase{"DesktopVersion",
                   RESUME_AUTOMATION_PROGRAM,
                   {"--version"},
                   0,
                   "resume-automation " + VERSION + "\n",
                   ""},
        OptionCase{"WatcherUnknownOption",
                   RESUME_WATCHER_PROGRAM,
                   {"--folder"},
                   2,
                   "",
                   "resume-watcher: unknown option '--folder'\nusage: resume-watcher [--version]"},
        OptionCase{"WatcherVersionWithMore",
                   RESUME_WATCHER_PROGRAM,
                   {"--version", "x"},
                   2,
                   "",
                   "unknown option '--version'"},
        OptionCase{"DesktopUnknownOption",
                   RESUME_AUTOMATION_PROGRAM,
                   {"-platform"},
                   2,
                   "",
                   "resume-automation: unknown option '-platform'\nusage: resume-automation "
                   "[--version]"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace

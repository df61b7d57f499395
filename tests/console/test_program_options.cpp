// The options of the two programs: --version prints the project's version
// and --help the usage with every setting, and each ends without a display
// and without starting a run; anything else is refused with status 2 before
// the program does anything.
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

// An expected standard output that starts with HELP_MARK is a help text: the
// output starts with the rest and names every setting.
constexpr const char* HELP_MARK = "help:";
std::string help_start(const std::string& program) {
    return HELP_MARK + ("Usage: " + program + " [--help] [--version]\n\n");
}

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
    if (c.standard_output.rfind(HELP_MARK, 0) == 0) {
        const std::string out = child.standard_output();
        EXPECT_EQ(out.rfind(c.standard_output.substr(std::string(HELP_MARK).size()), 0), 0u) << out;
        for (const char* setting : {"RESUME_PARSER_URL", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                    "CURL_CA_BUNDLE", "--version"}) {
            EXPECT_NE(out.find(setting), std::string::npos) << setting << " in\n" << out;
        }
    } else {
        EXPECT_EQ(child.standard_output(), c.standard_output);
    }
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
                   "resume-watcher: unknown option '--folder'\nusage: resume-watcher [--help] "
                   "[--version]"},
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
                   "[--help] [--version]"},
        // --help prints the usage and every setting, without a display and
        // without loading the store or starting a run.
        OptionCase{
            "WatcherHelp", RESUME_WATCHER_PROGRAM, {"--help"}, 0, help_start("resume-watcher"), ""},
        OptionCase{"DesktopHelp",
                   RESUME_AUTOMATION_PROGRAM,
                   {"--help"},
                   0,
                   help_start("resume-automation"),
                   ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace

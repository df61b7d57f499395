// Where the watcher keeps its log: beside a program whose folder the user may
// write to, else in a private folder under the user's data home. Real
// folders with real permissions; as root, the read-only case runs in a child
// that has given up root, since root may write everywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

constexpr uid_t NOBODY = 65534;

// Sets or removes one environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : _name(name) {
        if (const char* old = std::getenv(name)) {
            _old = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        if (_old) {
            setenv(_name, _old->c_str(), 1);
        } else {
            unsetenv(_name);
        }
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* _name;
    std::optional<std::string> _old;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// application_dir_for(exe_dir) as an ordinary user: directly when the test
// is one, else in a child that has switched to nobody.
std::string as_ordinary_user(const std::string& exe_dir) {
    if (::geteuid() != 0) {
        return watcher::application_dir_for(exe_dir);
    }
    std::array<int, 2> pipe_ends{};
    if (::pipe(pipe_ends.data()) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
            ::_exit(3);
        }
        const std::string folder = watcher::application_dir_for(exe_dir);
        const auto written = ::write(pipe_ends[1], folder.data(), folder.size());
        ::_exit(written == static_cast<ssize_t>(folder.size()) ? 0 : 4);
    }
    ::close(pipe_ends[1]);
    std::string result;
    std::array<char, 512> buffer{};
    ssize_t got = 0;
    while ((got = ::read(pipe_ends[0], buffer.data(), buffer.size())) > 0) {
        result.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "child failed";
}

class AppDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reachable for nobody in the root case.
        fs::permissions(work.path(), fs::perms::all);
        fs::create_directories(home());
        fs::permissions(home(), fs::perms::all);
    }
    fs::path home() const { return work.path() / "home"; }

    TempDir work;
};

TEST_F(AppDirTest, WritableProgramFolderKeepsTheFilesBesideTheProgram) {
    const EnvVar data_home("XDG_DATA_HOME", (work.path() / "data").string());
    EXPECT_EQ(watcher::application_dir_for(work.path().string()), work.path().string());
    EXPECT_FALSE(fs::exists(work.path() / "data")) << "nothing is made in the data home";
}

TEST_F(AppDirTest, ReadOnlyProgramFolderUsesAPrivateFolderInTheDataHome) {
    const fs::path program_folder = work.path() / "bin";
    fs::create_directories(program_folder);
    fs::permissions(program_folder, fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const fs::path data = work.path() / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::all);
    const EnvVar data_home("XDG_DATA_HOME", data.string());

    EXPECT_EQ(as_ordinary_user(program_folder.string()), (data / "resume-automation").string());
    EXPECT_TRUE(fs::is_directory(data / "resume-automation"));
    EXPECT_EQ(mode_of(data / "resume-automation"), 0700u);
}

// The package's programs live in /usr/bin, which root may write to: their
// files still go to the data home, never among the package's files.
struct DataHomeCase {
    const char* name;
    std::optional<std::string> xdg_data_home;  // relative to the work folder unless absolute
    const char* expected;                      // relative to the work folder
};

void PrintTo(const DataHomeCase& c, std::ostream* out) {
    *out << c.name;
}

class DataHomeTest : public AppDirTest, public ::testing::WithParamInterface<DataHomeCase> {};

TEST_P(DataHomeTest, InstalledProgramFolderGoesToTheDataHome) {
    const DataHomeCase& c = GetParam();
    std::optional<std::string> xdg = c.xdg_data_home;
    if (xdg && !xdg->empty() && xdg->front() == '/') {
        xdg = (work.path() / xdg->substr(1)).string();
    }
    const EnvVar home_var("HOME", home().string());
    const EnvVar data_home("XDG_DATA_HOME", xdg);

    const fs::path expected = work.path() / c.expected;
    EXPECT_EQ(watcher::application_dir_for("/usr/bin"), expected.string());
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(mode_of(expected), 0700u);
    // Folders made on the way are private too (~/.local, ~/.local/share).
    EXPECT_EQ(mode_of(expected.parent_path()), 0700u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataHomeTest,
    ::testing::Values(DataHomeCase{"Set", std::string("/xdg/data"), "xdg/data/resume-automation"},
                      DataHomeCase{"Unset", std::nullopt, "home/.local/share/resume-automation"},
                      DataHomeCase{"Empty", std::string(""), "home/.local/share/resume-automation"},
                      DataHomeCase{"Relative", std::string("relative/data"),
                                   "home/.local/share/resume-automation"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(AppDirTest, AnExistingDataFolderKeepsItsFiles) {
    const fs::path data = work.path() / "data";
    fs::create_directories(data / "resume-automation");
    test_support::write_text(data / "resume-automation" / "resume_watcher.log", "earlier run\n");
    const EnvVar data_home("XDG_DATA_HOME", data.string());

    EXPECT_EQ(watcher::application_dir_for("/usr/bin"), (data / "resume-automation").string());
    EXPECT_EQ(test_support::read_text(data / "resume-automation" / "resume_watcher.log"),
              "earlier run\n");
}

TEST(AppDir, TheTestProgramsFolderIsTheBuildTree) {
    // The test runs from the build tree, which is writable: the log stays
    // beside the program as before.
    EXPECT_TRUE(fs::is_regular_file(fs::path(watcher::app_dir()) / "test_app_dir"));
    EXPECT_EQ(watcher::log_file(), (fs::path(watcher::app_dir()) / "resume_watcher.log").string());
}

}  // namespace

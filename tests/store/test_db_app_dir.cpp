// Where the store keeps resumes.db and finds the overriding .env: beside a
// program whose folder the user may write to, else in a private folder under
// the user's data home, the same folder the watcher's log goes to. As root,
// the read-only case runs in a child that has given up root, since root may
// write everywhere.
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

#include "db.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t NOBODY = 65534;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The store's and the watcher's answer for `exe_dir`, joined by a newline,
// as an ordinary user: directly when the test is one, else in a child that
// has switched to nobody.
std::string both_rules(const fs::path& exe_dir, bool ordinary_user) {
    const auto answer = [&exe_dir] {
        return db::application_directory_for(exe_dir).string() + "\n" +
               watcher::application_dir_for(exe_dir.string());
    };
    if (!ordinary_user || ::geteuid() != 0) {
        return answer();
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
        const std::string text = answer();
        const auto written = ::write(pipe_ends[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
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

struct FolderCase {
    const char* name;
    const char* program_folder;  // under the work folder unless absolute
    bool read_only;              // the program folder is mode 0555
    bool xdg_set;                // XDG_DATA_HOME names work/data, else HOME is work/home
    const char* expected;        // under the work folder
};

void PrintTo(const FolderCase& c, std::ostream* out) {
    *out << c.name;
}

class StoreFolderTest : public ::testing::TestWithParam<FolderCase> {
protected:
    void SetUp() override {
        work = fs::temp_directory_path() /
               ("store_app_dir_" + std::to_string(::getpid()) + "_" + GetParam().name);
        fs::remove_all(work);
        fs::create_directories(work / "data");
        fs::create_directories(work / "home");
        for (const fs::path& folder : {work, work / "data", work / "home"}) {
            fs::permissions(folder, fs::perms::all);
        }
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            if (const char* value = std::getenv(name)) {
                saved.emplace_back(name, value);
            }
        }
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        for (const auto& [name, value] : saved) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::error_code ignored;
        fs::permissions(work / "bin", fs::perms::all, ignored);
        fs::remove_all(work, ignored);
    }

    fs::path work;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_P(StoreFolderTest, StoreAndWatcherAgreeOnOneFolder) {
    const FolderCase& c = GetParam();
    const fs::path program_folder =
        c.program_folder[0] == '/' ? fs::path(c.program_folder) : work / c.program_folder;
    fs::create_directories(program_folder);
    if (c.read_only) {
        fs::permissions(program_folder, fs::perms::owner_read | fs::perms::owner_exec |
                                            fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    }
    setenv("HOME", (work / "home").c_str(), 1);
    if (c.xdg_set) {
        setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }

    const fs::path expected = work / c.expected;
    EXPECT_EQ(both_rules(program_folder, c.read_only),
              expected.string() + "\n" + expected.string());
    EXPECT_TRUE(fs::is_directory(expected));
    if (expected != program_folder) {
        EXPECT_EQ(mode_of(expected), 0700u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFolderTest,
    ::testing::Values(FolderCase{"WritableBuildTree", "build", false, true, "build"},
                      FolderCase{"ReadOnlyCopy", "bin", true, true, "data/resume-automation"},
                      FolderCase{"InstalledWithDataHome", "/usr/bin", false, true,
                                 "data/resume-automation"},
                      FolderCase{"InstalledWithHomeOnly", "/usr/bin", false, false,
                                 "home/.local/share/resume-automation"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace

// Where the programs keep their files and which folder is the user's: real
// folders with real permissions and real user-dirs.dirs files. As root, the
// ordinary-user cases run in a child that has become nobody, since root may
// write everywhere and has a home of its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "platform.h"
#include "test_support.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// The root case uses this number as user id and as group id, and it also picks the password entry
// that gives the expected home.
constexpr uid_t NOBODY = 65534;

// Sets or removes one environment variable for the life of the object.
class EnvVar {
public:
    // The old value is copied before the change, because setenv() may invalidate the text getenv()
    // pointed to. The name itself is kept as a bare pointer, so it must outlive the object; the
    // tests pass string literals.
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
    // An unset variable and an empty one are restored as different states: no old value means
    // unset again, while "" is set back as "".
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

// The mask drops the file type and keeps the permission, set-id and sticky bits: a folder with
// st_mode 040700 gives 0700. A path that cannot be examined gives 0, so a missing folder fails a
// comparison with 0700.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// `answer()` as an ordinary user: directly when the test is one, else in a
// child that has switched to nobody.
std::string as_ordinary_user(const std::function<std::string()>& answer) {
    if (::geteuid() != 0) {
        return answer();
    }
    // The child has its own copy of the memory, so its text can come back only through a pipe,
    // which must exist before the fork. The child also inherits the environment, and with it the
    // values of the EnvVar objects alive at the call.
    std::array<int, 2> pipe_ends{};
    if (::pipe(pipe_ends.data()) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // The group has to change first, since a process that has given up root may no longer
        // switch its group. Each way out of the child is _exit(): returning would run the rest of
        // the test a second time, and the copied fixture would remove the work folder under the
        // parent.
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
            ::_exit(3);
        }
        const std::string text = answer();
        // A short write counts as a failure (exit code 4), so the parent does not take a cut text
        // for the answer.
        const auto written = ::write(pipe_ends[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(pipe_ends[1]);
    std::string result;
    std::array<char, 512> buffer{};
    ssize_t got = 0;
    // End of file arrives once no write end is open, which is why the parent closes its own before
    // this loop. Reading comes before waitpid(), or a child with more text than the pipe holds
    // would block while the parent waited for it.
    while ((got = ::read(pipe_ends[0], buffer.data(), buffer.size())) > 0) {
        result.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Whatever a failed child managed to send is dropped. The fixed text equals no expected path,
    // so the calling test fails with a readable message.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "child failed";
}

// The password database's home of the user that as_ordinary_user() runs as.
std::string ordinary_users_password_home() {
    // The effective id decides here just as in as_ordinary_user(), so both speak of the same user.
    // No entry gives "", which HomeTest rejects before it compares anything.
    const passwd* entry = ::getpwuid(::geteuid() == 0 ? NOBODY : ::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// GoogleTest builds a new fixture for each test, so folders and permissions from one test do not
// reach the next.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reachable for nobody in the root case.
        fs::permissions(work.path(), fs::perms::all);
        // The home folder is opened as well, since in the root case nobody has to create
        // .local/share inside it.
        fs::create_directories(home());
        fs::permissions(home(), fs::perms::all);
    }
    fs::path home() const { return work.path() / "home"; }

    TempDir work;
};

// ---- the home directory ------------------------------------------------------

// HOME counts only when absolute; else the password database answers, for
// every program alike (before, the store joined a relative or missing HOME
// onto the working directory).
struct HomeCase {
    const char* name;
    std::optional<std::string> home;  // "WORK" stands for the test's home folder
    bool from_password_database;
};

// GoogleTest finds this overload by the argument's type and shows the case name in messages
// instead of the raw bytes of the struct.
void PrintTo(const HomeCase& c, std::ostream* out) {
    *out << c.name;
}

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one from FolderTest.
class HomeTest : public FolderTest, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(HomeTest, HomeAndTheInstalledApplicationDirectoryFollowOneRule) {
    const HomeCase& c = GetParam();
    std::optional<std::string> value = c.home;
    // The cases are built before any work folder exists, so the real path can be filled in only
    // here.
    if (value && *value == "WORK") {
        value = home().string();
    }
    // Both variables must be in place before the child is forked. XDG_DATA_HOME is removed so that
    // the second answer has to be derived from the home directory.
    const EnvVar home_var("HOME", value);
    const EnvVar data_home("XDG_DATA_HOME", std::nullopt);

    const std::string expected_home =
        c.from_password_database ? ordinary_users_password_home() : home().string();
    // With an empty home the expected application directory would be the relative path
    // .local/share/resume-automation, and the comparison would say nothing about the rule.
    ASSERT_FALSE(expected_home.empty());
    // Both answers come from one child, joined by a line break, so a single comparison covers
    // them. With HOME=/tmp/w/home the text is "/tmp/w/home", a line break, then
    // "/tmp/w/home/.local/share/resume-automation".
    const std::string answer = as_ordinary_user([] {
        return platform::home_directory() + "\n" +
               platform::application_directory_for("/usr/bin").string();
    });
    EXPECT_EQ(answer, expected_home + "\n" +
                          (fs::path(expected_home) / ".local/share/resume-automation").string());
}

// The last argument turns the case name into the end of the test name, as in "/Relative".
// GoogleTest accepts only letters, digits and underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, HomeTest,
                         ::testing::Values(HomeCase{"Absolute", std::string("WORK"), false},
                                           HomeCase{"Unset", std::nullopt, true},
                                           HomeCase{"Empty", std::string(""), true},
                                           HomeCase{"Relative", std::string("relative/home"),
                                                    true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- the application directory -----------------------------------------------

TEST_F(FolderTest, WritableProgramFolderKeepsTheFilesBesideTheProgram) {
    // The data home is named but not created, so finding it absent afterwards shows that the call
    // left it alone.
    const EnvVar data_home("XDG_DATA_HOME", (work.path() / "data").string());
    EXPECT_EQ(platform::application_directory_for(work.path()), work.path());
    EXPECT_FALSE(fs::exists(work.path() / "data")) << "nothing is made in the data home";
}

TEST_F(FolderTest, ReadOnlyProgramFolderUsesAPrivateFolderInTheDataHome) {
    const fs::path program_folder = work.path() / "bin";
    fs::create_directories(program_folder);
    // Mode 0555: readable and searchable, writable for nobody but root, hence the question is put
    // through as_ordinary_user(). The folder stays empty, so removing it at the end needs write
    // permission on the work folder only.
    fs::permissions(program_folder, fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const fs::path data = work.path() / "data";
    fs::create_directories(data);
    // In the root case the child creates its folder in here as nobody, which the default mode
    // would refuse.
    fs::permissions(data, fs::perms::all);
    const EnvVar data_home("XDG_DATA_HOME", data.string());

    EXPECT_EQ(as_ordinary_user(
                  [&] { return platform::application_directory_for(program_folder).string(); }),
              (data / "resume-automation").string());
    // The folder was made by the child but lies on the real disk, so the test process can examine
    // it after the child has ended.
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

class DataHomeTest : public FolderTest, public ::testing::WithParamInterface<DataHomeCase> {};

TEST_P(DataHomeTest, InstalledProgramFolderGoesToTheDataHome) {
    const DataHomeCase& c = GetParam();
    std::optional<std::string> xdg = c.xdg_data_home;
    // Only a value starting with '/' is moved under the work folder: "/xdg/data" becomes
    // work/xdg/data. The slash is cut off because joining a path with an absolute one discards the
    // left side. "" and "relative/data" are passed on unchanged, as they are the values that must
    // be ignored.
    if (xdg && !xdg->empty() && xdg->front() == '/') {
        xdg = (work.path() / xdg->substr(1)).string();
    }
    // Three of the four cases fall back to HOME, so it must point into the work folder or the test
    // would write to the real home.
    const EnvVar home_var("HOME", home().string());
    const EnvVar data_home("XDG_DATA_HOME", xdg);

    const fs::path expected = work.path() / c.expected;
    // This is asked in the test process itself, without as_ordinary_user(), so that a run as root
    // covers a program folder that is writable.
    EXPECT_EQ(platform::application_directory_for("/usr/bin"), expected);
    // Neither this folder nor its parent existed before the call, so the modes checked below are
    // those the call gave them.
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

TEST_F(FolderTest, AnExistingDataFolderKeepsItsFiles) {
    const fs::path data = work.path() / "data";
    fs::create_directories(data / "resume-automation");
    // The log is planted before the call, so the comparison at the end would notice a folder that
    // was emptied or made anew.
    test_support::write_text(data / "resume-automation" / "resume_watcher.log", "earlier run\n");
    const EnvVar data_home("XDG_DATA_HOME", data.string());

    EXPECT_EQ(platform::application_directory_for("/usr/bin"), data / "resume-automation");
    EXPECT_EQ(test_support::read_text(data / "resume-automation" / "resume_watcher.log"),
              "earlier run\n");
}

TEST(ApplicationDirectory, ATestProgramInTheBuildTreeKeepsItsFilesBesideItself) {
    // This pins executable_directory() to the folder of this very program. Without it, the next
    // comparison could hold with both sides naming the same wrong folder.
    EXPECT_TRUE(fs::is_regular_file(platform::executable_directory() / "test_folders"));
    EXPECT_EQ(platform::application_directory(), platform::executable_directory());
}

// ---- the user's download folder ------------------------------------------------

struct UserDirsCase {
    const char* name;
    const char* content;
    const char* expected;  // "~" stands for the home folder; empty: none set
};

void PrintTo(const UserDirsCase& c, std::ostream* out) {
    *out << c.name;
}

// The parser gets the text and the home as arguments, so these cases need neither folders nor
// environment variables.
class UserDirsTest : public ::testing::TestWithParam<UserDirsCase> {};

TEST_P(UserDirsTest, TheDownloadFolderSetInUserDirs) {
    const UserDirsCase& c = GetParam();
    std::string expected = c.expected;
    // Searching backwards from position 0 can match only the first character, so this asks whether
    // the text starts with '~'. "~/Descargas" becomes "/home/ana/Descargas", "~" becomes
    // "/home/ana", and "" stays empty.
    if (expected.rfind('~', 0) == 0) {
        expected = "/home/ana" + expected.substr(1);
    }
    EXPECT_EQ(platform::download_directory_from_user_dirs(c.content, "/home/ana"), expected);
}

// The literals of the first case are split before "chargements" because a hex escape takes in
// every hex digit that follows, and 'c' is one. "$HOME/" and "$HOME" both expect the home without
// a trailing slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserDirsTest,
    ::testing::Values(
        UserDirsCase{"Localised",
                     "# This file is written by xdg-user-dirs-update\n"
                     "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                     "XDG_DOWNLOAD_DIR=\"$HOME/T\xc3\xa9l\xc3\xa9"
                     "chargements\"\n",
                     "~/T\xc3\xa9l\xc3\xa9"
                     "chargements"},
        UserDirsCase{"Absolute", "XDG_DOWNLOAD_DIR=\"/srv/inbox\"\n", "/srv/inbox"},
        UserDirsCase{"HomeItself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "~"},
        UserDirsCase{"HomeWithoutSlash", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "~"},
        UserDirsCase{"EscapedQuoteAndBlanks", "  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"cv\\\" box\"\n",
                     "~/My \"cv\" box"},
        UserDirsCase{"LaterLineWins",
                     "XDG_DOWNLOAD_DIR=\"$HOME/Old\"\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n",
                     "~/Descargas"},
        UserDirsCase{"WindowsLineEnds", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\r\n", "~/Descargas"},
        UserDirsCase{"CommentedOut", "# XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", ""},
        UserDirsCase{"OtherFoldersOnly", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", ""},
        UserDirsCase{"LongerName", "XDG_DOWNLOAD_DIRS=\"$HOME/x\"\n", ""},
        UserDirsCase{"RelativeIsNotAllowed", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", ""},
        UserDirsCase{"OtherVariableIsNotExpanded", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n", ""},
        UserDirsCase{"NoClosingQuote", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\n", ""},
        UserDirsCase{"Empty", "", ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The whole look-up with real files: user-dirs.dirs in the configuration
// home, else ~/Downloads.
struct DownloadCase {
    const char* name;
    bool config_home_set;  // XDG_CONFIG_HOME names work/config, else ~/.config is used
    const char* file;      // the user-dirs.dirs text; nullptr: no file
    const char* expected;  // under the home folder
};

void PrintTo(const DownloadCase& c, std::ostream* out) {
    *out << c.name;
}

class DownloadTest : public FolderTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadTest, TheUsersDownloadFolder) {
    const DownloadCase& c = GetParam();
    const EnvVar home_var("HOME", home().string());
    const fs::path config = c.config_home_set ? work.path() / "config" : home() / ".config";
    // Without a configuration home the variable is removed, not left alone, so a value from the
    // tester's own session cannot lead the look-up elsewhere.
    const EnvVar config_home("XDG_CONFIG_HOME", c.config_home_set
                                                    ? std::optional<std::string>(config.string())
                                                    : std::nullopt);
    // The folder is made only together with the file, so the NoFile case also covers a missing
    // .config.
    if (c.file != nullptr) {
        fs::create_directories(config);
        test_support::write_text(config / "user-dirs.dirs", c.file);
    }
    // The test creates none of the expected download folders, so the answer must not depend on
    // their existence.
    EXPECT_EQ(platform::download_directory(), (home() / c.expected).string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadTest,
    ::testing::Values(DownloadCase{"NoFile", false, nullptr, "Downloads"},
                      DownloadCase{"FileInTheHomesConfig", false,
                                   "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", "Descargas"},
                      DownloadCase{"FileInTheConfigHome", true,
                                   "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n", "Pobrane"},
                      DownloadCase{"FileWithoutTheFolder", false, "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
                                   "Downloads"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The file under ~/.config names a folder other than Downloads. A pass therefore shows that this
// file was read, and not merely that the look-up fell back to the default.
TEST_F(FolderTest, TheConfigHomeCountsOnlyWhenAbsolute) {
    const EnvVar home_var("HOME", home().string());
    const EnvVar config_home("XDG_CONFIG_HOME", "relative/config");
    fs::create_directories(home() / ".config");
    test_support::write_text(home() / ".config" / "user-dirs.dirs",
                             "XDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n");
    EXPECT_EQ(platform::download_directory(), (home() / "Scaricati").string());
}

}  // namespace

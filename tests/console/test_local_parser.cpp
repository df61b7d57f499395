// The desktop program's own parser service: which URL asks for one, where
// the program is found, and a stand-in program started on a free loopback
// port, waited for, and ended with the desktop (stopped by it, or by the
// kernel when the desktop dies first).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "local_parser.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

namespace {

// ---- which URL asks for a local service --------------------------------------

struct UrlCase {
    const char* name;
    // The URL in use and the built-in default it is compared with; where the two differ, the cases
    // below expect no local service.
    const char* in_force;
    const char* local_default;
    // The expected "host:port" to listen on, or nothing when no local service is wanted.
    std::optional<std::string> listen;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of UrlCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const UrlCase& c, std::ostream* out) {
    *out << c.name;
}

class ListenAddressTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ListenAddressTest, OnlyTheLocalDefaultInForceAsksForOne) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(gui_app::local_listen_address(c.in_force, c.local_default), c.listen);
}

// The first four cases give the same plain-http loopback URL on both sides and get an address; a
// URL without a port gets http's 80. The rest get nothing: two differ from the default, and the
// others equal it but use https, a host that is not loopback, or both.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddressTest,
    ::testing::Values(UrlCase{"LocalDefault", "http://127.0.0.1:8740/upload-resume",
                              "http://127.0.0.1:8740/upload-resume", std::string("127.0.0.1:8740")},
                      UrlCase{"Localhost", "http://localhost:9000/upload-resume",
                              "http://localhost:9000/upload-resume", std::string("localhost:9000")},
                      UrlCase{"V6Loopback", "http://[::1]:9000/upload-resume",
                              "http://[::1]:9000/upload-resume", std::string("[::1]:9000")},
                      UrlCase{"NoPortIsEighty", "http://127.0.0.1/upload-resume",
                              "http://127.0.0.1/upload-resume", std::string("127.0.0.1:80")},
                      UrlCase{"TeamServiceSet", "https://parser.team.example/upload-resume",
                              "http://127.0.0.1:8740/upload-resume", std::nullopt},
                      UrlCase{"OtherLocalPortSet", "http://127.0.0.1:9999/upload-resume",
                              "http://127.0.0.1:8740/upload-resume", std::nullopt},
                      UrlCase{"RemoteDefault", "https://resume-parser.example.com/upload-resume",
                              "https://resume-parser.example.com/upload-resume", std::nullopt},
                      UrlCase{"HttpsOnLoopback", "https://127.0.0.1:8740/upload-resume",
                              "https://127.0.0.1:8740/upload-resume", std::nullopt},
                      UrlCase{"HttpElsewhere", "http://10.0.0.5:8740/upload-resume",
                              "http://10.0.0.5:8740/upload-resume", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- where the program is found -----------------------------------------------

fs::path make_program(const fs::path& folder, bool executable = true) {
    fs::create_directories(folder);
    const fs::path file = folder / "resume-parser";
    test_support::write_text(file, "#!/bin/sh\n");
    // The mode is replaced, not added to: owner_read alone leaves no execute bit, so the file
    // exists under the right name but cannot be run.
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read);
    return file;
}

TEST(FindParserProgram, BesideTheProgramFirstThenPath) {
    TempDir work;
    const fs::path bin = work.path() / "bin";
    // The folder exists but is still empty, so the first lookup below has to go on to the path
    // list.
    fs::create_directories(bin);
    const fs::path on_path = make_program(work.path() / "second");
    make_program(work.path() / "first", false);  // not executable: passed over
    // The list reads "missing::first:second": a folder that does not exist, an empty entry, a file
    // that cannot be run, and only then the match. The search must get past the first three
    // without stopping.
    const std::string path_list = (work.path() / "missing").string() +
                                  "::" + (work.path() / "first").string() + ":" +
                                  (work.path() / "second").string();

    EXPECT_EQ(gui_app::find_parser_program(bin, path_list), on_path.string());
    // The arguments stay the same as in the lookup above; only the new file in bin changes the
    // answer, which shows that it wins over the path list.
    const fs::path beside = make_program(bin);
    EXPECT_EQ(gui_app::find_parser_program(bin, path_list), beside.string());
    // Neither place holds a program that can be run, and the answer is an empty string, the same
    // value the start is given in AMissingOrFailingProgramIsAWarning.
    EXPECT_EQ(gui_app::find_parser_program(work.path() / "none", (work.path() / "first").string()),
              "");
}

// ---- the stand-in service ---------------------------------------------------

// A process that has ended (or is a zombie waiting for its parent).
bool gone(pid_t pid) {
    const std::string stat = test_support::read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) {
        return true;
    }
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses,
    // so the last ')' is the one to count from. In "12 (a) b) Z 1" it stands at index 8, and the
    // state letter at index 10.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

class LocalParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The URL and the listen address share this one port, so the address derived from the URL
        // can be compared with `listen` as text.
        port = test_support::closed_port();
        url = "http://127.0.0.1:" + std::to_string(port) + "/upload-resume";
        listen = "127.0.0.1:" + std::to_string(port);
        setenv("STAND_IN_RECORD", record_file().c_str(), 1);
        unsetenv("STAND_IN_FAIL");
    }
    void TearDown() override {
        // The environment belongs to the whole test process and would otherwise carry over into
        // later tests.
        unsetenv("STAND_IN_RECORD");
        unsetenv("STAND_IN_FAIL");
    }
    fs::path record_file() const { return work.path() / "record.txt"; }
    std::string record() const {
        return fs::exists(record_file()) ? test_support::read_text(record_file()) : "";
    }

    TempDir work;
    test_support::LogCapture log;
    int port = 0;
    std::string url;
    std::string listen;
    gui_app::LocalParserLimits limits{30s, 10s};
};

TEST_F(LocalParserTest, StartsOnTheDefaultsAddressAnswersAndStopsWithTheDesktop) {
    // If something already answered here, the start would return null and the test would prove
    // nothing.
    ASSERT_FALSE(gui_app::answers(listen));
    auto service = gui_app::start_local_parser(url, url, PARSER_STAND_IN, limits);
    ASSERT_NE(service, nullptr) << record();
    // Started with the address of the URL, and answering when the call returns.
    EXPECT_EQ(record(), "serve --listen " + listen + "\n");
    EXPECT_TRUE(gui_app::answers(listen));
    EXPECT_TRUE(log.contains("Started the local resume parser: " + std::string(PARSER_STAND_IN) +
                             " serve --listen " + listen));

    const pid_t pid = service->pid();
    // Destroying the handle is what stops the service. The record is read right after with no
    // wait, so the destructor may return only once the process has ended.
    service.reset();
    // Stopped with SIGTERM (it recorded its orderly end) and reaped.
    EXPECT_EQ(record(), "serve --listen " + listen + "\nstopped\n");
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(gui_app::answers(listen));
}

TEST_F(LocalParserTest, NothingIsStartedWhenAServiceAlreadyAnswers) {
    // This socket never accepts: once it listens, the kernel completes connections into its
    // backlog, which is enough for the port to look taken.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 4), 0);

    EXPECT_EQ(gui_app::start_local_parser(url, url, PARSER_STAND_IN, limits), nullptr);
    ::close(fd);
    EXPECT_EQ(record(), "") << "the stand-in was started";
}

TEST_F(LocalParserTest, NothingIsStartedForATeamsService) {
    EXPECT_EQ(gui_app::start_local_parser("https://parser.team.example/upload-resume", url,
                                          PARSER_STAND_IN, limits),
              nullptr);
    EXPECT_EQ(record(), "");
    // Not even a warning is expected: a service elsewhere is an ordinary setting.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LocalParserTest, AMissingOrFailingProgramIsAWarning) {
    EXPECT_EQ(gui_app::start_local_parser(url, url, "", limits), nullptr);
    EXPECT_TRUE(log.wait_for_line("No resume-parser program beside this program or on PATH"));

    setenv("STAND_IN_FAIL", "1", 1);
    EXPECT_EQ(gui_app::start_local_parser(url, url, PARSER_STAND_IN, limits), nullptr);
    // One start line and no "stopped": the program was run once and did not reach an orderly end.
    EXPECT_EQ(record(), "serve --listen " + listen + "\n") << "it was tried";
    EXPECT_TRUE(log.wait_for_line("ended at start with status"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, "WARNING") << line.text;
    }
}

TEST_F(LocalParserTest, TheServiceEndsWhenTheDesktopDiesWithoutStoppingIt) {
    // Orphans come back to this process, so it can see the stand-in end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // After the fork the two processes share no memory, so the service's pid has to travel through
    // a pipe.
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(::pipe(pipe_ends.data()), 0);
    const pid_t desktop = ::fork();
    ASSERT_GE(desktop, 0);
    // The forked copy must leave through _exit or the kill: returning from here would run the rest
    // of the test program a second time.
    if (desktop == 0) {
        ::close(pipe_ends[0]);
        auto service = gui_app::start_local_parser(url, url, PARSER_STAND_IN, limits);
        // A failed start is sent as -1, so the reader fails its check at once and never passes a
        // bad pid to kill.
        const pid_t pid = service ? service->pid() : -1;
        if (::write(pipe_ends[1], &pid, sizeof pid) != sizeof pid) {
            ::_exit(4);
        }
        ::pause();  // killed here, with the service still running
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    pid_t service_pid = -1;
    // This blocks until the pid is written, which happens after start_local_parser has returned,
    // so the service should already answer.
    ASSERT_EQ(::read(pipe_ends[0], &service_pid, sizeof service_pid),
              static_cast<ssize_t>(sizeof service_pid));
    ::close(pipe_ends[0]);
    ASSERT_GT(service_pid, 0);
    ASSERT_TRUE(gui_app::answers(listen));

    ::kill(desktop, SIGKILL);
    ::waitpid(desktop, nullptr, 0);
    // The kernel sends SIGTERM to the orphan: it records an orderly end.
    int status = 0;
    // waitpid works on this grandchild only because it was handed to this process as subreaper.
    // WNOHANG keeps a service that never ends from hanging the test.
    const bool ended = test_support::wait_for(
        [&] { return ::waitpid(service_pid, &status, WNOHANG) == service_pid; }, 20s);
    // The clean-up comes before the assertion, which would leave the function and let the process
    // live on.
    if (!ended) {
        ::kill(service_pid, SIGKILL);
        ::waitpid(service_pid, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(ended) << "the service outlived the desktop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(record(), "serve --listen " + listen + "\nstopped\n");
}

// A service killed while the desktop runs is reaped (no zombie is left) and
// started again on its address, so that later uploads find it.
TEST_F(LocalParserTest, AServiceThatDiesWhileTheDesktopRunsIsReapedAndStartedAgain) {
    auto service = gui_app::start_local_parser(url, url, PARSER_STAND_IN, limits);
    ASSERT_NE(service, nullptr) << record();
    EXPECT_TRUE(service->keep_running()) << "a running service is left alone";
    const pid_t first = service->pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // kill returns before the process has ended; without this wait keep_running could still find
    // it alive and start nothing.
    ASSERT_TRUE(test_support::wait_for([&] { return gone(first); }, 20s));

    EXPECT_TRUE(service->keep_running());
    // Reaped: no longer this process's child, not even as a zombie.
    errno = 0;
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(service->pid(), first);
    EXPECT_TRUE(gui_app::answers(listen));
    // Two start lines and no "stopped" between them, since SIGKILL gives the first process no
    // chance to record its end.
    EXPECT_EQ(record(), "serve --listen " + listen + "\nserve --listen " + listen + "\n");
    EXPECT_TRUE(log.wait_for_line("was killed by signal 9; starting it again on " + listen));

    const pid_t second = service->pid();
    service.reset();
    EXPECT_TRUE(gone(second));
    EXPECT_FALSE(gui_app::answers(listen));
}

// It is not started again when another service has taken its address, nor
// tried twice when the new start ends at once; both are WARNING lines, and
// nothing is left running or unreaped.
TEST_F(LocalParserTest, AServiceThatDiesIsNotStartedAgainOverAnotherOrInALoop) {
    struct Case {
        const char* name;
        bool other_takes_the_port;
        const char* expected_line;
    };
    const Case cases[] = {
        {"another service answers", true, "another service answers on"},
        {"the new start fails", false, "ended at start with status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = gui_app::start_local_parser(url, url, PARSER_STAND_IN, limits);
        ASSERT_NE(service, nullptr) << record();
        const pid_t first = service->pid();
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        ASSERT_TRUE(test_support::wait_for([&] { return gone(first); }, 20s));
        int other = -1;
        if (c.other_takes_the_port) {
            other = ::socket(AF_INET, SOCK_STREAM, 0);
            // Connections of the dead service may linger in TIME_WAIT on this port, and bind could
            // then fail without SO_REUSEADDR.
            const int yes = 1;
            ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                      0);
            ASSERT_EQ(::listen(other, 4), 0);
        } else {
            // Set only after the first start has succeeded, so that just the restart fails.
            setenv("STAND_IN_FAIL", "1", 1);
        }
        EXPECT_FALSE(service->keep_running());
        EXPECT_FALSE(service->keep_running()) << "asked again, it still starts nothing";
        // SetUp runs once per test, not once per case, so the loop clears the variable itself.
        unsetenv("STAND_IN_FAIL");
        errno = 0;
        // With -1 this asks about every child of the test process, so a failed restart left as a
        // zombie would show up too.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_TRUE(log.wait_for_line(c.expected_line));
        service.reset();
        if (other >= 0) {
            ::close(other);
        }
        // Each case begins with an empty record, so a failed start prints only its own lines.
        std::filesystem::remove(record_file());
    }
}

}  // namespace

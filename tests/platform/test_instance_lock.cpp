// The single-instance lock between real processes: a child takes it, the
// test is refused and told the child's pid, program and folder; when the
// child is killed (no clean-up of its own) the kernel drops the lock and the
// next taker gets it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A forked child that takes the lock, reports "held" or "refused" on a pipe
// and then waits until it is killed or its pipe closes.
class LockHolder {
public:
    LockHolder(const fs::path& lock_file, const std::string& folder) {
        std::array<int, 2> report{};
        std::array<int, 2> hold{};
        if (::pipe(report.data()) != 0 || ::pipe(hold.data()) != 0) {
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            const platform::InstanceLock lock(lock_file, "resume-watcher", folder);
            const char answer = lock.held() ? 'H' : 'R';
            if (::write(report[1], &answer, 1) != 1) {
                ::_exit(3);
            }
            char ignored = 0;
            while (::read(hold[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        _hold = hold[1];
        char answer = 0;
        _held = ::read(report[0], &answer, 1) == 1 && answer == 'H';
        ::close(report[0]);
    }
    ~LockHolder() {
        if (_hold >= 0) {
            ::close(_hold);
        }
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    pid_t pid() const { return _pid; }
    bool held() const { return _held; }
    // Ends the child at once, without destructors, as a crash would.
    void kill_hard() {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    pid_t _pid = -1;
    int _hold = -1;
    bool _held = false;
};

class InstanceLockTest : public ::testing::Test {
protected:
    fs::path lock_file() const { return platform::watcher_lock_file(work.path()); }
    test_support::TempDir work;
};

TEST_F(InstanceLockTest, ASecondTakerIsRefusedAndToldWhoHoldsTheLock) {
    LockHolder first(lock_file(), "/home/ana/Downloads");
    ASSERT_TRUE(first.held());

    const platform::InstanceLock second(lock_file(), "resume-automation", "/elsewhere");
    EXPECT_FALSE(second.held());
    ASSERT_TRUE(second.holder().has_value()) << second.error();
    EXPECT_EQ(second.holder()->pid, first.pid());
    EXPECT_EQ(second.holder()->program, "resume-watcher");
    EXPECT_EQ(second.holder()->folder, "/home/ana/Downloads");
    EXPECT_EQ(platform::already_watching_message(*second.holder()),
              "resume-watcher is already watching /home/ana/Downloads (pid " +
                  std::to_string(first.pid()) + ")");
}

TEST_F(InstanceLockTest, AKilledHolderNeverBlocksTheNextStart) {
    LockHolder first(lock_file(), "/a");
    ASSERT_TRUE(first.held());
    first.kill_hard();
    // The file stays behind with the dead holder's name in it; only the lock
    // counts.
    ASSERT_TRUE(fs::exists(lock_file()));

    const platform::InstanceLock next(lock_file(), "resume-automation", "/b");
    ASSERT_TRUE(next.held()) << next.error();
    EXPECT_EQ(test_support::read_text(lock_file()),
              std::to_string(::getpid()) + "\nresume-automation\n/b\n");
}

TEST_F(InstanceLockTest, ALockReleasedByItsHolderIsFreeAgainAndTheFolderCanChange) {
    {
        platform::InstanceLock lock(lock_file(), "resume-automation", "/a/very/long/first/folder");
        ASSERT_TRUE(lock.held());
        lock.set_folder("/b");
        // A shorter name leaves no tail of the longer one.
        EXPECT_EQ(test_support::read_text(lock_file()),
                  std::to_string(::getpid()) + "\nresume-automation\n/b\n");
        LockHolder other(lock_file(), "/c");
        EXPECT_FALSE(other.held());
    }
    LockHolder after(lock_file(), "/c");
    EXPECT_TRUE(after.held());
}

TEST_F(InstanceLockTest, AFolderWhereNoLockFileCanBeMadeSaysWhy) {
    const platform::InstanceLock lock(work.path() / "missing" / "resume-watcher.lock",
                                      "resume-watcher", "/a");
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lock.holder().has_value());
    EXPECT_NE(lock.error().find("missing"), std::string::npos) << lock.error();
}

}  // namespace

// The inotify notifier against real folders: which entries it reports, how it
// stops, and what it says when its queue overflows or its folder goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "notifier.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::wait_for;
using watcher::FileSystemEvent;
using watcher::Notifier;

namespace {

// Records every event; can be told to hold the notifier's thread inside the
// first call until released.
class RecordingHandler : public watcher::FileSystemEventHandler {
public:
    // All three kinds go through record(), so a hold catches whichever event comes next, whatever
    // its kind.
    void on_created(const FileSystemEvent& event) override { record(event); }
    void on_moved(const FileSystemEvent& event) override { record(event); }
    void on_deleted(const FileSystemEvent& event) override { record(event); }

    // Returns a copy made under the lock, so a test can loop over it while the notifier's thread
    // goes on adding events.
    std::vector<FileSystemEvent> events() const {
        std::lock_guard guard(_lock);
        return _events;
    }
    // Takes the lock through events(). Calling it with _lock already held would deadlock, since
    // std::mutex is not recursive.
    std::size_t size() const { return events().size(); }
    // A move is looked up by its destination, the other kinds by their source. After a rename of
    // cv.pdf.part to cv.pdf, the move is found under cv.pdf and not under cv.pdf.part.
    bool has(FileSystemEvent::Kind kind, const std::string& path) const {
        for (const auto& e : events()) {
            const auto& p = kind == FileSystemEvent::Kind::moved ? e.dest_path : e.src_path;
            if (e.kind == kind && p == path) {
                return true;
            }
        }
        return false;
    }
    // Only sets a flag: the thread blocks in the next record(), not here. A test therefore calls
    // hold(), causes an event and then calls wait_until_held() before it relies on the thread
    // being stuck.
    void hold() {
        std::lock_guard guard(_lock);
        _hold = true;
    }
    // The inner scope gives the lock back before the notify, so the woken thread can take it at
    // once.
    void release() {
        {
            std::lock_guard guard(_lock);
            _hold = false;
        }
        _changed.notify_all();
    }
    // False means that no event reached record() in time. _held is not reset by release(), so this
    // tells something only about the first hold of a handler.
    bool wait_until_held(std::chrono::milliseconds timeout) {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, timeout, [&] { return _held; });
    }

private:
    void record(const FileSystemEvent& event) {
        std::unique_lock lock(_lock);
        // Stored before the wait, so the event being held already counts in size().
        _events.push_back(event);
        if (_hold) {
            _held = true;
            _changed.notify_all();
            // The wait gives up _lock while it blocks; otherwise events(), size() and release()
            // would hang in the test's thread for as long as the hold lasts.
            _changed.wait(lock, [&] { return !_hold; });
        }
    }

    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::vector<FileSystemEvent> _events;
    bool _hold = false;
    bool _held = false;
};

// The temporary stream is closed at the end of the statement, so the file is complete on return.
// Each call needs a fresh name to cause a creation event: an existing file would only be
// truncated.
void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

class NotifierTest : public ::testing::Test {
protected:
    // The notifier is already running when a test body begins, so the body's first change to the
    // folder is seen.
    void SetUp() override {
        notifier.schedule(handler, dir.path().string());
        notifier.start();
    }

    std::string in_dir(const std::string& name) const { return (dir.path() / name).string(); }

    // Inotify reports in order: once the marker is seen, every earlier change
    // of the folder has been reported too.
    void wait_for_marker(const std::string& name = "marker") {
        touch(dir.path() / name);
        // A failed ASSERT returns from this helper only; the calling test goes on to its own
        // checks.
        ASSERT_TRUE(
            wait_for([&] { return handler->has(FileSystemEvent::Kind::created, in_dir(name)); }));
    }

    // Members are destroyed in reverse order: the notifier goes first, while its handler and the
    // folder object still exist.
    TempDir dir;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    Notifier notifier;
};

TEST_F(NotifierTest, ReportsACreatedFileWithItsPath) {
    touch(dir.path() / "cv.pdf");
    ASSERT_TRUE(wait_for([&] { return handler->size() >= 1; }));
    const auto event = handler->events().front();
    EXPECT_EQ(event.kind, FileSystemEvent::Kind::created);
    EXPECT_EQ(event.src_path, in_dir("cv.pdf"));
    EXPECT_FALSE(event.is_directory);
}

TEST_F(NotifierTest, ARenameInsideTheFolderIsOneMoveWithBothPaths) {
    touch(dir.path() / "cv.pdf.part");
    fs::rename(dir.path() / "cv.pdf.part", dir.path() / "cv.pdf");
    // Waiting for the move alone would not show a second, surplus event; after the marker the list
    // is complete for the rename.
    wait_for_marker();

    std::vector<FileSystemEvent> moves;
    for (const auto& e : handler->events()) {
        if (e.kind == FileSystemEvent::Kind::moved) {
            moves.push_back(e);
        }
    }
    ASSERT_EQ(moves.size(), 1U);
    EXPECT_EQ(moves[0].src_path, in_dir("cv.pdf.part"));
    EXPECT_EQ(moves[0].dest_path, in_dir("cv.pdf"));
    EXPECT_FALSE(moves[0].is_directory);
    EXPECT_TRUE(handler->has(FileSystemEvent::Kind::created, in_dir("cv.pdf.part")));
}

TEST_F(NotifierTest, AFileMovedInFromOutsideHasNoSourcePath) {
    TempDir outside;
    touch(outside.path() / "cv.docx");
    // A rename works only within one file system, so both temporary folders must lie on the same
    // one. The source folder is not watched, so inotify delivers only the arriving half of the
    // move.
    fs::rename(outside.path() / "cv.docx", dir.path() / "cv.docx");
    ASSERT_TRUE(
        wait_for([&] { return handler->has(FileSystemEvent::Kind::moved, in_dir("cv.docx")); }));
    const auto event = handler->events().back();
    EXPECT_EQ(event.src_path, "");
    EXPECT_FALSE(event.is_directory);
}

TEST_F(NotifierTest, DirectoriesCreatedOrMovedInCarryTheDirectoryFlag) {
    TempDir outside;
    fs::create_directory(outside.path() / "moved.pdf");
    fs::create_directory(dir.path() / "made.pdf");
    fs::rename(outside.path() / "moved.pdf", dir.path() / "moved.pdf");
    wait_for_marker();

    // Counted so that the test cannot pass with the directory events missing: one is found by its
    // source path, the other by its destination.
    int directories = 0;
    for (const auto& e : handler->events()) {
        if (e.src_path == in_dir("made.pdf") || e.dest_path == in_dir("moved.pdf")) {
            EXPECT_TRUE(e.is_directory) << e.src_path << e.dest_path;
            ++directories;
        } else {
            EXPECT_FALSE(e.is_directory) << e.src_path;
        }
    }
    EXPECT_EQ(directories, 2);
}

TEST_F(NotifierTest, EntriesOfASubFolderAreNotReported) {
    fs::create_directory(dir.path() / "sub");
    touch(dir.path() / "sub" / "f.pdf");
    fs::rename(dir.path() / "sub" / "f.pdf", dir.path() / "sub" / "g.pdf");
    wait_for_marker();
    for (const auto& e : handler->events()) {
        // The slash matters: the creation of "sub" itself is reported with a path ending in "sub",
        // which must pass.
        EXPECT_EQ(e.src_path.find("sub/"), std::string::npos) << e.src_path;
        EXPECT_EQ(e.dest_path.find("sub/"), std::string::npos) << e.dest_path;
    }
    EXPECT_EQ(handler->size(), 2U);  // "sub" and the marker
}

TEST_F(NotifierTest, StopFromAnotherThreadEndsTheThreadAndTwiceIsHarmless) {
    touch(dir.path() / "before.pdf");
    ASSERT_TRUE(wait_for([&] { return handler->size() == 1; }));
    EXPECT_TRUE(notifier.is_alive());

    std::thread([&] { notifier.stop(); }).join();
    // join() runs in a task of its own so that a thread that does not end is recorded as a failure
    // after five seconds.
    auto joined = std::async(std::launch::async, [&] { notifier.join(); });
    ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(notifier.is_alive());
    notifier.stop();
    notifier.join();

    touch(dir.path() / "after.pdf");
    // An event that must not come cannot be waited for, so the test allows a short fixed time for
    // a wrong one to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handler->size(), 1U);
}

TEST_F(NotifierTest, NoEventIsHandedOnAfterAStop) {
    handler->hold();
    touch(dir.path() / "first.pdf");
    ASSERT_TRUE(handler->wait_until_held(5s));
    for (int i = 0; i < 20; ++i) {
        touch(dir.path() / ("more" + std::to_string(i) + ".pdf"));
    }
    // The stop must come before the release, or the thread could hand on some of the twenty
    // waiting events first. It also has to return while the handler is still blocked: a stop()
    // that waited for the thread would hang here.
    notifier.stop();
    handler->release();
    notifier.join();
    // The one event is first.pdf, recorded before the hold began.
    EXPECT_EQ(handler->size(), 1U);
}

TEST(NotifierStart, AFolderThatCannotBeWatchedThrowsWithTheReason) {
    TempDir dir;
    // inotify itself can watch a plain file, so this case needs the notifier to insist on a
    // directory.
    const std::string file = dir.write("plain.txt", "x");
    struct Case {
        std::string path;
        std::errc expected;
    } cases[] = {{(dir.path() / "missing").string(), std::errc::no_such_file_or_directory},
                 {file, std::errc::not_a_directory}};
    for (const auto& c : cases) {
        Notifier notifier;
        notifier.schedule(std::make_shared<watcher::FileSystemEventHandler>(), c.path);
        try {
            notifier.start();
            // Not FAIL(), which would leave the test before the next case.
            ADD_FAILURE() << "no failure for " << c.path;
        } catch (const std::system_error& e) {
            // Two error codes are equal only if value and category both match, so the thrown code
            // must be in the generic category.
            EXPECT_EQ(e.code(), std::make_error_code(c.expected)) << c.path;
        }
        EXPECT_FALSE(notifier.is_alive());
    }
}

// The process's own descriptor limit gives inotify_init1 the same EMFILE as
// inotify's instance limit; it must keep its own reason and not be blamed on
// fs.inotify.max_user_instances.
TEST(NotifierStart, TheProcessDescriptorLimitIsNotReportedAsTheInstanceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    // That build carries UndefinedBehaviorSanitizer, whose check of the
    // thrown error's type opens a pipe; with no descriptor left it reports a
    // false fault.
    GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer";
#endif
    TempDir dir;
    Notifier notifier;
    notifier.schedule(std::make_shared<watcher::FileSystemEventHandler>(), dir.path().string());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    rlimit low = saved;
    // Only the soft limit is lowered, which lets an unprivileged process raise it again
    // afterwards. The small number also keeps the filling short.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Copies descriptor 0 into the lowest free number until the limit refuses. With 10 descriptors
    // open below 256, that makes 246 copies. Descriptor 0 must be open, or the first call fails
    // and filler stays empty, which is checked below.
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) {
        filler.push_back(fd);
    }
    // Looked at only once descriptors are free again.
    std::exception_ptr failure;
    try {
        notifier.start();
    } catch (...) {
        failure = std::current_exception();
    }
    for (const int fd : filler) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(filler.empty());
    ASSERT_TRUE(failure) << "start() succeeded with no descriptor left";
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        EXPECT_TRUE(e.code() == std::errc::too_many_files_open) << e.code().message();
        // Both limits give EMFILE, so the code alone cannot tell them apart; the text must be the
        // plain system message.
        EXPECT_EQ(e.code().message(), std::generic_category().message(EMFILE));
    }
    EXPECT_FALSE(notifier.is_alive());
}

TEST(NotifierStart, AStopBeforeStartLeavesNothingRunning) {
    TempDir dir;
    auto handler = std::make_shared<RecordingHandler>();
    Notifier notifier;
    notifier.schedule(handler, dir.path().string());
    // The stop has to be remembered: the start() that follows must return without an error and
    // leave no thread behind.
    notifier.stop();
    notifier.start();
    EXPECT_FALSE(notifier.is_alive());
    touch(dir.path() / "cv.pdf");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handler->size(), 0U);
}

TEST(NotifierFolderLost, TheRunIsToldWhyAndTheThreadEnds) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make_it_go;
        std::string reason;
    } cases[] = {
        {"deleted", [](const fs::path& p) { fs::remove_all(p); }, "the folder was deleted"},
        {"renamed", [](const fs::path& p) { fs::rename(p, p.string() + "-renamed"); },
         "the folder was moved or renamed"},
    };
    for (const auto& c : cases) {
        TempDir parent;
        // A folder inside the temporary one is watched, so that it can be deleted or renamed while
        // its parent stays; the renamed folder still lies within the parent.
        const fs::path folder = parent.path() / "watched";
        fs::create_directory(folder);
        std::mutex lock;
        std::vector<std::string> reasons;
        Notifier notifier;
        notifier.schedule(std::make_shared<RecordingHandler>(), folder.string());
        notifier.set_folder_lost_callback([&](const std::string& reason) {
            std::lock_guard guard(lock);
            reasons.push_back(reason);
        });
        notifier.start();
        c.make_it_go(folder);
        // Nobody calls stop() here: the thread has to end by itself.
        ASSERT_TRUE(wait_for([&] { return !notifier.is_alive(); })) << c.what;
        notifier.join();
        std::lock_guard guard(lock);
        // Comparing the whole list also checks that the callback ran exactly once, although
        // inotify sends more than one event when a watched folder is deleted.
        EXPECT_EQ(reasons, std::vector<std::string>{c.reason}) << c.what;
    }
}

TEST(NotifierHandler, AThrowingHandlerIsReportedAndTheNotifierGoesOn) {
    struct Throwing : RecordingHandler {
        void on_created(const FileSystemEvent& event) override {
            // Recorded before the throw, so bad.pdf counts too, and a size of 2 shows that
            // good.pdf was delivered after the failure.
            RecordingHandler::on_created(event);
            if (event.src_path.ends_with("bad.pdf")) {
                throw std::runtime_error("handler broke");
            }
        }
    };
    LogCapture log;
    TempDir dir;
    auto handler = std::make_shared<Throwing>();
    Notifier notifier;
    notifier.schedule(handler, dir.path().string());
    notifier.start();
    touch(dir.path() / "bad.pdf");
    touch(dir.path() / "good.pdf");
    ASSERT_TRUE(wait_for([&] { return handler->size() == 2; }));
    EXPECT_TRUE(log.wait_for_line("File event handler failed for " +
                                  (dir.path() / "bad.pdf").string() + ": handler broke"));
    EXPECT_TRUE(notifier.is_alive());
}

// The kernel queue holds max_queued_events entries; a handler that holds the
// notifier's thread lets it fill, and the overflow must be written down.
TEST(NotifierOverflow, AFullKernelQueueIsReportedAsAWarningNamingTheFolder) {
    // Stays 0 if the setting cannot be read, which skips the test below.
    long queue_size = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_size;
    if (queue_size <= 0 || queue_size > 100000) {
        GTEST_SKIP() << "queue size " << queue_size << " is too large to fill cheaply";
    }
    LogCapture log;
    TempDir dir;
    auto handler = std::make_shared<RecordingHandler>();
    Notifier notifier;
    notifier.schedule(handler, dir.path().string());
    notifier.start();
    handler->hold();
    touch(dir.path() / "first");
    ASSERT_TRUE(handler->wait_until_held(5s));
    // Each new file causes at least one event, and the names differ because inotify merges
    // identical successive events. With a queue of 16384, this makes 16484 files, 100 more than
    // fit.
    for (long i = 0; i < queue_size + 100; ++i) {
        std::ofstream(dir.path() / std::to_string(i));
    }
    // The thread must be let go before the wait for the warning: it cannot read on to the overflow
    // while it is held in the handler. The long limit leaves time for the backlog.
    handler->release();
    EXPECT_TRUE(log.wait_for_line(
        "File-system event queue overflowed while watching " + dir.path().string(), 20s));
    const auto lines = log.lines();
    for (const auto& line : lines) {
        if (line.text.find("overflowed") != std::string::npos) {
            EXPECT_EQ(line.level, "WARNING");
        }
    }
    notifier.stop();
    notifier.join();
}

}  // namespace

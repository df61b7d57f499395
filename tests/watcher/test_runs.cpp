// Watcher runs in this process against real folders, real inotify and the
// local HTTPS stand-in of the parser service: the initial scan, live events,
// start and stop, overlapping runs and folders that cannot serve a run.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeParserService;
using test_support::LogCapture;
using test_support::Reply;
using test_support::TempDir;
using test_support::wait_for;

namespace {

const std::string NO_RESUMES =
    "NO_MORE_RESUMES: No resumes found in this folder. Please add new resumes or choose another "
    "folder.";
const std::string ALL_PROCESSED =
    "NO_MORE_RESUMES: All available resumes have been processed. Please add new resumes or "
    "choose another folder. Watching for new resumes...";

// Long enough for an absent event to have shown up if it were coming: events
// of the notifier arrive within milliseconds.
constexpr auto ABSENCE_WINDOW = 300ms;

class RunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::trust_test_ca();
        watcher::set_api_url(service.url());
        watcher::Timing t;
        t.poll_step = 20ms;
        t.ready_timeout = 2s;
        t.request_timeout = 5s;
        watcher::set_timing(t);
    }
    void TearDown() override {
        watcher::stop_background_watcher();
        EXPECT_TRUE(watcher::wait_until_workers_ended(10s));
    }

    // Writes the file under a temporary name and renames it into `folder`, as a
    // browser does.
    static std::string drop(const fs::path& folder, const std::string& name,
                            const std::string& content = "%PDF-1.4 resume") {
        const fs::path part = folder / (name + ".part");
        std::ofstream(part, std::ios::binary) << content;
        fs::rename(part, folder / name);
        return (folder / name).string();
    }

    std::multiset<std::string> uploaded_names() const {
        std::multiset<std::string> names;
        for (const auto& request : service.requests()) {
            for (const auto& part : request.parts) {
                names.insert(part.filename);
            }
        }
        return names;
    }

    // The index of the first message equal to `message`, or -1.
    long position(const std::string& message) const {
        const auto messages = log.messages();
        const auto it = std::find(messages.begin(), messages.end(), message);
        return it == messages.end() ? -1 : it - messages.begin();
    }

    // Poll steps long enough that waiting for one file after another would
    // show; returns the step.
    static std::chrono::milliseconds slow_polls() {
        watcher::Timing t = watcher::timing();
        t.poll_step = 200ms;
        watcher::set_timing(t);
        return t.poll_step;
    }

    // The resume files of `folder` in the order in which it lists them, which
    // is the scan's order.
    static std::vector<std::string> listing_order(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().extension() == ".pdf") {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    // The file names of the requests, in the order they reached the service.
    std::vector<std::string> request_order() const {
        std::vector<std::string> names;
        for (const auto& request : service.requests()) {
            for (const auto& part : request.parts) {
                names.push_back(part.filename);
            }
        }
        return names;
    }

    // The lines of a scan from "Found" to its last marker, as one file after
    // another would write them.
    static std::vector<std::string> expected_scan_messages(const std::vector<std::string>& order,
                                                           const std::set<std::string>& not_ready) {
        std::vector<std::string> messages{"Found " + std::to_string(order.size()) +
                                          " resume(s). Starting processing..."};
        for (const auto& name : order) {
            if (not_ready.count(name) != 0) {
                messages.push_back("File was not ready for processing: " + name);
                continue;
            }
            messages.push_back("Uploading resume to server: " + name);
            messages.push_back(
                "Successfully processed: Ada (ada@example.com) | Candidate ID: 1 | " + name);
        }
        messages.push_back(ALL_PROCESSED);
        return messages;
    }

    std::vector<std::string> scan_messages() const {
        auto messages = log.messages();
        const auto found = std::find_if(messages.begin(), messages.end(),
                                        [](const auto& m) { return m.starts_with("Found "); });
        return {found, messages.end()};
    }

    LogCapture log;
    TempDir dir;
    FakeParserService service;
};

TEST_F(RunsTest, AStopWithNoRunOnlyLowersTheFlag) {
    watcher::stop_background_watcher();
    watcher::stop_background_watcher();
    EXPECT_FALSE(watcher::is_watcher_running());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RunsTest, AMissingFolderEndsTheRunWithoutAStopLine) {
    const std::string folder = (dir.path() / "missing").string();
    watcher::start_background_watcher(folder);
    ASSERT_TRUE(watcher::wait_until_workers_ended(10s));

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(log.messages()[0], "Watcher started on folder: " + folder);
    EXPECT_EQ(lines[0].level, "INFO");
    EXPECT_EQ(log.messages()[1], "Watch folder does not exist: " + folder);
    EXPECT_EQ(lines[1].level, "ERROR");
    EXPECT_FALSE(watcher::is_watcher_running());
    EXPECT_FALSE(watcher::wait_until_watching(100ms));
}

TEST_F(RunsTest, AnEmptyFolderIsScannedAndThenWatched) {
    const std::string folder = dir.path().string();
    watcher::start_background_watcher(folder);
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    EXPECT_TRUE(watcher::is_watcher_running());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Watcher started on folder: " + folder,
                                        "Scanning folder for resumes: " + folder, NO_RESUMES}));

    watcher::stop_background_watcher();
    EXPECT_FALSE(watcher::is_watcher_running());
    ASSERT_TRUE(watcher::wait_until_workers_ended(10s));
    EXPECT_EQ(log.messages().back(), "Watcher stopped.");
}

TEST_F(RunsTest, TheWorkerCarriesItsNameAsFarAsLinuxKeepsIt) {
    auto count_named = [](const std::string& wanted) {
        long found = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            found += name == wanted ? 1 : 0;
        }
        return found;
    };
    const std::string worker = "ResumeWatcherTh";
    EXPECT_EQ(watcher::WATCHER_THREAD_NAME.substr(0, 15), worker);
    Reply slow;
    slow.delay = 500ms;
    service.set_reply(slow);
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    // An event thread in the middle of its upload: only the worker bears the
    // worker's name; threads it starts rename themselves.
    drop(dir.path(), "cv.pdf");
    ASSERT_TRUE(wait_for([&] { return service.request_count() == 1; }));
    EXPECT_TRUE(wait_for([&] { return count_named(worker) == 1; })) << count_named(worker);
    // The event threads start under the notifier's name and drop it at once;
    // the one for the temporary name may still be on its way out.
    EXPECT_TRUE(wait_for([&] { return count_named("ResumeNotifier") == 1; }))
        << count_named("ResumeNotifier");

    watcher::stop_background_watcher();
    ASSERT_TRUE(watcher::wait_until_workers_ended(10s));
    EXPECT_TRUE(wait_for([&] { return count_named(worker) == 0; })) << count_named(worker);
}

TEST_F(RunsTest, TheScanKeepsOnlyResumeFilesOfTheFolderItself) {
    dir.write("a.PDF", "a");
    dir.write("b.docx", "b");
    dir.write("c.txt", "c");
    dir.write("~$d.docx", "d");
    dir.write(".e.pdf", "e");
    fs::create_directory(dir.path() / "f.pdf");
    fs::create_directory(dir.path() / "sub");
    test_support::write_text(dir.path() / "sub" / "g.pdf", "g");

    EXPECT_EQ(watcher::trigger_manual_scan(dir.path().string()), 2);
    EXPECT_TRUE(log.contains("Found 2 resume(s). Starting processing..."));
    EXPECT_EQ(uploaded_names(), (std::multiset<std::string>{"a.PDF", "b.docx"}));
    EXPECT_EQ(log.messages().back(), ALL_PROCESSED);
    // Scanned paths are no live events: no per-file marker.
    EXPECT_EQ(log.count("NEW_RESUME_DETECTED"), 0U);
}

// A link to a regular file counts; the pipeline then sends it only when its
// target lies inside the folder. A link that leads outside gets the skip
// warning alone, as on the live path: no upload line for an upload that never
// happens.
TEST_F(RunsTest, TheScanFollowsLinksToRegularFilesOnly) {
    TempDir elsewhere;
    fs::create_directory(dir.path() / "kept");
    const std::string target = (dir.path() / "kept" / "real.pdf").string();
    test_support::write_text(target, "resume");
    fs::create_symlink(target, dir.path() / "link.pdf");
    fs::create_symlink(elsewhere.write("secret.pdf", "not for the service"),
                       dir.path() / "outside.pdf");
    fs::create_symlink(elsewhere.path() / "gone.pdf", dir.path() / "dangling.pdf");
    fs::create_directory_symlink(elsewhere.path(), dir.path() / "folder-link.pdf");

    EXPECT_EQ(watcher::trigger_manual_scan(dir.path().string()), 2);
    EXPECT_EQ(uploaded_names(), (std::multiset<std::string>{"link.pdf"}));
    EXPECT_EQ(log.count("Skipped a link that points outside the watched folder: outside.pdf"), 1u);
    EXPECT_EQ(log.count("Uploading resume to server: outside.pdf"), 0u);
    EXPECT_EQ(log.count("Uploading resume to server: link.pdf"), 1u);
}

TEST_F(RunsTest, AScanOfAFolderThatCannotBeListedFindsNothing) {
    struct Case {
        std::string folder;
        std::string level;
        std::string line;
    } cases[] = {
        {(dir.path() / "missing").string(), "WARNING",
         "Folder does not exist: " + (dir.path() / "missing").string()},
        {dir.write("plain.pdf", "x"), "ERROR",
         "Cannot list folder " + (dir.path() / "plain.pdf").string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(watcher::trigger_manual_scan(c.folder), 0) << c.folder;
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(log.messages().back(), c.line);
        EXPECT_EQ(lines.back().level, c.level);
    }
    EXPECT_EQ(service.request_count(), 0U);
}

TEST_F(RunsTest, AScanWithoutAFolderScansTheLatestRunsFolder) {
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    watcher::stop_background_watcher();
    ASSERT_TRUE(watcher::wait_until_workers_ended(10s));
    dir.write("late.pdf", "late");

    EXPECT_EQ(watcher::trigger_manual_scan(), 1);
    EXPECT_EQ(log.count("Scanning folder for resumes: " + dir.path().string()), 2U);
    EXPECT_EQ(uploaded_names(), (std::multiset<std::string>{"late.pdf"}));
}

TEST_F(RunsTest, ARenamedDownloadIsUploadedOnceUnderItsNewName) {
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    const std::string content = "%PDF-1.4 Ada's resume";
    drop(dir.path(), "cv.pdf", content);

    ASSERT_TRUE(
        log.wait_for_line("NO_MORE_RESUMES: Resume processed. Watching for more new resumes..."));
    EXPECT_EQ(log.count("NEW_RESUME_DETECTED: New resume detected: cv.pdf"), 1U);
    EXPECT_TRUE(
        log.contains("Successfully processed: Ada (ada@example.com) | Candidate ID: 1 | cv.pdf"));
    std::this_thread::sleep_for(ABSENCE_WINDOW);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1U);
    ASSERT_EQ(requests[0].parts.size(), 1U);
    EXPECT_EQ(requests[0].parts[0].filename, "cv.pdf");
    EXPECT_EQ(requests[0].parts[0].bytes, content);
    EXPECT_EQ(log.count("cv.pdf.part"), 0U);
}

TEST_F(RunsTest, LiveEventsForNonResumesAndDirectoriesStartNothingVisible) {
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    for (const char* name : {"~$cv.docx", ".cv.pdf", ".~lock.cv.docx#", "cv.txt"}) {
        drop(dir.path(), name);
    }
    fs::create_directory(dir.path() / "folder.pdf");
    TempDir outside;
    fs::create_directory(outside.path() / "moved.docx");
    fs::rename(outside.path() / "moved.docx", dir.path() / "moved.docx");
    drop(dir.path(), "real.docx");

    ASSERT_TRUE(log.wait_for_line("Successfully processed: "));
    std::this_thread::sleep_for(ABSENCE_WINDOW);
    EXPECT_EQ(log.count("NEW_RESUME_DETECTED"), 1U);
    EXPECT_EQ(log.count("NEW_RESUME_DETECTED: New resume detected: real.docx"), 1U);
    EXPECT_EQ(uploaded_names(), (std::multiset<std::string>{"real.docx"}));
    EXPECT_EQ(log.count("folder.pdf"), 0U);
    EXPECT_EQ(log.count("moved.docx"), 0U);
}

// The scan of a folder whose files are all complete: the service sees them in
// listing order, each file's lines follow the previous file's outcome, and the
// readiness waits overlap instead of costing two poll steps per file.
TEST_F(RunsTest, TheScanUploadsInListingOrderWithItsWaitsSideBySide) {
    constexpr int FILES = 30;
    for (int i = 0; i < FILES; ++i) {
        dir.write("cv-" + std::to_string(i) + ".pdf", "%PDF-1.4 resume " + std::to_string(i));
    }
    const auto step = slow_polls();
    const auto order = listing_order(dir.path());
    ASSERT_EQ(order.size(), static_cast<std::size_t>(FILES));

    const auto start = std::chrono::steady_clock::now();
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(log.wait_for_line(ALL_PROCESSED, 60s));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(request_order(), order);
    EXPECT_EQ(scan_messages(), expected_scan_messages(order, {}));
    // One file after another would need two poll steps each.
    EXPECT_LT(elapsed, FILES * step) << std::chrono::duration<double>(elapsed).count() << " s";
}

// A file that never settles gives its warning after its own limit, in its
// place in the order; the files after it are not held back any longer.
TEST_F(RunsTest, AGrowingFileHoldsBackTheFilesAfterItOnlyUntilItsOwnLimit) {
    constexpr int FILES = 20;
    for (int i = 0; i < FILES; ++i) {
        dir.write("cv-" + std::to_string(i) + ".pdf", "%PDF-1.4 resume " + std::to_string(i));
    }
    const std::string growing = dir.write("growing.pdf", "%PDF-1.4 ");
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        while (writing.load()) {
            out << "more " << std::flush;
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto step = slow_polls();
    const auto limit = watcher::timing().ready_timeout;
    const auto order = listing_order(dir.path());

    const auto start = std::chrono::steady_clock::now();
    watcher::start_background_watcher(dir.path().string());
    const bool ended = log.wait_for_line(ALL_PROCESSED, 60s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    writing.store(false);
    writer.join();
    ASSERT_TRUE(ended);

    std::vector<std::string> uploaded = order;
    std::erase(uploaded, "growing.pdf");
    EXPECT_EQ(request_order(), uploaded);
    EXPECT_EQ(scan_messages(), expected_scan_messages(order, {"growing.pdf"}));
    // Waiting for one file after another would add two poll steps per file to
    // the growing file's limit.
    EXPECT_LT(elapsed, limit + FILES * step)
        << std::chrono::duration<double>(elapsed).count() << " s";
}

// The run watches from before the scan lists the folder: a file renamed in
// while the scan still waits for another is a live event, uploaded at once.
TEST_F(RunsTest, AFileRenamedInDuringALongScanIsUploadedAsALiveEvent) {
    watcher::Timing t = watcher::timing();
    t.ready_timeout = 3s;
    watcher::set_timing(t);
    dir.write("empty.pdf", "");
    dir.write("complete.pdf", "%PDF-1.4 complete");
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(log.wait_for_line("Found 2 resume(s). Starting processing..."));
    drop(dir.path(), "late.pdf");

    ASSERT_TRUE(log.wait_for_line(
        "Successfully processed: Ada (ada@example.com) | Candidate ID: 1 | late.pdf"));
    EXPECT_EQ(position(ALL_PROCESSED), -1) << "the late file waited for the end of the scan";
    ASSERT_TRUE(log.wait_for_line(ALL_PROCESSED));
    EXPECT_EQ(log.count("NEW_RESUME_DETECTED: New resume detected: late.pdf"), 1U);
    EXPECT_EQ(log.count("File was not ready for processing: empty.pdf"), 1U);
    EXPECT_EQ(uploaded_names(), (std::multiset<std::string>{"complete.pdf", "late.pdf"}));
}

// A stop during the scan: the upload under way ends, no other starts, the
// open waits are dropped at once (not after their limit) and their files are
// free for the next scan.
TEST_F(RunsTest, AStopDuringTheScanStartsNoFurtherUploadAndDropsTheWaits) {
    for (const char* name : {"one.pdf", "two.pdf", "three.pdf", "four.pdf"}) {
        dir.write(name, name);
    }
    dir.write("empty.pdf", "");
    watcher::Timing t = watcher::timing();
    t.ready_timeout = 120s;
    watcher::set_timing(t);
    // The first upload is held until the stop has been asked for: however
    // slow the machine, the stop comes while that upload is under way.
    service.hold();
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(log.wait_for_line("Uploading resume to server: "));
    ASSERT_TRUE(wait_for([this] { return service.request_count() == 1; }, 20s));
    watcher::stop_background_watcher();
    EXPECT_FALSE(watcher::is_watcher_running());
    service.release();

    ASSERT_TRUE(log.wait_for_line("Watcher stopped.", 20s));
    EXPECT_EQ(service.request_count(), 1U);
    EXPECT_EQ(log.count("Uploading resume to server: "), 1U);
    EXPECT_EQ(log.count("File was not ready"), 0U);
    EXPECT_EQ(position(ALL_PROCESSED), -1);
    // The one line about the files the stop kept back.
    EXPECT_EQ(log.count("Scan stopped: 4 of 5 found resume(s) were not sent; the next start scans "
                        "the folder again."),
              1U);

    drop(dir.path(), "after.pdf");
    std::this_thread::sleep_for(ABSENCE_WINDOW);
    EXPECT_EQ(log.count("after.pdf"), 0U);
    EXPECT_EQ(service.request_count(), 1U);

    t.ready_timeout = 500ms;
    watcher::set_timing(t);
    service.set_reply(Reply{});
    EXPECT_EQ(watcher::trigger_manual_scan(dir.path().string()), 6);
    EXPECT_EQ(service.request_count(), 6U);
    EXPECT_EQ(log.count("File was not ready for processing: empty.pdf"), 1U);
}

// After a restart only the new run watches; the earlier folder is left alone.
TEST_F(RunsTest, ARestartWhileWatchingLeavesOneRunOnTheNewFolder) {
    TempDir second;
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    watcher::start_background_watcher(second.path().string());
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    ASSERT_TRUE(wait_for([] { return watcher::live_watcher_workers() == 1; }));
    EXPECT_TRUE(watcher::is_watcher_running());
    EXPECT_EQ(log.count("Watcher stopped."), 1U);

    drop(dir.path(), "old-folder.pdf");
    drop(second.path(), "new-folder.pdf");
    ASSERT_TRUE(log.wait_for_line("Successfully processed: "));
    std::this_thread::sleep_for(ABSENCE_WINDOW);
    EXPECT_EQ(uploaded_names(), (std::multiset<std::string>{"new-folder.pdf"}));
    EXPECT_EQ(log.count("old-folder.pdf"), 0U);
}

// The earlier worker is still in its initial scan when the next run starts:
// it finishes the scan but never takes the notifier slot or watches on.
TEST_F(RunsTest, AStopAndAStartAtOnceNeverLeaveTwoRuns) {
    TempDir second;
    dir.write("scanned1.pdf", "1");
    dir.write("scanned2.pdf", "2");
    Reply slow;
    slow.delay = 200ms;
    service.set_reply(slow);
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(log.wait_for_line("Uploading resume to server: scanned"));
    watcher::stop_background_watcher();
    watcher::start_background_watcher(second.path().string());
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    service.set_reply(Reply{});

    ASSERT_TRUE(log.wait_for_line("Watcher stopped."));
    ASSERT_TRUE(wait_for([] { return watcher::live_watcher_workers() == 1; }));
    EXPECT_TRUE(watcher::is_watcher_running());
    EXPECT_TRUE(watcher::wait_until_watching(1s));

    drop(dir.path(), "old-folder.pdf");
    drop(second.path(), "new-folder.pdf");
    ASSERT_TRUE(
        log.wait_for_line("Successfully processed: Ada (ada@example.com) | Candidate "
                          "ID: 1 | new-folder.pdf"));
    std::this_thread::sleep_for(ABSENCE_WINDOW);
    // The earlier scan started no upload after its stop.
    const auto names = uploaded_names();
    EXPECT_EQ(names.size(), 2U);
    EXPECT_EQ(names.count("scanned1.pdf") + names.count("scanned2.pdf"), 1U);
    EXPECT_EQ(names.count("new-folder.pdf"), 1U);

    watcher::stop_background_watcher();
    ASSERT_TRUE(watcher::wait_until_workers_ended(10s));
    EXPECT_EQ(log.count("Watcher stopped."), 2U);
}

// An earlier run that finds its folder missing must not lower the flag that a
// later run has raised.
TEST_F(RunsTest, AnEndingEarlierRunLeavesTheNewRunsFlagAlone) {
    const std::string missing = (dir.path() / "missing").string();
    watcher::start_background_watcher(missing);
    watcher::start_background_watcher(dir.path().string());
    ASSERT_TRUE(log.wait_for_line("Watch folder does not exist: " + missing));
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    ASSERT_TRUE(wait_for([] { return watcher::live_watcher_workers() == 1; }));
    EXPECT_TRUE(watcher::is_watcher_running());
}

// A thread's effective capabilities are copied to the threads it starts, so
// dropping the ones that pass over file permissions makes a folder without
// read permission unreadable for the worker, also when the tests run as root.
class WithoutFilePermissionOverride {
public:
    WithoutFilePermissionOverride() {
        if (::geteuid() != 0) {
            _active = true;
            return;
        }
        if (::syscall(SYS_capget, &_header, _saved) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {_saved[0], _saved[1]};
        const unsigned mask =
            ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER));
        reduced[0].effective &= mask;
        _active = ::syscall(SYS_capset, &_header, reduced) == 0;
        _restore = _active;
    }
    ~WithoutFilePermissionOverride() {
        if (_restore) {
            ::syscall(SYS_capset, &_header, _saved);
        }
    }
    bool active() const { return _active; }

private:
    __user_cap_header_struct _header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct _saved[2]{};
    bool _active = false;
    bool _restore = false;
};

TEST_F(RunsTest, AFolderThatCannotBeUsedEndsTheRunWithOneError) {
    const std::string file = dir.write("plain.pdf", "x");
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    struct Case {
        std::string folder;
        std::string line;
        bool needs_reduced_rights;
    } cases[] = {
        {file, "Watch folder cannot be used: " + file + " (not a folder)", false},
        {locked.string(),
         "Watch folder cannot be used: " + locked.string() + " (Permission denied)", true},
    };
    for (const auto& c : cases) {
        std::unique_ptr<WithoutFilePermissionOverride> rights;
        if (c.needs_reduced_rights) {
            rights = std::make_unique<WithoutFilePermissionOverride>();
            if (!rights->active()) {
                ADD_FAILURE() << "cannot drop the rights that pass over file permissions";
                continue;
            }
        }
        const std::size_t before = log.lines().size();
        watcher::start_background_watcher(c.folder);
        rights.reset();
        ASSERT_TRUE(watcher::wait_until_workers_ended(10s));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), before + 2) << c.folder;
        EXPECT_EQ(log.messages()[before + 1], c.line);
        EXPECT_EQ(lines[before + 1].level, "ERROR");
        EXPECT_FALSE(watcher::is_watcher_running()) << c.folder;
    }
    ::chmod(locked.c_str(), 0700);
}

TEST_F(RunsTest, AFolderRemovedWhileWatchedEndsTheRun) {
    const fs::path folder = dir.path() / "watched";
    fs::create_directory(folder);
    watcher::start_background_watcher(folder.string());
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    fs::remove_all(folder);

    ASSERT_TRUE(watcher::wait_until_workers_ended(10s));
    EXPECT_FALSE(watcher::is_watcher_running());
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(log.messages()[lines.size() - 2], "Watch folder is no longer available: " +
                                                    folder.string() + " (the folder was deleted)");
    EXPECT_EQ(lines[lines.size() - 2].level, "ERROR");
    EXPECT_EQ(log.messages().back(), "Watcher stopped.");
}

// The notifier already watches during the scan, so it sees the folder go: the
// scan drops its waits at once (not after their limit) and the run ends
// without watching.
TEST_F(RunsTest, AFolderRemovedDuringTheScanEndsTheRunBeforeWatching) {
    const fs::path folder = dir.path() / "watched";
    fs::create_directory(folder);
    test_support::write_text(folder / "empty.pdf", "");
    watcher::Timing t = watcher::timing();
    t.ready_timeout = 120s;
    watcher::set_timing(t);
    watcher::start_background_watcher(folder.string());
    ASSERT_TRUE(log.wait_for_line("Found 1 resume(s). Starting processing..."));
    fs::remove_all(folder);

    ASSERT_TRUE(watcher::wait_until_workers_ended(20s));
    EXPECT_FALSE(watcher::is_watcher_running());
    EXPECT_FALSE(watcher::wait_until_watching(0ms));
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 2U);
    EXPECT_EQ(messages[messages.size() - 2], "Watch folder is no longer available: " +
                                                 folder.string() + " (the folder was deleted)");
    EXPECT_EQ(messages.back(), "Watcher stopped.");
    EXPECT_EQ(log.count("File was not ready"), 0U);
    EXPECT_EQ(position(ALL_PROCESSED), -1);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

long virtual_memory_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) {
            return std::stol(line.substr(7)) * 1024;
        }
    }
    return -1;
}

// In a child process: with the address space capped just above its current
// size, a new thread's stack cannot be mapped and std::thread throws. The
// handler must log that and the notifier must go on to the next event.
void handler_survives_a_failed_thread_start(const fs::path& folder) {
    LogCapture log;
    watcher::Timing t;
    t.poll_step = 10ms;
    t.ready_timeout = 50ms;
    watcher::set_timing(t);
    watcher::Notifier notifier;
    notifier.schedule(std::make_shared<watcher::ResumeHandler>(), folder.string());
    notifier.start();

    rlimit saved{};
    ::getrlimit(RLIMIT_AS, &saved);
    rlimit capped = saved;
    capped.rlim_cur = static_cast<rlim_t>(virtual_memory_bytes() + 2 * 1024 * 1024);
    ::setrlimit(RLIMIT_AS, &capped);
    std::ofstream(folder / "first.pdf") << "x";
    const bool reported =
        log.wait_for_line("Cannot start a thread for " + (folder / "first.pdf").string() + ": ");
    ::setrlimit(RLIMIT_AS, &saved);

    std::ofstream(folder / "second.pdf") << "x";
    const bool went_on = log.wait_for_line("NEW_RESUME_DETECTED: New resume detected: second.pdf");
    std::_Exit(reported && went_on ? 0 : 1);
}

TEST(EventThreads, AThreadThatCannotStartIsLoggedAndTheNotifierGoesOn) {
    if (SANITIZED) {
        GTEST_SKIP() << "the sanitizers reserve more address space than any cap allows";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(handler_survives_a_failed_thread_start(dir.path()), ::testing::ExitedWithCode(0),
                "");
}

}  // namespace

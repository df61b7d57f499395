// The resume pipeline: filters, the in-flight registry, the readiness wait and
// the path from a ready file to its outcome, against the HTTPS stand-in of the
// parser service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <thread>

#include "pipeline.h"
#include "settings.h"
#include "test_support.h"

using test_support::FakeParserService;
using test_support::JoinGuard;
using test_support::LogCapture;
using test_support::Reply;
using test_support::TempDir;
using test_support::wait_for;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds POLL{10};

class PipelineTest : public testing::Test {
protected:
    void SetUp() override {
        watcher::Timing t;
        t.poll_step = POLL;
        t.ready_timeout = milliseconds(400);
        t.request_timeout = std::chrono::seconds(10);
        watcher::set_timing(t);
        watcher::set_api_url(service.url());
    }
    void TearDown() override { watcher::set_api_url(watcher::API_URL); }

    LogCapture log;
    FakeParserService service;
    TempDir dir;
};

class FilteredNameTest : public PipelineTest, public testing::WithParamInterface<const char*> {};

TEST_P(FilteredNameTest, NothingIsLoggedOrUploaded) {
    const std::string path = dir.write(GetParam(), "resume bytes");
    watcher::process_resume(path, true);
    watcher::process_resume(path, false);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(service.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Names, FilteredNameTest,
                         testing::Values("~$cv.docx", ".~lock.cv.docx#", ".~lock.cv.docx",
                                         ".cv.pdf", "cv.txt", "cv.pdf.part", "cv.pdfx", "cvpdf",
                                         "cv.doc"));

TEST_F(PipelineTest, UpperCaseExtensionPassesAndALiveEventWritesBothMarkers) {
    const std::string path = dir.write("CV.PDF", "resume bytes");
    watcher::process_resume(path, true);

    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "NEW_RESUME_DETECTED: New resume detected: CV.PDF");
    EXPECT_EQ(messages[1], "Uploading resume to server: CV.PDF");
    EXPECT_EQ(messages[2].rfind("Successfully processed: ", 0), 0u);
    EXPECT_EQ(messages[3], "NO_MORE_RESUMES: Resume processed. Watching for more new resumes...");
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.requests()[0].parts.at(0).filename, "CV.PDF");
}

TEST_F(PipelineTest, AScanPathWritesNoMarkers) {
    const std::string path = dir.write("cv.docx", "resume bytes");
    watcher::process_resume(path);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Uploading resume to server: cv.docx");
    EXPECT_EQ(messages[1].rfind("Successfully processed: ", 0), 0u);
}

TEST_F(PipelineTest, ADuplicateAnswerAlsoEndsWithTheProcessedMarker) {
    service.set_reply(Reply{409, R"({"duplicate": true})", "application/json", {}, false});
    const std::string path = dir.write("cv.pdf", "resume bytes");
    watcher::process_resume(path, true);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2], "Already processed, skipping: cv.pdf");
    EXPECT_EQ(messages[3], "NO_MORE_RESUMES: Resume processed. Watching for more new resumes...");
}

TEST_F(PipelineTest, ARejectionWritesNoProcessedMarker) {
    service.set_reply(Reply{422, R"({"detail": "not a resume"})", "application/json", {}, false});
    const std::string path = dir.write("cv.pdf", "resume bytes");
    watcher::process_resume(path, true);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], "Server rejected cv.pdf: not a resume");
    EXPECT_EQ(log.count("NO_MORE_RESUMES"), 0u);
}

TEST_F(PipelineTest, AnEmptyFileIsNotReadyAndNotUploaded) {
    const std::string path = dir.write("empty.pdf", "");
    watcher::process_resume(path, true);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "NEW_RESUME_DETECTED: New resume detected: empty.pdf");
    EXPECT_EQ(messages[1], "File was not ready for processing: empty.pdf");
    EXPECT_EQ(log.lines()[1].level, "WARNING");
    EXPECT_EQ(service.request_count(), 0u);
}

// The registry entry leaves with the call whatever ended it: a second call
// for a path that was not ready runs the pipeline again.
TEST_F(PipelineTest, TheRegistryIsNotARecordOfFilesSent) {
    const std::string empty = dir.write("empty.pdf", "");
    watcher::process_resume(empty, true);
    watcher::process_resume(empty, true);
    EXPECT_EQ(log.count("NEW_RESUME_DETECTED: New resume detected: empty.pdf"), 2u);

    const std::string ready = dir.write("cv.pdf", "resume bytes");
    watcher::process_resume(ready, true);
    watcher::process_resume(ready, true);
    EXPECT_EQ(service.request_count(), 2u);
}

// Eight threads hand the same file to the pipeline at once, under different
// spellings of its path. The service holds the first request; meanwhile the
// seven other calls must have returned without a line.
TEST_F(PipelineTest, ConcurrentCallsForOnePathRunThePipelineOnce) {
    const std::string path = dir.write("cv.pdf", "resume bytes");
    const std::string dir_text = dir.path().string();
    std::filesystem::create_directory(dir.path() / "sub");
    const std::vector<std::string> spellings{path, dir_text + "/./cv.pdf",
                                             dir_text + "/sub/../cv.pdf", dir_text + "//cv.pdf"};
    service.hold();
    constexpr int THREADS = 8;
    std::latch start(THREADS);
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            watcher::process_resume(spellings[static_cast<std::size_t>(i) % spellings.size()],
                                    true);
            ++returned;
        });
    }
    const bool one_request = wait_for([&] { return service.request_count() == 1; });
    const bool others_returned = wait_for([&] { return returned.load() == THREADS - 1; });
    const int returned_while_held = returned.load();
    service.release();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(one_request);
    EXPECT_TRUE(others_returned);
    EXPECT_EQ(returned_while_held, THREADS - 1);
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_EQ(log.count("NEW_RESUME_DETECTED: New resume detected: cv.pdf"), 1u);
    EXPECT_EQ(log.count("Uploading resume to server: cv.pdf"), 1u);
    EXPECT_EQ(log.lines().size(), 4u);
}

TEST_F(PipelineTest, DifferentFilesRunSideBySide) {
    service.hold();
    std::vector<std::thread> threads;
    for (const char* name : {"a.pdf", "b.pdf", "c.docx"}) {
        const std::string path = dir.write(name, "resume bytes");
        threads.emplace_back([path] { watcher::process_resume(path, true); });
    }
    const bool all_in_flight = wait_for([&] { return service.request_count() == 3; });
    service.release();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(all_in_flight);
    EXPECT_EQ(log.count("NO_MORE_RESUMES: Resume processed."), 3u);
}

// ---- uploads in flight -------------------------------------------------------

// A burst of downloads, more than the bound of uploads at once: while the
// service holds its answers no further upload starts, every file is still
// uploaded exactly once, and each file's lines come in their order.
class UploadBoundTest : public PipelineTest {
protected:
    void TearDown() override {
        watcher::set_max_uploads_in_flight(watcher::MAX_UPLOADS_IN_FLIGHT);
        PipelineTest::TearDown();
    }
};

TEST_F(UploadBoundTest, ABurstNeverExceedsTheBoundAndEveryFileIsSent) {
    constexpr std::size_t BOUND = 3;
    constexpr int FILES = 12;
    watcher::set_max_uploads_in_flight(BOUND);
    ASSERT_EQ(watcher::max_uploads_in_flight(), BOUND);
    std::vector<std::string> names;
    std::vector<std::string> paths;
    for (int i = 0; i < FILES; ++i) {
        names.push_back("cv-" + std::to_string(i) + ".pdf");
        paths.push_back(dir.write(names.back(), "resume bytes of " + names.back()));
    }
    service.hold();
    struct Threads {
        FakeParserService& service;
        std::vector<std::thread> threads;
        ~Threads() {
            service.release();
            for (auto& t : threads) {
                t.join();
            }
        }
    } burst{service, {}};
    for (const auto& path : paths) {
        burst.threads.emplace_back([path] { watcher::process_resume(path, true); });
    }
    // The bound is reached: the first uploads run side by side.
    EXPECT_TRUE(wait_for([&] { return service.request_count() == BOUND; }));
    // Every file has been found and most wait for their turn; none of them
    // reaches the service while the first ones are held.
    EXPECT_TRUE(log.wait_for_count("NEW_RESUME_DETECTED", FILES));
    EXPECT_FALSE(wait_for([&] { return service.started_count() > BOUND; }, milliseconds(1000)));
    EXPECT_EQ(log.count("Uploading resume to server: "), BOUND);
    service.release();
    EXPECT_TRUE(log.wait_for_count("Successfully processed: ", FILES, std::chrono::seconds(30)));
    EXPECT_LE(service.peak_open_count(), BOUND);

    std::map<std::string, int> sent;
    for (const auto& request : service.requests()) {
        for (const auto& part : request.parts) {
            ++sent[part.filename];
        }
    }
    const auto lines = log.messages();
    for (const auto& name : names) {
        EXPECT_EQ(sent[name], 1) << name;
        std::vector<std::string> own;
        for (const auto& line : lines) {
            if (line.ends_with(": " + name) || line.ends_with("| " + name)) {
                own.push_back(line.substr(0, line.find(':')));
            }
        }
        const std::vector<std::string> expected{"NEW_RESUME_DETECTED", "Uploading resume to server",
                                                "Successfully processed"};
        EXPECT_EQ(own, expected) << name;
    }
    EXPECT_EQ(log.count("NO_MORE_RESUMES: Resume processed."), static_cast<std::size_t>(FILES));
}

// A callback that deletes the file when the upload announces itself runs on
// the uploading thread, after the readiness wait and before the file opens.
TEST_F(PipelineTest, AFileDeletedBeforeTheUploadIsAnUploadFailure) {
    const std::string path = dir.write("gone.pdf", "resume bytes");
    log.on_line([path](const test_support::LogLine& line) {
        if (line.text.find("Uploading resume to server: gone.pdf") != std::string::npos) {
            std::filesystem::remove(path);
        }
    });
    watcher::process_resume(path, true);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].level, "ERROR");
    EXPECT_NE(lines[2].text.find("[ERROR] Upload failed for gone.pdf: "), std::string::npos);
    EXPECT_NE(lines[2].text.find('\n'), std::string::npos) << "exception form";
    EXPECT_EQ(log.count("NO_MORE_RESUMES"), 0u);
    EXPECT_EQ(service.request_count(), 0u);
}

// ---- links ---------------------------------------------------------------------

// A link counts as a resume only while its final target lies inside the
// folder; every other link gets one WARNING line and nothing is sent.
struct LinkCase {
    const char* label;
    // Makes `name` in `folder` as the case needs; `outside` holds a secret.
    std::function<void(const fs::path& folder, const fs::path& outside)> make;
    bool sent;
};

void PrintTo(const LinkCase& c, std::ostream* out) {
    *out << c.label;
}

constexpr const char* SECRET = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr const char* RESUME = "%PDF-1.4 the resume";

class LinkTest : public PipelineTest, public testing::WithParamInterface<LinkCase> {
protected:
    TempDir outside;
};

constexpr const char* SKIPPED = "Skipped a link that points outside the watched folder: cv.pdf";

TEST_P(LinkTest, OnlyLinksThatStayInsideTheFolderAreSent) {
    const LinkCase& c = GetParam();
    test_support::write_text(outside.path() / "id_rsa", SECRET);
    c.make(dir.path(), outside.path());
    const std::string path = (dir.path() / "cv.pdf").string();

    for (const bool live : {true, false}) {
        watcher::process_resume(path, live);
    }

    if (c.sent) {
        ASSERT_EQ(service.request_count(), 2u);
        EXPECT_EQ(service.requests()[0].parts.at(0).bytes, RESUME);
        EXPECT_EQ(log.count("Skipped a link"), 0u);
    } else {
        EXPECT_EQ(service.request_count(), 0u);
        const auto messages = log.messages();
        ASSERT_EQ(messages.size(), 2u) << "one line per call";
        EXPECT_EQ(messages[0], SKIPPED);
        EXPECT_EQ(messages[1], SKIPPED);
        EXPECT_EQ(log.lines()[0].level, "WARNING");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    testing::Values(LinkCase{"absolute_link_out",
                             [](const fs::path& folder, const fs::path& outside) {
                                 fs::create_symlink(outside / "id_rsa", folder / "cv.pdf");
                             },
                             false},
                    LinkCase{"relative_link_out",
                             [](const fs::path& folder, const fs::path& outside) {
                                 fs::create_symlink(fs::relative(outside / "id_rsa", folder),
                                                    folder / "cv.pdf");
                             },
                             false},
                    LinkCase{"chain_that_ends_outside",
                             [](const fs::path& folder, const fs::path& outside) {
                                 fs::create_symlink(outside / "id_rsa", folder / "hop");
                                 fs::create_symlink("hop", folder / "cv.pdf");
                             },
                             false},
                    LinkCase{"folder_link_out",
                             [](const fs::path& folder, const fs::path& outside) {
                                 fs::create_directory_symlink(outside, folder / "extracted");
                                 fs::create_symlink("extracted/id_rsa", folder / "cv.pdf");
                             },
                             false},
                    LinkCase{"link_to_a_sibling",
                             [](const fs::path& folder, const fs::path&) {
                                 test_support::write_text(folder / "real.bin", RESUME);
                                 fs::create_symlink("real.bin", folder / "cv.pdf");
                             },
                             true},
                    LinkCase{"link_into_a_sub_folder",
                             [](const fs::path& folder, const fs::path&) {
                                 fs::create_directory(folder / "sub");
                                 test_support::write_text(folder / "sub" / "real.bin", RESUME);
                                 fs::create_symlink(folder / "sub" / "real.bin", folder / "cv.pdf");
                             },
                             true},
                    LinkCase{"plain_file",
                             [](const fs::path& folder, const fs::path&) {
                                 test_support::write_text(folder / "cv.pdf", RESUME);
                             },
                             true}),
    [](const testing::TestParamInfo<LinkCase>& param_info) {
        return std::string(param_info.param.label);
    });

// The folder itself reached through a link is no reason to skip its files.
TEST_F(PipelineTest, AFolderReachedThroughALinkKeepsItsFiles) {
    TempDir links;
    fs::create_directory_symlink(dir.path(), links.path() / "Downloads");
    test_support::write_text(dir.path() / "real.bin", "resume bytes");
    fs::create_symlink("real.bin", dir.path() / "cv.pdf");
    watcher::process_resume((links.path() / "Downloads" / "cv.pdf").string(), true);
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_EQ(log.count("Skipped a link"), 0u);
}

// What the upload checks is the descriptor it sends from: a path that is a
// link out by the time the upload opens it (swapped in after the pipeline's
// own test) is its outcome line, and nothing is sent.
TEST_F(PipelineTest, TheUploadChecksTheFileItOpens) {
    TempDir outside;
    test_support::write_text(outside.path() / "shadow", "root:$6$secret");
    fs::create_symlink(outside.path() / "shadow", dir.path() / "cv.pdf");
    std::optional<watcher::FileIdentity> sent;

    EXPECT_FALSE(watcher::upload_resume_to_server((dir.path() / "cv.pdf").string(), sent));

    EXPECT_FALSE(sent.has_value());
    EXPECT_EQ(service.request_count(), 0u);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Uploading resume to server: cv.pdf");
    EXPECT_EQ(messages[1], SKIPPED);
}

// ---- a file replaced while it is sent ----------------------------------------

// The path is given another file while the first is being sent: events for
// it are dropped while it is in flight, so the pipeline itself sends the new
// form once the call has ended.
struct ReplaceCase {
    const char* label;
    std::function<void(const fs::path& file)> replace;
};

void PrintTo(const ReplaceCase& c, std::ostream* out) {
    *out << c.label;
}

class ReplacedTest : public PipelineTest, public testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplacedTest, TheNewFormIsSentOnceTheUploadHasEnded) {
    const fs::path file = dir.path() / "cv.pdf";
    test_support::write_text(file, "first form");
    service.hold();
    std::thread call([&] { watcher::process_resume(file.string(), true); });
    const bool requested = wait_for([&] { return service.request_count() == 1; });
    if (requested) {
        GetParam().replace(file);
    }
    service.release();
    call.join();
    ASSERT_TRUE(requested);

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].parts.at(0).bytes, "first form");
    EXPECT_EQ(requests[1].parts.at(0).bytes, test_support::read_text(file));
    EXPECT_EQ(log.count("NEW_RESUME_DETECTED: New resume detected: cv.pdf"), 2u);
    EXPECT_EQ(log.count("Uploading resume to server: cv.pdf"), 2u);
    EXPECT_EQ(log.count("NO_MORE_RESUMES: Resume processed."), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, ReplacedTest,
    testing::Values(ReplaceCase{"renamed_over",
                                [](const fs::path& file) {
                                    const fs::path next = file.string() + ".crdownload";
                                    test_support::write_text(next, "second, longer form");
                                    fs::rename(next, file);
                                }},
                    ReplaceCase{"renamed_over_with_the_same_size",
                                [](const fs::path& file) {
                                    const fs::path next = file.string() + ".crdownload";
                                    test_support::write_text(next, "other form");
                                    fs::rename(next, file);
                                }},
                    ReplaceCase{"rewritten_in_place",
                                [](const fs::path& file) {
                                    std::ofstream(file, std::ios::binary | std::ios::in) << "FIRST";
                                    fs::last_write_time(
                                        file, fs::last_write_time(file) + std::chrono::seconds(5));
                                }}),
    [](const testing::TestParamInfo<ReplaceCase>& param_info) {
        return std::string(param_info.param.label);
    });

// A browser's download: an empty placeholder, then the finished file renamed
// over it before any upload began. One upload, of the finished file.
TEST_F(PipelineTest, ADownloadRenamedOverItsPlaceholderIsSentOnce) {
    const fs::path file = dir.path() / "cv.pdf";
    test_support::write_text(file, "");
    std::thread call([&] { watcher::process_resume(file.string(), true); });
    const bool detected = log.wait_for_line("NEW_RESUME_DETECTED: New resume detected: cv.pdf");
    const fs::path part = file.string() + ".part";
    test_support::write_text(part, "%PDF-1.4 the finished download");
    fs::rename(part, file);
    call.join();
    ASSERT_TRUE(detected);

    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.requests()[0].parts.at(0).bytes, "%PDF-1.4 the finished download");
    EXPECT_EQ(log.count("Uploading resume to server: cv.pdf"), 1u);
}

// A file rewritten during every one of its uploads: sent again three times in
// a row, then one WARNING and no further upload (before, it was sent again
// without end).
TEST_F(PipelineTest, AFileRewrittenDuringEveryUploadIsSentAgainThreeTimesThenLeft) {
    const fs::path file = dir.path() / "cv.pdf";
    test_support::write_text(file, "form 0");
    std::atomic<int> rewrites{0};
    Reply rewriting;
    rewriting.before_answer = [&] {
        // Another size every time, so the file is another one for certain;
        // after ten rewrites the file stays, so that a pipeline without a
        // limit ends too and the counts below show it.
        const int n = ++rewrites;
        if (n > 10) {
            return;
        }
        test_support::write_text(file, "form " + std::string(static_cast<std::size_t>(n), '+'));
    };
    service.set_reply(rewriting);
    std::thread call([&] { watcher::process_resume(file.string(), true); });
    const JoinGuard joined(call);
    call.join();
    EXPECT_EQ(log.count("File changed during each of its last 4 uploads; it is not sent "
                        "again until it is written anew: cv.pdf"),
              1u);
    EXPECT_EQ(service.request_count(), 4u);
    EXPECT_EQ(log.count("Uploading resume to server: cv.pdf"), 4u);
    EXPECT_EQ(rewrites.load(), 4);
}

// A file that is no longer there after its upload, or an upload that never
// opened a file, ends the call.
TEST_F(PipelineTest, AFileRemovedDuringItsUploadIsNotSentAgain) {
    const fs::path file = dir.path() / "cv.pdf";
    test_support::write_text(file, "only form");
    service.hold();
    std::thread call([&] { watcher::process_resume(file.string(), true); });
    const bool requested = wait_for([&] { return service.request_count() == 1; });
    fs::remove(file);
    service.release();
    call.join();
    ASSERT_TRUE(requested);
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_EQ(log.count("Uploading resume to server: cv.pdf"), 1u);
}

// ---- the readiness wait ----------------------------------------------------

class ReadinessTest : public testing::Test {
protected:
    void SetUp() override {
        watcher::Timing t;
        t.poll_step = step;
        watcher::set_timing(t);
    }
    milliseconds step{20};
    TempDir dir;
};

TEST_F(ReadinessTest, ACompleteFileIsReadyAtTheThirdPoll) {
    const std::string path = dir.write("cv.pdf", "complete");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(watcher::wait_until_file_ready(path, 10));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Two pauses separate the first poll from the third.
    EXPECT_GE(waited, 2 * step);
}

TEST_F(ReadinessTest, AnEmptyFileIsNeverReady) {
    const std::string path = dir.write("cv.pdf", "");
    EXPECT_FALSE(watcher::wait_until_file_ready(path, 0.3));
}

TEST_F(ReadinessTest, AMissingFileIsNotReady) {
    EXPECT_FALSE(watcher::wait_until_file_ready((dir.path() / "none.pdf").string(), 0.2));
}

TEST_F(ReadinessTest, AGrowingFileIsNotReady) {
    // Polls far apart from the writes: only a writer stalled for two whole
    // poll steps could show the same size three times.
    watcher::Timing t;
    t.poll_step = milliseconds(50);
    watcher::set_timing(t);
    const std::string path = dir.write("cv.pdf", "x");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        while (!stop) {
            out << "more" << std::flush;
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    const bool ready = watcher::wait_until_file_ready(path, 0.6);
    stop = true;
    writer.join();
    EXPECT_FALSE(ready);
}

TEST_F(ReadinessTest, AFileThatAppearsLaterBecomesReady) {
    const std::string path = (dir.path() / "late.pdf").string();
    std::thread creator([&] {
        std::this_thread::sleep_for(milliseconds(100));
        test_support::write_text(path, "arrived");
    });
    EXPECT_TRUE(watcher::wait_until_file_ready(path, 10));
    creator.join();
}

// A stable file that cannot be opened for reading is not ready; it becomes
// ready at a later poll once it can be opened. As root the permission bits do
// not deny an open, so the wait runs in a child process without those
// privileges.
TEST_F(ReadinessTest, AnUnreadableFileIsRetriedUntilItOpens) {
    const std::string path = dir.write("locked.pdf", "complete");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);

    auto run_child = [&](double timeout) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                ::_exit(3);
            }
            const int probe = ::open(path.c_str(), O_RDONLY);
            if (probe >= 0) {
                ::_exit(4);  // permissions do not deny here; the case cannot be shown
            }
            ::_exit(watcher::wait_until_file_ready(path, timeout) ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    const int denied = run_child(0.3);
    if (denied == 3 || denied == 4) {
        GTEST_SKIP() << "cannot run the wait without the right to read every file";
    }
    EXPECT_EQ(denied, 0) << "a file that does not open is not ready";

    std::thread opener([&] {
        std::this_thread::sleep_for(milliseconds(150));
        ::chmod(path.c_str(), 0644);
    });
    const int opened = run_child(10);
    opener.join();
    EXPECT_EQ(opened, 1) << "the trial open is retried at later polls";
}

}  // namespace

namespace {

// Threads still inside process_resume and the activity log while the process
// exits: no crash, no hang, no sanitizer report. Half of the uploads reach a
// service that holds them, the others a closed port.
struct ExitCase {
    const char* label;
    bool held_service;
};

class ExitWhileBusyTest : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitWhileBusyTest, TheProcessEndsCleanly) {
    FakeParserService service;
    service.hold();
    const std::string url =
        GetParam().held_service
            ? service.url()
            : "https://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/upload-resume";
    TempDir dir;
    const std::string log_file = (dir.path() / "exit.log").string();
    const std::string err_file = (dir.path() / "stderr.txt").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::dup2(fd, 1);
        ::execl(PIPELINE_EXIT_HELPER, PIPELINE_EXIT_HELPER, log_file.c_str(), dir.path().c_str(),
                url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(60), milliseconds(10));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    service.stop();
    ASSERT_TRUE(ended) << "the process hung at exit";
    const std::string err = test_support::read_text(err_file);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err.substr(0, 4000);
    EXPECT_NE(test_support::read_text(log_file).find("NEW_RESUME_DETECTED"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Exit, ExitWhileBusyTest,
                         testing::Values(ExitCase{"held_service", true},
                                         ExitCase{"closed_port", false}),
                         [](const testing::TestParamInfo<ExitCase>& param_info) {
                             return std::string(param_info.param.label);
                         });

}  // namespace

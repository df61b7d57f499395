// Parsing in worker processes: the real resume-parser program runs as the
// worker parent, and each document is parsed in a child of it with its
// limits. A child that crashes or passes a limit ends as a refusal of that
// document and is gone at once; a worker parent that dies is started again;
// parses at once are independent; nothing is left behind when the worker
// parent ends. Then the same through the service: a 422, and the next upload
// is served.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service.h"
#include "service/worker.h"
#include "store_test_support.h"
#include "test_documents.h"
#include "test_service_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_test::children_of;
using service_test::children_of_this_process;
using service_test::heavy_docx;
using service_test::live_members_of_group;
using service_test::process_running;
using service_test::resume_docx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

constexpr auto DEADLINE = 60s;

// Polls `condition` until it holds or the deadline passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = DEADLINE) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The one child of the worker parent once a parse has started, or -1.
pid_t wait_for_child_of(pid_t parent) {
    pid_t child = -1;
    eventually([&] {
        const std::vector<pid_t> children = children_of(parent);
        if (children.size() == 1) {
            child = children.front();
        }
        return child > 0;
    });
    return child;
}

class WorkerTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) const {
        const fs::path file = dir.path() / name;
        test_documents::write_file(file, bytes);
        return file;
    }

    static parser::WorkerSettings settings(const parser::WorkerLimits& limits = {}) {
        parser::WorkerSettings out;
        out.program = RESUME_PARSER_PROGRAM;
        out.limits = limits;
        return out;
    }

    // The worker parent is this process's only child, it leads its own
    // process group, and nothing else is in that group: no child of a parse
    // is left.
    static void expect_only_the_worker_parent(const parser::WorkerParent& workers,
                                              const std::string& what) {
        const pid_t parent = workers.pid();
        ASSERT_GT(parent, 0) << what;
        EXPECT_THAT(children_of_this_process(), ElementsAre(parent)) << what;
        EXPECT_TRUE(eventually([&] { return children_of(parent).empty(); }, 20s))
            << what << ": a child of the worker parent is still there";
        EXPECT_THAT(live_members_of_group(parent), ElementsAre(parent)) << what;
    }

    test_support::TempDir dir;
};

TEST_F(WorkerTest, ADocumentIsParsedInAChildThatIsGoneAfterwards) {
    const fs::path file = write("cv.docx", resume_docx("Frances Allen", "frances@example.com"));
    parser::WorkerParent workers(settings());
    for (int round = 0; round < 3; ++round) {
        const parser::WorkerResult result = workers.parse(file);
        ASSERT_EQ(result.end, parser::WorkerEnd::finished) << result.detail;
        EXPECT_EQ(result.outcome.failure, parser::Failure::none);
        EXPECT_EQ(result.outcome.record.value("email", ""), "frances@example.com");
        EXPECT_GT(result.peak_rss_kib, 0);
    }
    // The same worker parent served every round.
    const pid_t parent = workers.pid();
    expect_only_the_worker_parent(workers, "after three parses");
    EXPECT_EQ(workers.pid(), parent);
}

TEST_F(WorkerTest, TheRecordIsTheOneParsedInProcess) {
    const fs::path file = write("cv.pdf", service_test::resume_pdf("Ada Byron", "ada@example.com"));
    parser::WorkerParent workers(settings());
    const parser::WorkerResult result = workers.parse(file);
    ASSERT_EQ(result.end, parser::WorkerEnd::finished) << result.detail;
    const parser::ParseOutcome here = parser::parse_resume_file(file);
    ASSERT_EQ(here.failure, parser::Failure::none);
    // Both count "Present" up to the current month.
    EXPECT_EQ(result.outcome.record, here.record);
}

TEST_F(WorkerTest, ARefusalOfTheDocumentComesBackAsItsFailure) {
    const fs::path file = write(
        "cv.pdf",
        test_documents::encrypt_pdf(service_test::resume_pdf("Eve", "eve@example.com"), "secret"));
    parser::WorkerParent workers(settings());
    const parser::WorkerResult result = workers.parse(file);
    ASSERT_EQ(result.end, parser::WorkerEnd::finished) << result.detail;
    EXPECT_EQ(result.outcome.failure, parser::Failure::encrypted);
}

TEST_F(WorkerTest, AProgramThatCannotStartIsSaidSo) {
    const fs::path file = write("cv.docx", resume_docx("Nobody", "nobody@example.com"));
    parser::WorkerSettings missing = settings();
    missing.program = dir.path() / "no-such-program";
    parser::WorkerParent workers(missing);
    for (int round = 0; round < 2; ++round) {
        const parser::WorkerResult result = workers.parse(file);
        EXPECT_EQ(result.end, parser::WorkerEnd::not_started);
        EXPECT_THAT(result.detail, HasSubstr("cannot start"));
    }
    EXPECT_EQ(workers.pid(), -1);
    EXPECT_THAT(children_of_this_process(), IsEmpty());
}

struct Exhaustion {
    const char* name;
    parser::WorkerLimits limits;
    parser::WorkerEnd end;
    const char* detail;
};

std::vector<Exhaustion> exhaustions() {
    std::vector<Exhaustion> cases = {
        {"CPU time", {1, 0, 120s}, parser::WorkerEnd::cpu_limit, "CPU time"},
        {"wall-clock time", {60, 0, 1500ms}, parser::WorkerEnd::wall_time_limit, "time limit"},
    };
    if (parser::ADDRESS_SPACE_LIMIT_USABLE) {
        cases.push_back(
            {"memory", {60, 160, 120s}, parser::WorkerEnd::memory_limit, "memory limit"});
    }
    return cases;
}

TEST_F(WorkerTest, AChildPastItsLimitsEndsAsSuchAndNothingIsLeft) {
    const fs::path heavy = write("heavy.docx", heavy_docx());
    const fs::path light = write("cv.docx", resume_docx("Frances Allen", "frances@example.com"));
    for (const Exhaustion& item : exhaustions()) {
        parser::WorkerParent workers(settings(item.limits));
        // The same limits leave a resume of ordinary size alone.
        const parser::WorkerResult ordinary = workers.parse(light);
        EXPECT_EQ(ordinary.end, parser::WorkerEnd::finished)
            << item.name << ": " << ordinary.detail;

        const parser::WorkerResult result = workers.parse(heavy);
        EXPECT_EQ(result.end, item.end) << item.name << ": " << result.detail;
        EXPECT_THAT(result.detail, HasSubstr(item.detail)) << item.name;
        expect_only_the_worker_parent(workers, item.name);

        const parser::WorkerResult after = workers.parse(light);
        EXPECT_EQ(after.end, parser::WorkerEnd::finished) << item.name << ": " << after.detail;
    }
    EXPECT_THAT(children_of_this_process(), IsEmpty());
}

TEST_F(WorkerTest, AChildThatCrashesEndsAsCrashedAndTheWorkerParentServesOn) {
    const fs::path heavy = write("heavy.docx", heavy_docx());
    const fs::path light = write("cv.docx", resume_docx("Frances Allen", "frances@example.com"));
    parser::WorkerParent workers(settings());
    const pid_t parent = workers.pid();
    for (const int number : {SIGSEGV, SIGABRT, SIGBUS}) {
        const std::string name = sigabbrev_np(number);
        auto parsing = std::async(std::launch::async, [&] { return workers.parse(heavy); });
        const pid_t child = wait_for_child_of(parent);
        ASSERT_GT(child, 0) << name;
        // What a fault in a document library does to the child.
        ::kill(child, number);
        const parser::WorkerResult result = parsing.get();
        EXPECT_EQ(result.end, parser::WorkerEnd::crashed) << name << ": " << result.detail;
        // A sanitizer's runtime takes the fault itself and exits with its
        // own status.
        if (!parser::SANITIZED_BUILD) {
            EXPECT_THAT(result.detail, HasSubstr("SIG" + name));
        }
        EXPECT_FALSE(process_running(child)) << name;
        expect_only_the_worker_parent(workers, name);
        EXPECT_EQ(workers.pid(), parent) << name;
    }
    EXPECT_EQ(workers.parse(light).end, parser::WorkerEnd::finished);
}

TEST_F(WorkerTest, AWorkerParentThatDiesTakesItsChildrenAndIsStartedAgain) {
    const fs::path heavy = write("heavy.docx", heavy_docx());
    const fs::path light = write("cv.docx", resume_docx("Frances Allen", "frances@example.com"));
    parser::WorkerParent workers(settings());
    // Killed in the middle of a parse: that document is lost as a crash,
    // and its child goes with the worker parent.
    const pid_t first = workers.pid();
    auto parsing = std::async(std::launch::async, [&] { return workers.parse(heavy); });
    const pid_t child = wait_for_child_of(first);
    ASSERT_GT(child, 0);
    ::kill(first, SIGKILL);
    const parser::WorkerResult lost = parsing.get();
    EXPECT_EQ(lost.end, parser::WorkerEnd::crashed) << lost.detail;
    EXPECT_TRUE(eventually([&] { return !process_running(child); }))
        << "the child of a dead worker parent still runs";
    EXPECT_THAT(live_members_of_group(first), IsEmpty());

    // Killed while idle, too.
    ASSERT_TRUE(eventually([&] { return workers.pid() > 0 && workers.pid() != first; }));
    const pid_t second = workers.pid();
    ::kill(second, SIGKILL);
    ASSERT_TRUE(eventually([&] { return workers.pid() != second; }));

    const parser::WorkerResult next = workers.parse(light);
    EXPECT_EQ(next.end, parser::WorkerEnd::finished) << next.detail;
    EXPECT_NE(workers.pid(), first);
    EXPECT_NE(workers.pid(), second);
    expect_only_the_worker_parent(workers, "after two restarts");
}

TEST_F(WorkerTest, ParsesAtOnceAreIndependent) {
    // One document runs into its wall-clock limit while the others finish,
    // each with its own record.
    const fs::path heavy = write("heavy.docx", heavy_docx());
    parser::WorkerParent workers(settings({60, 0, 3s}));
    constexpr int COUNT = 6;
    std::vector<fs::path> files;
    for (int i = 0; i < COUNT; ++i) {
        files.push_back(write("cv" + std::to_string(i) + ".docx",
                              resume_docx("Person Number", "p" + std::to_string(i) + "@example.com",
                                          std::to_string(i))));
    }
    auto slow = std::async(std::launch::async, [&] { return workers.parse(heavy); });
    // Held still, the heavy parse cannot finish before its limit however fast
    // this machine reads it; the timer's SIGKILL ends a stopped child too.
    const pid_t slow_child = wait_for_child_of(workers.pid());
    ASSERT_GT(slow_child, 0);
    ::kill(slow_child, SIGSTOP);
    std::vector<std::future<parser::WorkerResult>> quick;
    for (int round = 0; round < 3; ++round) {
        for (const fs::path& file : files) {
            quick.push_back(
                std::async(std::launch::async, [&workers, file] { return workers.parse(file); }));
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            const parser::WorkerResult result = quick[i].get();
            ASSERT_EQ(result.end, parser::WorkerEnd::finished) << result.detail;
            EXPECT_EQ(result.outcome.record.value("email", ""),
                      "p" + std::to_string(i) + "@example.com");
        }
        quick.clear();
    }
    EXPECT_EQ(slow.get().end, parser::WorkerEnd::wall_time_limit);
    expect_only_the_worker_parent(workers, "after the parses");
}

TEST_F(WorkerTest, NothingOutlivesTheWorkerParentsOwner) {
    const fs::path heavy = write("heavy.docx", heavy_docx());
    pid_t parent = -1;
    pid_t child = -1;
    std::future<parser::WorkerResult> parsing;
    {
        parser::WorkerParent workers(settings());
        parent = workers.pid();
        parsing =
            std::async(std::launch::async, [&workers, &heavy] { return workers.parse(heavy); });
        child = wait_for_child_of(parent);
        ASSERT_GT(child, 0);
        // Ended with a parse in progress: the parse ends first, as a crash.
    }
    const parser::WorkerResult result = parsing.get();
    EXPECT_EQ(result.end, parser::WorkerEnd::crashed) << result.detail;
    EXPECT_FALSE(process_running(parent));
    EXPECT_FALSE(process_running(child));
    EXPECT_THAT(live_members_of_group(parent), IsEmpty());
    EXPECT_THAT(children_of_this_process(), IsEmpty());
}

TEST_F(WorkerTest, TheServiceAnswersAnExhaustedOrCrashedParseWith422AndServesOn) {
    store_test::use_sqlite(dir.path() / "resumes.db");
    for (const Exhaustion& item : exhaustions()) {
        parser::ServiceOptions options = service_test::test_options(dir.path() / "files");
        options.worker.limits = item.limits;
        parser::Service service(options);
        service.start();
        const service_test::Answer refused =
            service_test::upload(service.port(), heavy_docx(), "heavy.docx");
        EXPECT_EQ(refused.status, 422) << item.name << ": " << refused.body;
        EXPECT_THAT(refused.json().value("detail", ""), HasSubstr("could not be parsed"))
            << item.name;
        const service_test::Answer next = service_test::upload(
            service.port(), resume_docx("Frances Allen", "frances@example.com", item.name),
            "cv.docx");
        EXPECT_EQ(next.status, 200) << item.name << ": " << next.body;
        // The worker parent alone, without a child of a parse.
        const std::vector<pid_t> children = children_of_this_process();
        ASSERT_EQ(children.size(), 1u) << item.name;
        EXPECT_TRUE(eventually([&] { return children_of(children.front()).empty(); }, 20s))
            << item.name;
    }

    // A child that crashes in the middle of a parse.
    parser::Service service(service_test::test_options(dir.path() / "files"));
    service.start();
    auto refused = std::async(std::launch::async, [&service] {
        return service_test::upload(service.port(), heavy_docx(), "heavy.docx");
    });
    const std::vector<pid_t> parents = children_of_this_process();
    ASSERT_EQ(parents.size(), 1u);
    const pid_t child = wait_for_child_of(parents.front());
    ASSERT_GT(child, 0);
    ::kill(child, SIGSEGV);
    const service_test::Answer crashed = refused.get();
    EXPECT_EQ(crashed.status, 422) << crashed.body;
    if (!parser::SANITIZED_BUILD) {
        EXPECT_THAT(crashed.json().value("detail", ""), HasSubstr("SIGSEGV"));
    }
    EXPECT_EQ(
        service_test::upload(
            service.port(), resume_docx("Frances Allen", "frances@example.com", "crash"), "cv.docx")
            .status,
        200);
    service.stop();
}

// A stop lets the parse in progress end, and answers the uploads still
// waiting for a worker once its grace has passed with 503, unparsed and
// unstored, rather than parsing the whole queue first.
TEST_F(WorkerTest, AStopAnswersTheUploadsStillWaitingForAWorker503) {
    store_test::use_sqlite(dir.path() / "resumes.db");
    const fs::path storage = dir.path() / "files";
    parser::ServiceOptions options = service_test::test_options(storage);
    options.workers = 1;
    // The held parse below ends by its own timer.
    options.worker.limits.wall_time = 3s;
    options.stop_grace = 100ms;
    parser::Service service(options);
    service.start();
    auto held = std::async(std::launch::async, [&service] {
        return service_test::upload(service.port(), heavy_docx(), "heavy.docx");
    });
    const std::vector<pid_t> parents = children_of_this_process();
    ASSERT_EQ(parents.size(), 1u);
    const pid_t child = wait_for_child_of(parents.front());
    ASSERT_GT(child, 0);
    ::kill(child, SIGSTOP);

    std::vector<std::string> queued;
    std::vector<std::future<service_test::Answer>> answers;
    for (const char* who : {"Queued Anne", "Queued Bert", "Queued Cleo"}) {
        queued.push_back(resume_docx(who, "queued@example.com", who));
        answers.push_back(std::async(std::launch::async, [&service, bytes = queued.back()] {
            return service_test::upload(service.port(), bytes, "queued.docx");
        }));
    }
    // Their bodies are in: each one's temporary file holds all its bytes.
    const auto all_in = [&] {
        std::vector<std::uintmax_t> sizes;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(storage, error)) {
            sizes.push_back(entry.file_size(error));
        }
        return std::all_of(queued.begin(), queued.end(), [&](const std::string& bytes) {
            const auto at = std::find(sizes.begin(), sizes.end(), bytes.size());
            if (at == sizes.end()) {
                return false;
            }
            sizes.erase(at);
            return true;
        });
    };
    ASSERT_TRUE(eventually(all_in));

    std::thread stopper([&service] { service.stop(); });
    const test_support::JoinGuard joined(stopper);
    EXPECT_EQ(held.get().status, 422);
    for (auto& answer : answers) {
        const service_test::Answer got = answer.get();
        EXPECT_EQ(got.status, 503) << got.body;
        EXPECT_THAT(got.json().value("detail", ""), HasSubstr("stopping")) << got.body;
    }
    stopper.join();
    EXPECT_EQ(store_test::count("talvane_candidate_resumes"), 0);
    EXPECT_TRUE(fs::is_empty(storage));
}

TEST_F(WorkerTest, AServiceEndsItsWorkerParentWithIt) {
    store_test::use_sqlite(dir.path() / "resumes.db");
    {
        parser::Service service(service_test::test_options(dir.path() / "files"));
        service.start();
        EXPECT_EQ(service_test::upload(service.port(),
                                       resume_docx("Frances Allen", "f@example.com"), "cv.docx")
                      .status,
                  200);
        EXPECT_EQ(children_of_this_process().size(), 1u);
    }
    EXPECT_THAT(children_of_this_process(), IsEmpty());
}

}  // namespace

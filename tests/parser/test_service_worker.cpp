// Parsing in worker processes: a document parsed by the real resume-parser
// program in a child with its limits, a worker that runs out of CPU time,
// memory or wall-clock time ends as a refusal of that document, and no child
// is ever left behind, whether the worker finished or was killed. Then the
// same through the service: a 422, and the next upload is served.
#include <algorithm>
#include <filesystem>
#include <string>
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
using service_test::children_of_this_process;
using service_test::heavy_docx;
using service_test::resume_docx;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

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

    test_support::TempDir dir;
};

TEST_F(WorkerTest, AWorkerParsesTheFileAndIsReaped) {
    const fs::path file = write("cv.docx", resume_docx("Frances Allen", "frances@example.com"));
    const parser::WorkerResult result = parser::run_parse_worker(settings(), file);
    ASSERT_EQ(result.end, parser::WorkerEnd::finished) << result.detail;
    EXPECT_EQ(result.outcome.failure, parser::Failure::none);
    EXPECT_EQ(result.outcome.record.value("email", ""), "frances@example.com");
    EXPECT_GT(result.peak_rss_kib, 0);
    EXPECT_THAT(children_of_this_process(), IsEmpty());
}

TEST_F(WorkerTest, ARefusalOfTheDocumentComesBackAsItsFailure) {
    const fs::path file = write(
        "cv.pdf",
        test_documents::encrypt_pdf(service_test::resume_pdf("Eve", "eve@example.com"), "secret"));
    const parser::WorkerResult result = parser::run_parse_worker(settings(), file);
    ASSERT_EQ(result.end, parser::WorkerEnd::finished) << result.detail;
    EXPECT_EQ(result.outcome.failure, parser::Failure::encrypted);
}

TEST_F(WorkerTest, AProgramThatCannotStartIsSaidSo) {
    const fs::path file = write("cv.docx", resume_docx("Nobody", "nobody@example.com"));
    parser::WorkerSettings missing = settings();
    missing.program = dir.path() / "no-such-program";
    const parser::WorkerResult result = parser::run_parse_worker(missing, file);
    EXPECT_EQ(result.end, parser::WorkerEnd::not_started);
    EXPECT_THAT(result.detail, HasSubstr("cannot start"));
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
    if (!SANITIZED) {
        cases.push_back(
            {"memory", {60, 160, 120s}, parser::WorkerEnd::memory_limit, "memory limit"});
    }
    return cases;
}

TEST_F(WorkerTest, AWorkerPastItsLimitsEndsAsSuchAndIsReaped) {
    const fs::path heavy = write("heavy.docx", heavy_docx());
    const fs::path light = write("cv.docx", resume_docx("Frances Allen", "frances@example.com"));
    for (const Exhaustion& item : exhaustions()) {
        // The same limits leave a resume of ordinary size alone.
        const parser::WorkerResult ordinary =
            parser::run_parse_worker(settings(item.limits), light);
        EXPECT_EQ(ordinary.end, parser::WorkerEnd::finished)
            << item.name << ": " << ordinary.detail;

        const parser::WorkerResult result = parser::run_parse_worker(settings(item.limits), heavy);
        EXPECT_EQ(result.end, item.end) << item.name << ": " << result.detail;
        EXPECT_THAT(result.detail, HasSubstr(item.detail)) << item.name;
        EXPECT_THAT(children_of_this_process(), IsEmpty()) << item.name;
    }
}

TEST_F(WorkerTest, TheServiceAnswersAnExhaustedWorkerWith422AndServesOn) {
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
        EXPECT_THAT(children_of_this_process(), IsEmpty()) << item.name;
    }
}

}  // namespace

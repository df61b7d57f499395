// The resume parser service in this process, on a free loopback port, with
// its workers run by the real resume-parser program and the real store
// (SQLite, and MariaDB where the suite's server is there): what each kind of
// upload is answered, what is kept on disk and in the store, races of
// identical uploads, the body limit while it streams in, hostile documents
// and workers that run out of their limits, store failures, HTTPS, and the
// request log.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "db.h"
#include "other_documents.h"
#include "service/service.h"
#include "service/storage.h"
#include "store_test_support.h"
#include "test_documents.h"
#include "test_service_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using service_test::Answer;
using service_test::RawConnection;
using service_test::resume_docx;
using service_test::resume_pdf;
using service_test::upload;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string text_of(const db::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* number = std::get_if<long long>(&value)) {
        return std::to_string(*number);
    }
    return "<null>";
}

// The resume rows: file name, file path, hash.
std::vector<std::vector<std::string>> resume_rows() {
    std::vector<std::vector<std::string>> rows;
    for (const db::Row& row : store_test::query(
             "SELECT file_name, file_url, file_hash FROM talvane_candidate_resumes ORDER BY id")) {
        rows.push_back({text_of(row[0]), text_of(row[1]), text_of(row[2])});
    }
    return rows;
}

// The service and its storage folder for one test.
class Running {
public:
    explicit Running(const fs::path& storage,
                     const std::function<void(parser::ServiceOptions&)>& adjust = {}) {
        parser::ServiceOptions options = service_test::test_options(storage);
        if (adjust) {
            adjust(options);
        }
        service = std::make_unique<parser::Service>(options);
        service->start();
    }
    int port() const { return service->port(); }

    std::unique_ptr<parser::Service> service;
};

// ---- pure helpers ---------------------------------------------------------------

TEST(BrowserEscapes, OnlyTheQuoteAndLineBreakEscapesAreDecoded) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cv.pdf", "cv.pdf"},
        {"say %22hi%22.docx", "say \"hi\".docx"},
        {"a%0D%0Ab.pdf", "a\r\nb.pdf"},
        {"lower %0d%0a %22.pdf", "lower \r\n \".pdf"},
        {"100%25 sure %41%20.pdf", "100%25 sure %41%20.pdf"},
        {"%2", "%2"},
        {"end%", "end%"},
        {"%%22", "%\""},
        {"caf\xC3\xA9 %0A", "caf\xC3\xA9 \n"},
    };
    for (const auto& [raw, decoded] : cases) {
        EXPECT_EQ(parser::decode_browser_escapes(raw), decoded) << raw;
    }
}

TEST(LoopbackHosts, OnlyLoopbackAddressesCount) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "[::1]"}) {
        EXPECT_TRUE(parser::is_loopback_host(host)) << host;
    }
    for (const char* host : {"0.0.0.0", "10.0.0.1", "128.0.0.1", "::", "example.com", ""}) {
        EXPECT_FALSE(parser::is_loopback_host(host)) << host;
    }
}

TEST(PlainHttp, IsRefusedOffLoopback) {
    test_support::TempDir dir;
    parser::ServiceOptions options = service_test::test_options(dir.path() / "files");
    options.host = "0.0.0.0";
    parser::Service service(options);
    try {
        service.start();
        FAIL() << "a plain HTTP service started on 0.0.0.0";
    } catch (const parser::ServiceError& error) {
        EXPECT_THAT(error.what(), HasSubstr("--cert"));
    }
}

// ---- on both engines -------------------------------------------------------------

class ServiceStoreTest : public store_test::EngineTest {
protected:
    fs::path storage() const { return dir.path() / "files"; }
};

TEST_P(ServiceStoreTest, StoresANewResumeByItsHashAndAnswersItsBytesAgainAsDuplicate) {
    Running running(storage());
    const std::string bytes = resume_docx("Grace Hopper", "grace.hopper@example.com");
    const std::string hash = parser::sha256_hex(bytes);

    const Answer stored = upload(running.port(), bytes, "Grace CV.docx");
    ASSERT_EQ(stored.status, 200) << stored.body;
    const json body = stored.json();
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["message"], "Successfully processed");
    EXPECT_EQ(body["candidate"]["name"], "Grace Hopper");
    EXPECT_EQ(body["candidate"]["email"], "grace.hopper@example.com");
    ASSERT_TRUE(body["candidate_id"].is_number_integer()) << stored.body;

    // Kept under its hash with its sniffed kind, never under the client's name.
    const fs::path kept = storage() / (hash + ".docx");
    EXPECT_EQ(files_in(storage()), std::vector<std::string>{hash + ".docx"});
    EXPECT_EQ(test_support::read_text(kept), bytes);
    const auto rows = resume_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Grace CV.docx", kept.string(), hash}));
    const auto candidate =
        store_test::query("SELECT id, name, email FROM talvane_candidates WHERE id = %s",
                          {body["candidate_id"].get<long long>()});
    ASSERT_EQ(candidate.size(), 1u);
    EXPECT_EQ(text_of(candidate[0][1]), "Grace Hopper");

    // The same bytes under another name: already there, nothing new.
    const Answer again = upload(running.port(), bytes, "copy of it.pdf");
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(again.json(), (json{{"duplicate", true}, {"message", "Already processed"}}));
    EXPECT_EQ(resume_rows().size(), 1u);
    EXPECT_EQ(files_in(storage()).size(), 1u);

    // Other bytes of the same person are a new resume of the same candidate.
    const Answer newer =
        upload(running.port(), resume_pdf("Grace Hopper", "grace.hopper@example.com", "v2"),
               "grace-2024.pdf");
    ASSERT_EQ(newer.status, 200) << newer.body;
    EXPECT_EQ(newer.json()["candidate_id"], body["candidate_id"]);
    EXPECT_EQ(resume_rows().size(), 2u);
}

// Statuses of `n` uploads of the same bytes started at the same moment.
std::vector<int> race(const std::vector<int>& ports, const std::string& bytes, int n) {
    std::vector<int> statuses(static_cast<std::size_t>(n), 0);
    std::barrier start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const int port = ports[static_cast<std::size_t>(i) % ports.size()];
            statuses[static_cast<std::size_t>(i)] =
                upload(port, bytes, "race-" + std::to_string(i) + ".docx").status;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::sort(statuses.begin(), statuses.end());
    return statuses;
}

TEST_P(ServiceStoreTest, IdenticalUploadsAtOnceGiveOneStoredAndTheRestDuplicates) {
    Running running(storage());
    const auto statuses = race({running.port()}, resume_docx("Alan Turing", "alan@example.com"), 4);
    EXPECT_EQ(statuses, (std::vector<int>{200, 409, 409, 409}));
    EXPECT_EQ(resume_rows().size(), 1u);
    EXPECT_EQ(store_test::count("talvane_candidates"), 1);
}

// Two services on one store do not share their turns: the unique hash in the
// store decides, and the loser answers 409, never 500.
TEST_P(ServiceStoreTest, TwoServicesOnOneStoreRacingWithTheSameBytesGiveOneStored) {
    Running first(storage());
    Running second(storage());
    for (int round = 0; round < 3; ++round) {
        const std::string marker = "round " + std::to_string(round);
        const auto statuses = race({first.port(), second.port()},
                                   resume_docx("Edsger Dijkstra", "edsger@example.com", marker), 2);
        EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << marker;
    }
    EXPECT_EQ(resume_rows().size(), 3u);
    EXPECT_EQ(store_test::count("talvane_candidates"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServiceStoreTest,
                         ::testing::Values(store_test::Engine::sqlite, store_test::Engine::mysql),
                         store_test::engine_name);

// ---- on SQLite --------------------------------------------------------------------

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { store_test::use_sqlite(dir.path() / "resumes.db"); }
    fs::path storage() const { return dir.path() / "files"; }

    // A good upload still gets through.
    void expect_serving(int port, const std::string& tag) {
        const Answer good =
            upload(port, resume_docx("Barbara Liskov", "barbara@example.com", tag), "ok.docx");
        EXPECT_EQ(good.status, 200) << tag << ": " << good.body;
    }

    store_test::TempDir dir{"service"};
};

TEST_F(ServiceTest, TheClientsFileNameIsStoredDecodedAndNeverUsedOnDisk) {
    Running running(storage());
    const std::string bytes = resume_docx("Ada Byron", "ada.byron@example.com");
    const Answer answer =
        upload(running.port(), bytes, "..%2F..%2Fsay %22hi%22%0D%0Anow 100%25.docx");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto rows = resume_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "..%2F..%2Fsay \"hi\"\r\nnow 100%25.docx");
    EXPECT_EQ(files_in(storage()), std::vector<std::string>{parser::sha256_hex(bytes) + ".docx"});
}

TEST_F(ServiceTest, AResumeSentUnderTheWrongExtensionIsReadByItsContent) {
    Running running(storage());
    const std::string bytes = resume_pdf("Katherine Johnson", "katherine@example.com");
    const Answer answer = upload(running.port(), bytes, "resume.docx");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["candidate"]["email"], "katherine@example.com");
    EXPECT_EQ(files_in(storage()), std::vector<std::string>{parser::sha256_hex(bytes) + ".pdf"});
}

struct Hostile {
    const char* name;
    const char* file_name;
    std::function<std::string()> bytes;
    const char* detail;
};

TEST_F(ServiceTest, HostileUploadsAreRefusedAndTheServiceServesOn) {
    const std::vector<Hostile> cases = {
        {"garbage named .pdf", "cv.pdf", [] { return test_documents::garbage(50000); },
         "not a PDF or DOCX"},
        {"empty file", "cv.docx", [] { return std::string(); }, "not a PDF or DOCX"},
        {"plain text named .docx", "cv.docx",
         [] { return std::string("Name: Mallory\nE-mail: mallory@example.com\n"); },
         "not a PDF or DOCX"},
        {"truncated PDF", "cv.pdf",
         [] { return test_documents::truncated(resume_pdf("Trudy", "trudy@example.com"), 0.3); },
         "damaged"},
        {"encrypted PDF", "cv.pdf",
         [] { return test_documents::encrypt_pdf(resume_pdf("Eve", "eve@example.com"), "secret"); },
         "encrypted"},
        {"encrypted Office file", "cv.docx", [] { return test_documents::encrypted_office_file(); },
         "encrypted"},
        {"zip bomb", "cv.docx",
         [] { return test_documents::docx_bomb(256ull * 1024 * 1024, true); }, "unpacks"},
    };
    Running running(storage());
    for (const Hostile& hostile : cases) {
        const Answer answer = upload(running.port(), hostile.bytes(), hostile.file_name);
        EXPECT_EQ(answer.status, 422) << hostile.name << ": " << answer.body;
        const json body = answer.json();
        ASSERT_TRUE(body.is_object()) << hostile.name << ": " << answer.body;
        EXPECT_THAT(body.value("detail", ""), HasSubstr(hostile.detail)) << hostile.name;
        EXPECT_EQ(files_in(storage()), std::vector<std::string>{}) << hostile.name;
    }
    EXPECT_EQ(resume_rows().size(), 0u);
    expect_serving(running.port(), "after the hostile uploads");
}

TEST_F(ServiceTest, DocumentsThatAreNotResumesAreRefusedAndNothingIsKept) {
    Running running(storage());
    for (const test_documents::OtherDocument& other : test_documents::other_documents()) {
        const struct {
            const char* file_name;
            std::string bytes;
        } forms[] = {
            {"other.pdf", test_documents::text_pdf({test_documents::other_page(other)})},
            {"other.docx", test_documents::docx(test_documents::other_docx(other))},
        };
        for (const auto& form : forms) {
            const Answer answer = upload(running.port(), form.bytes, form.file_name);
            EXPECT_EQ(answer.status, 422) << other.kind << ": " << answer.body;
            const json body = answer.json();
            ASSERT_TRUE(body.is_object()) << other.kind << ": " << answer.body;
            EXPECT_EQ(body.value("detail", ""), "The document does not look like a resume")
                << other.kind;
        }
    }
    EXPECT_EQ(files_in(storage()), std::vector<std::string>{});
    EXPECT_EQ(resume_rows().size(), 0u);
    expect_serving(running.port(), "after the documents that are not resumes");
}

struct NotAnUpload {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    std::string content_type;
    int status;
};

TEST_F(ServiceTest, EveryOtherRequestGetsItsStatusAndAJsonObject) {
    const std::string boundary = "xYzZy";
    const std::string form = "multipart/form-data; boundary=" + boundary;
    const std::string docx = resume_docx("Nobody", "nobody@example.com");
    const std::vector<NotAnUpload> cases = {
        {"GET on the upload path", "GET", "/upload-resume", "", "", 405},
        {"PUT on the upload path", "PUT", "/upload-resume", "x", "text/plain", 405},
        {"POST elsewhere", "POST", "/upload", "x", "text/plain", 404},
        {"GET elsewhere", "GET", "/", "", "", 404},
        {"DELETE elsewhere", "DELETE", "/candidates/1", "", "", 404},
        {"not multipart", "POST", "/upload-resume", R"({"file": "cv.pdf"})", "application/json",
         400},
        {"no file part", "POST", "/upload-resume",
         service_test::multipart_body({{"resume", "cv.docx", docx}}, boundary), form, 400},
        {"two file parts", "POST", "/upload-resume",
         service_test::multipart_body({{"file", "a.docx", docx}, {"file", "b.docx", docx}},
                                      boundary),
         form, 400},
        {"broken multipart", "POST", "/upload-resume",
         "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n", form, 400},
        {"multipart without a boundary", "POST", "/upload-resume", "--x\r\n\r\n",
         "multipart/form-data", 400},
    };
    Running running(storage());
    for (const NotAnUpload& item : cases) {
        const Answer answer = service_test::request(running.port(), item.method, item.path,
                                                    item.body, item.content_type);
        EXPECT_EQ(answer.status, item.status) << item.name << ": " << answer.body;
        const json body = answer.json();
        ASSERT_TRUE(body.is_object()) << item.name << ": " << answer.body;
        EXPECT_TRUE(body.contains("detail")) << item.name << ": " << answer.body;
    }
    EXPECT_EQ(resume_rows().size(), 0u);
    expect_serving(running.port(), "after the odd requests");
}

// ---- the body limit -------------------------------------------------------------

std::string upload_head(std::uint64_t length, bool expect_continue) {
    std::string head =
        "POST /upload-resume HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=b0undary\r\n"
        "Content-Length: " +
        std::to_string(length) + "\r\n";
    if (expect_continue) {
        head += "Expect: 100-continue\r\n";
    }
    return head + "\r\n";
}

TEST_F(ServiceTest, ADeclaredLengthPastTheLimitIsRefusedBeforeAnyOfTheBody) {
    Running running(storage());
    for (const bool expect_continue : {false, true}) {
        RawConnection connection(running.port());
        // Eight gigabytes announced; only the head is ever sent.
        ASSERT_TRUE(connection.send(upload_head(8ull << 30, expect_continue)));
        const Answer answer = connection.read_answer();
        EXPECT_EQ(answer.status, 413) << answer.body;
        EXPECT_THAT(answer.json().value("detail", ""), HasSubstr("exceeded"));
        EXPECT_THAT(answer.json().value("detail", ""), HasSubstr("20 MiB"));
        EXPECT_TRUE(connection.closed_by_peer(10s)) << "expect-continue " << expect_continue;
    }
    expect_serving(running.port(), "after the announced giant");
}

TEST_F(ServiceTest, AFileThatGrowsPastTheLimitIsRefusedWhileItStreams) {
    Running running(
        storage(), [](parser::ServiceOptions& options) { options.max_upload_bytes = 1024 * 1024; });
    // Exactly at the limit passes the limit (and is then judged by content).
    const Answer at_limit = upload(running.port(), test_documents::garbage(1024 * 1024), "a.pdf");
    EXPECT_EQ(at_limit.status, 422) << at_limit.body;

    // One byte more: the declared length is within the framing allowance, so
    // the count while the file streams in refuses it.
    const Answer past = upload(running.port(), test_documents::garbage(1024 * 1024 + 1), "b.pdf");
    EXPECT_EQ(past.status, 413) << past.body;
    EXPECT_THAT(past.json().value("detail", ""), HasSubstr("exceeded the limit of 1 MiB"));

    // A small file with a large field beside it: the field is past its own
    // limit, and the answer says so rather than blaming the file.
    const std::string boundary = "xYzZy";
    const Answer beside =
        service_test::request(running.port(), "POST", "/upload-resume",
                              service_test::multipart_body(
                                  {{"file", "c.docx", resume_docx("Ada Field", "ada@example.com")},
                                   {"note", "", std::string(100 * 1024, 'n')}},
                                  boundary),
                              "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(beside.status, 413) << beside.body;
    EXPECT_THAT(beside.json().value("detail", ""),
                HasSubstr("parts other than 'file' exceeded the limit of 64 KiB"));

    EXPECT_EQ(files_in(storage()), std::vector<std::string>{});
    expect_serving(running.port(), "after the over-long uploads");
}

TEST_F(ServiceTest, AnUploadWithoutADeclaredLengthIsRefused) {
    Running running(storage());
    RawConnection connection(running.port());
    ASSERT_TRUE(
        connection.send("POST /upload-resume HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: multipart/form-data; boundary=b0undary\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"
                        "10\r\n--b0undary\r\nCont\r\n"));
    const Answer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 411) << answer.body;
    EXPECT_TRUE(answer.json().contains("detail")) << answer.body;
}

}  // namespace

namespace {

// ---- store failures and the request log -------------------------------------------

TEST_F(ServiceTest, AStoreThatFailsGives500WithoutItsInternals) {
    Running running(storage());
    // The resume table gone: the duplicate test finds nothing, the save fails,
    // and the file kept for it goes too.
    store_test::run("DROP TABLE talvane_candidate_resumes");
    const Answer unsaved =
        upload(running.port(), resume_docx("Niklaus Wirth", "niklaus@example.com"), "nw.docx");
    EXPECT_EQ(unsaved.status, 500) << unsaved.body;
    EXPECT_EQ(unsaved.json(), (json{{"detail", "The resume could not be stored"}}));
    EXPECT_EQ(files_in(storage()), std::vector<std::string>{});

    // The store cannot even be opened: not available, nothing kept.
    db::SQLITE_PATH = (dir.path() / "gone" / "resumes.db").string();
    const Answer unreachable =
        upload(running.port(), resume_docx("Niklaus Wirth", "niklaus@example.com", "2"), "x.docx");
    EXPECT_EQ(unreachable.status, 503) << unreachable.body;
    EXPECT_THAT(unreachable.json().value("detail", ""),
                ::testing::StartsWith("The candidate store is not available"));
    EXPECT_EQ(files_in(storage()), std::vector<std::string>{});
}

std::vector<std::string> request_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find("/upload-resume") != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(ServiceTest, EachRequestLogsOneLineWithoutTheFilesContent) {
    Running running(storage());
    const std::string secret = "CONTENT-THAT-MUST-NOT-BE-LOGGED";
    std::string captured;
    {
        test_support::StderrCapture capture;
        EXPECT_EQ(
            upload(running.port(), resume_docx("Ada Byron", "ada@example.com"), "ada.docx").status,
            200);
        EXPECT_EQ(
            upload(running.port(), "junk " + secret, "evil%0D%0A2026-01-01 forged.pdf").status,
            422);
        EXPECT_EQ(service_test::request(running.port(), "GET", "/upload-resume").status, 405);
        // A request's line is written right after its answer has been sent.
        test_support::wait_for([&] { return request_lines(capture.text()).size() >= 3; });
        captured = capture.text();
    }
    // Each line is written once its answer is out, so two requests that end
    // together may log in either order: the lines are compared as one set.
    std::vector<std::string> lines = request_lines(captured);
    ASSERT_EQ(lines.size(), 3u) << captured;
    const auto rank = [](const std::string& line) {
        if (line.find(" 200 ") != std::string::npos) return 0;
        if (line.find(" 422 ") != std::string::npos) return 1;
        return 2;
    };
    std::stable_sort(lines.begin(), lines.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                              "[0-9-]+ [0-9:.]+ POST /upload-resume 200 file=\"ada.docx\" "
                              "size=[0-9]+ parse_ms=[0-9]+ outcome=stored as candidate 1"));
    EXPECT_THAT(lines[1], HasSubstr("POST /upload-resume 422 file=\"evil\\r\\n2026-01-01 "
                                    "forged.pdf\" size=" +
                                    std::to_string(5 + secret.size())));
    EXPECT_THAT(lines[2], HasSubstr("GET /upload-resume 405 file=- size=- parse_ms=-"));
    EXPECT_THAT(captured, Not(HasSubstr(secret)));
}

// Code points that break a line in some viewers (U+0085, U+2028, U+2029),
// that a terminal takes for a command (the C1 controls) or that reorder
// the rest of the line (the bidirectional controls) are escaped in the
// request line as a JSON text escapes them.
TEST_F(ServiceTest, ARequestLineEscapesLineBreakingAndReorderingCodePoints) {
    Running running(storage());
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"next\xC2\x85line.pdf", "next\\u0085line.pdf"},
        {"csi\xC2\x9B"
         "2J.pdf",
         "csi\\u009b2J.pdf"},
        {"sep\xE2\x80\xA8"
         "arated.pdf",
         "sep\\u2028arated.pdf"},
        {"rtl\xE2\x80\xAE"
         "fdp.exe.pdf",
         "rtl\\u202efdp.exe.pdf"},
        {"isolate\xE2\x81\xA6"
         "x.pdf",
         "isolate\\u2066x.pdf"},
        {"r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80.pdf", "r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80.pdf"},
    };
    std::string captured;
    {
        test_support::StderrCapture capture;
        for (const auto& c : cases) {
            EXPECT_EQ(upload(running.port(), "junk", c.name).status, 422) << c.shown;
        }
        test_support::wait_for(
            [&] { return request_lines(capture.text()).size() >= cases.size(); });
        captured = capture.text();
    }
    for (const auto& c : cases) {
        EXPECT_THAT(captured, HasSubstr(" 422 file=\"" + c.shown + "\" size=4 ")) << captured;
    }
    for (const char* raw :
         {"\xC2\x85", "\xC2\x9B", "\xE2\x80\xA8", "\xE2\x80\xAE", "\xE2\x81\xA6"}) {
        EXPECT_THAT(captured, Not(HasSubstr(raw)));
    }
}

}  // namespace

namespace {

TEST_F(ServiceTest, TemporaryFilesThatNoUploadHoldsAreRemovedAtStart) {
    fs::create_directories(storage());
    // Left by uploads cut off long ago and a moment ago; a kept file.
    for (const char* name : {".incoming-aB3dE9", ".incoming-Zz0011", "0123abcd.pdf"}) {
        test_support::write_text(storage() / name, "bytes");
    }
    fs::last_write_time(storage() / ".incoming-aB3dE9",
                        fs::file_time_type::clock::now() - std::chrono::hours(2));
    // An upload in progress holds its file, as another service's would.
    parser::IncomingFile live(storage());
    ASSERT_TRUE(live.write("bytes", 5));
    Running running(storage());
    EXPECT_EQ(files_in(storage()),
              (std::vector<std::string>{live.path().filename().string(), "0123abcd.pdf"}));
}

}  // namespace

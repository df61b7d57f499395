// The upload against a real HTTPS stand-in of the parser service on
// 127.0.0.1: the request on the wire, every row of the outcome table, and the
// failures of the exchange.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "pipeline.h"
#include "platform.h"
#include "settings.h"
#include "test_support.h"

using std::chrono::milliseconds;
using test_support::FakeParserService;
using test_support::LogCapture;
using test_support::Reply;
using test_support::TempDir;
using test_support::wait_for;

namespace {

class UploadTest : public testing::Test {
protected:
    void SetUp() override {
        // These replace the defaults of 1 s, 30 s and 120 s, so a stuck exchange ends after
        // seconds rather than minutes. A test that needs another limit changes it after SetUp,
        // because each SetUp sets the three values again.
        watcher::Timing t;
        t.poll_step = std::chrono::milliseconds(10);
        t.ready_timeout = std::chrono::seconds(5);
        t.request_timeout = std::chrono::seconds(10);
        watcher::set_timing(t);
        watcher::set_api_url(service.url());
    }
    void TearDown() override { watcher::set_api_url(watcher::API_URL); }

    // The lines written after "Uploading resume to server: ...".
    std::vector<test_support::LogLine> outcome_lines() const {
        auto lines = log.lines();
        // ASSERT macros return void and cannot be used in a function with a result. The failure is
        // only recorded here, and the check below keeps front() and erase() off an empty vector.
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            EXPECT_NE(lines.front().text.find("[INFO] Uploading resume to server: "),
                      std::string::npos);
            // Only the opening line is dropped, so a caller that finds exactly one line left has
            // also shown that the upload logged nothing else. This fits tests with a single
            // upload; a second one would leave its own opening line in the result.
            lines.erase(lines.begin());
        }
        return lines;
    }

    // Members are destroyed in reverse order, so the capture is still there while the folder and
    // the service are being torn down.
    LogCapture log;
    FakeParserService service;
    TempDir dir;
};

// One row of the outcome table: the answer the service gives, and the return value and log line
// the upload must make of it.
struct AnswerCase {
    const char* label;
    int status;
    std::string body;
    bool result;
    std::string level;
    std::string message;  // the whole message, or its first line for the exception form
    // The default lets most rows leave this out. It is set where the text after the colon comes
    // from an exception and cannot be compared word for word.
    bool exception_form = false;
};

// GoogleTest finds this overload through the argument's type and uses it wherever it prints a
// parameter. The label alone keeps bodies of several megabytes out of the output.
void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.label;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in testing::Test a second
// time beside the one from UploadTest.
class AnswerTest : public UploadTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, WritesTheOutcomeLineOfTheAnswer) {
    const AnswerCase& c = GetParam();
    // The last field is false so that the service answers; the time-out test sets it to true to
    // get silence.
    service.set_reply(Reply{c.status, c.body, "application/json", {}, false});
    const std::string path = dir.write("cv.pdf", "%PDF-1.4 resume");

    // The upload gets the full path, while the expected messages end in "cv.pdf" alone, so a log
    // line that showed the folder would fail the comparison.
    EXPECT_EQ(watcher::upload_resume_to_server(path), c.result);

    const auto lines = outcome_lines();
    // This has to be an ASSERT, as the lines below index the first element.
    ASSERT_EQ(lines.size(), 1u) << "exactly one outcome line";
    EXPECT_EQ(lines[0].level, c.level);
    // The level is checked twice: as the capture recorded it, and as it reads when the written
    // text is parsed back.
    const auto parsed = test_support::parse_log_line(lines[0].text);
    ASSERT_TRUE(parsed.has_value()) << lines[0].text;
    EXPECT_EQ(parsed->level, c.level);
    const std::string& message = parsed->message;
    if (c.exception_form) {
        // The exception form is one record over several lines. Its first line must begin with the
        // expected prefix, and the line after the break must carry no time stamp, which would make
        // it look like a record of its own.
        const auto first_break = message.find('\n');
        ASSERT_NE(first_break, std::string::npos) << "exception form has detail lines";
        EXPECT_EQ(message.substr(0, c.message.size()), c.message);
        EXPECT_FALSE(test_support::starts_with_stamp(message.substr(first_break + 1)));
    } else {
        EXPECT_EQ(message, c.message);
    }
    // One request for every row, the 500 and 502 answers included, shows that a bad answer is not
    // followed by another attempt.
    EXPECT_EQ(service.request_count(), 1u);
}

const std::string OK_LINE = "Successfully processed: ";

// A JSON array nested `depth` levels deep.
std::string nested_array(std::size_t depth) {
    // nested_array(3) gives "[[[]]]": valid JSON of two bytes per level with an empty innermost
    // array.
    return std::string(depth, '[') + std::string(depth, ']');
}
// A million levels: far more than a thread's stack allows for any step that
// recurses once per level, and a DOM many times the size of the text.
std::string deep_array() {
    // That is 2,000,000 bytes of text, so a body holding two of them stays near 4 MB, below the 8
    // MiB of the largest bodies used here.
    return nested_array(1000000);
}
const std::string INVALID_200 = "Server returned invalid response (HTTP 200)";

// `n` copies of `unit`, and the same cut to 500 characters ending in "…".
std::string repeat(const std::string& unit, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += unit;
    }
    return text;
}
// Written as UTF-8 bytes: one character but three bytes, which matters because the cut is counted
// in characters.
const std::string ELLIPSIS = "\xE2\x80\xA6";
// 499 letters and the ellipsis make 500 characters in 502 bytes. Constants in one file are
// initialised from top to bottom, so this one must stay below ELLIPSIS.
const std::string CUT_X = repeat("x", 499) + ELLIPSIS;

// The rows pin the order of the checks. Nesting comes before the type of the body: "[1, 2]" gives
// the exception form, a million brackets the invalid-response line. Success with status 200 or 201
// wins over duplicate, and with status 500 it does not count. An empty detail gives way to
// message. The outer object is a level too, so an id of 63 nested arrays makes 64 and is read,
// while 64 make 65 and are refused. A long structured id is cut as text: "[" and 249 times "1,"
// are 499 characters, plus the ellipsis.
INSTANTIATE_TEST_SUITE_P(
    OutcomeTable, AnswerTest,
    testing::Values(
        AnswerCase{
            "stored", 200,
            R"({"success": true, "candidate": {"name": "Ada Lovelace", "email": "ada@example.com"}, "candidate_id": 42})",
            true, "INFO", OK_LINE + "Ada Lovelace (ada@example.com) | Candidate ID: 42 | cv.pdf"},
        AnswerCase{
            "defaults_for_unset_fields", 200,
            R"({"success": true, "candidate": {"name": "", "email": null}, "candidate_id": 17})",
            true, "INFO", OK_LINE + "Unknown Candidate (No Email) | Candidate ID: 17 | cv.pdf"},
        AnswerCase{"no_candidate_text_id", 201, R"({"success": 1, "candidate_id": "c-9"})", true,
                   "INFO", OK_LINE + "Unknown Candidate (No Email) | Candidate ID: c-9 | cv.pdf"},
        AnswerCase{
            "success_wins_over_duplicate", 200,
            R"({"success": true, "duplicate": true, "candidate": {"name": "B", "email": "b@x"}, "candidate_id": 3})",
            true, "INFO", OK_LINE + "B (b@x) | Candidate ID: 3 | cv.pdf"},
        AnswerCase{"duplicate_409", 409, R"({"duplicate": true, "detail": "exists"})", true, "INFO",
                   "Already processed, skipping: cv.pdf"},
        AnswerCase{"duplicate_with_success_false", 200, R"({"success": false, "duplicate": true})",
                   true, "INFO", "Already processed, skipping: cv.pdf"},
        AnswerCase{"success_with_status_500", 500, R"({"success": true})", false, "ERROR",
                   "Server rejected cv.pdf: Unknown server error"},
        AnswerCase{"message_when_detail_empty", 200,
                   R"({"success": false, "detail": "", "message": "not a resume"})", false, "ERROR",
                   "Server rejected cv.pdf: not a resume"},
        AnswerCase{"detail_first", 422, R"({"detail": "unsupported file", "message": "other"})",
                   false, "ERROR", "Server rejected cv.pdf: unsupported file"},
        AnswerCase{"duplicate_zero_is_unset", 400, R"({"success": true, "duplicate": 0})", false,
                   "ERROR", "Server rejected cv.pdf: Unknown server error"},
        AnswerCase{"html_502", 502, "<html><body>Bad Gateway</body></html>", false, "ERROR",
                   "Server returned invalid response (HTTP 502)"},
        AnswerCase{"empty_body", 200, "", false, "ERROR",
                   "Server returned invalid response (HTTP 200)"},
        AnswerCase{"array_body", 200, "[1, 2]", false, "ERROR", "Upload failed for cv.pdf: ", true},
        AnswerCase{"null_body", 200, "null", false, "ERROR", "Upload failed for cv.pdf: ", true},
        AnswerCase{"deeply_nested_values", 200,
                   R"({"success": true, "candidate": {"name": "Ada", "email": "a@x", "cv": )" +
                       deep_array() + R"(}, "candidate_id": )" + deep_array() + "}",
                   false, "ERROR", INVALID_200},
        AnswerCase{"deeply_nested_detail", 422, R"({"detail": )" + deep_array() + "}", false,
                   "ERROR", "Server returned invalid response (HTTP 422)"},
        AnswerCase{"unclosed_brackets", 200, std::string(8 * 1024 * 1024 - 1, '['), false, "ERROR",
                   INVALID_200},
        AnswerCase{"deep_body_that_is_no_object", 200, deep_array(), false, "ERROR", INVALID_200},
        AnswerCase{"nesting_of_64_levels_is_read", 200,
                   R"({"success": true, "candidate_id": )" + nested_array(63) + "}", true, "INFO",
                   OK_LINE + "Unknown Candidate (No Email) | Candidate ID: " + nested_array(63) +
                       " | cv.pdf"},
        AnswerCase{"nesting_of_65_levels_is_refused", 200,
                   R"({"success": true, "candidate_id": )" + nested_array(64) + "}", false, "ERROR",
                   INVALID_200},
        AnswerCase{"deep_objects_are_refused", 200,
                   R"({"success": true, "candidate": )" + repeat(R"({"a": )", 64) + "1" +
                       std::string(64, '}') + "}",
                   false, "ERROR", INVALID_200},
        AnswerCase{"shallow_structured_id", 200,
                   R"({"success": true, "candidate_id": [1, {"a": 2}]})", true, "INFO",
                   OK_LINE + "Unknown Candidate (No Email) | Candidate ID: [1,{\"a\":2}] | cv.pdf"},
        AnswerCase{"long_values_are_cut", 200,
                   R"({"success": true, "candidate": {"name": ")" + repeat("x", 8000000) +
                       R"(", "email": ")" + repeat("x", 501) + R"("}, "candidate_id": ")" +
                       repeat("x", 100000) + R"("})",
                   true, "INFO",
                   OK_LINE + CUT_X + " (" + CUT_X + ") | Candidate ID: " + CUT_X + " | cv.pdf"},
        AnswerCase{"values_of_500_characters_are_kept", 200,
                   R"({"success": true, "candidate": {"name": ")" + repeat("\xC3\xBC", 500) +
                       R"(", "email": ")" + repeat("x", 500) + R"("}, "candidate_id": 7})",
                   true, "INFO",
                   OK_LINE + repeat("\xC3\xBC", 500) + " (" + repeat("x", 500) +
                       ") | Candidate ID: 7 | cv.pdf"},
        AnswerCase{"multibyte_value_cut_between_characters", 200,
                   R"({"success": true, "candidate": {"name": ")" + repeat("\xE5\xB1\xA5", 600) +
                       R"("}, "candidate_id": 7})",
                   true, "INFO",
                   OK_LINE + repeat("\xE5\xB1\xA5", 499) + ELLIPSIS +
                       " (No Email) | Candidate ID: 7 | cv.pdf"},
        AnswerCase{"long_structured_id_is_cut", 200,
                   R"({"success": true, "candidate_id": [)" + repeat("1,", 400) + "1]}", true,
                   "INFO",
                   OK_LINE + "Unknown Candidate (No Email) | Candidate ID: [" + repeat("1,", 249) +
                       ELLIPSIS + " | cv.pdf"},
        AnswerCase{"long_detail_is_cut", 422, R"({"detail": ")" + repeat("x", 5000) + R"("})",
                   false, "ERROR", "Server rejected cv.pdf: " + CUT_X},
        AnswerCase{"long_message_is_cut", 422, R"({"message": ")" + repeat("x", 501) + R"("})",
                   false, "ERROR", "Server rejected cv.pdf: " + CUT_X},
        AnswerCase{"candidate_not_object", 200, R"({"success": true, "candidate": "Ada"})", false,
                   "ERROR", "Upload failed for cv.pdf: ", true}),
    [](const testing::TestParamInfo<AnswerCase>& param_info) {
        // The label becomes the end of the test's name, so labels must be unique and hold only
        // letters, digits and underscores.
        return std::string(param_info.param.label);
    });

long peak_rss_kib() {
    rusage usage{};
    // Linux gives ru_maxrss in KiB. It is the highest value in the life of the process and never
    // falls, so a difference between two readings shows only growth beyond the earlier peak.
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The largest answer the upload reads, all of it nesting: reading it must
// cost about its own size, not the hundreds of megabytes of a DOM.
TEST_F(UploadTest, ADeeplyNestedAnswerCostsAboutItsOwnSize) {
    // 8,388,607 opening brackets and no closing one. A parser that built a node per level would
    // need many times that in memory before it reached the end.
    const std::string body(8 * 1024 * 1024 - 1, '[');
    service.set_reply(Reply{200, body, "application/json", {}, false});
    const std::string path = dir.write("cv.pdf", "%PDF-1.4 resume");
    // Read after the body and the reply have been built, so that their memory is already part of
    // the starting value.
    const long before = peak_rss_kib();

    EXPECT_FALSE(watcher::upload_resume_to_server(path));

    const long growth_mib = (peak_rss_kib() - before) / 1024;
    // 100 MiB is about twelve times the body, which leaves room for several plain copies of it but
    // not for a tree of its levels.
    EXPECT_LT(growth_mib, 100) << "peak RSS grew by " << growth_mib << " MiB";
    EXPECT_TRUE(log.contains("Server returned invalid response (HTTP 200)"));
}

TEST_F(UploadTest, SendsOneMultipartPartWithTheFileBytes) {
    std::string bytes;
    for (unsigned i = 0; i < 300000; ++i) {
        // Unsigned multiplication wraps at 32 bits and the top byte is kept, so the content is
        // scattered yet the same in each run. For i = 1 the product is 0x9E3779B1 and the byte
        // 0x9E; for i = 2 it wraps to 0x3C6EF362 and gives 0x3C.
        bytes += static_cast<char>((i * 2654435761u) >> 24);
    }
    const std::string path = dir.write("Resume.docx", bytes);

    ASSERT_TRUE(watcher::upload_resume_to_server(path));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/upload-resume");
    EXPECT_TRUE(request.query.empty());
    ASSERT_TRUE(request.multipart_ok);
    ASSERT_EQ(request.parts.size(), 1u);
    const auto& part = request.parts[0];
    EXPECT_EQ(part.name, "file");
    EXPECT_EQ(part.filename, "Resume.docx");
    EXPECT_EQ(part.content_type, "application/octet-stream");
    // The size is compared by value and the content only as true or false, so that a mismatch does
    // not print 300,000 bytes.
    EXPECT_EQ(part.bytes.size(), bytes.size());
    EXPECT_TRUE(part.bytes == bytes);
    // Authorization is absent only while no access token is configured, so this test needs
    // RESUME_PARSER_TOKEN unset and no .env file that supplies one.
    for (const char* header : {"Authorization", "Cookie", "Proxy-Authorization"}) {
        EXPECT_EQ(request.headers.count(header), 0u) << header;
    }
    const auto content_type = request.headers.find("Content-Type");
    ASSERT_NE(content_type, request.headers.end());
    // The boundary's value is left open. rfind with position 0 can match only at the start, which
    // makes this a test for the prefix.
    EXPECT_EQ(content_type->second.rfind("multipart/form-data; boundary=", 0), 0u);
}

// An unset optional means absence: the variable is removed, no .env file is written, or no
// Authorization header may be sent.
struct TokenCase {
    const char* label;
    std::optional<std::string> environment;  // RESUME_PARSER_TOKEN
    std::optional<std::string> env_file;     // the .env of the working folder
    std::optional<std::string> sent;         // the token in the Authorization header
};

// The access token comes from the environment or a .env file and goes as a
// bearer header; it never reaches the log.
TEST_F(UploadTest, TheAccessTokenIsSentAsABearerHeaderAndNeverLogged) {
    // The second row also covers the syntax of the file: the comment line is passed over, and the
    // "export" prefix and the quotes are stripped, leaving file-TOKEN-3c4d. Each token contains
    // "TOKEN", which is what the log is searched for at the end.
    const std::vector<TokenCase> cases = {
        {"from the environment", "env-TOKEN-1a2b", std::nullopt, "env-TOKEN-1a2b"},
        {"from .env", std::nullopt,
         "# the service's token\nexport RESUME_PARSER_TOKEN=\"file-TOKEN-3c4d\"\n",
         "file-TOKEN-3c4d"},
        {"the environment before .env", "env-TOKEN-5e6f", "RESUME_PARSER_TOKEN=file-TOKEN-7a8b\n",
         "env-TOKEN-5e6f"},
        {"none", std::nullopt, "OTHER=1\n", std::nullopt},
    };
    // The working folder belongs to the whole process, so it is remembered here and restored in
    // each round.
    const std::filesystem::path start_folder = std::filesystem::current_path();
    for (const TokenCase& c : cases) {
        // A new folder for each round keeps the .env of one case from being read in the next.
        TempDir work;
        if (c.env_file) {
            work.write(".env", *c.env_file);
        }
        std::filesystem::current_path(work.path());
        // The else branch matters as much as the first: a variable inherited from the shell that
        // started the tests would otherwise decide the cases that expect none.
        if (c.environment) {
            ::setenv("RESUME_PARSER_TOKEN", c.environment->c_str(), 1);
        } else {
            ::unsetenv("RESUME_PARSER_TOKEN");
        }
        const std::size_t before = service.request_count();
        const bool uploaded = watcher::upload_resume_to_server(dir.write("cv.pdf", "%PDF-1.4 x"));
        ::unsetenv("RESUME_PARSER_TOKEN");
        // Variable and folder are restored before the first ASSERT, which returns from the test on
        // failure and would leave later tests with a token set and a deleted working folder.
        std::filesystem::current_path(start_folder);
        ASSERT_TRUE(uploaded) << c.label;
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.label;
        const auto& headers = requests.back().headers;
        if (c.sent) {
            // The count is asserted first because the next line dereferences the result of find().
            ASSERT_EQ(headers.count("Authorization"), 1u) << c.label;
            EXPECT_EQ(headers.find("Authorization")->second, "Bearer " + *c.sent) << c.label;
        } else {
            EXPECT_EQ(headers.count("Authorization"), 0u) << c.label;
        }
    }
    // Runs once over the lines of all four uploads. The search word is also part of the variable's
    // name, so a line that names RESUME_PARSER_TOKEN fails too.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("TOKEN"), std::string::npos) << line.text;
    }
}

TEST_F(UploadTest, TheTokenIsNeverSentOverPlainHttpOffLoopback) {
    ::setenv("RESUME_PARSER_TOKEN", "plain-TOKEN-9d0e", 1);
    // Names under .invalid are reserved and never resolve, so a request that did go out would
    // reach nobody.
    watcher::set_api_url("http://parser.invalid/upload-resume");
    // The result is held until the variable has been removed, so that no check can end the test
    // with the token still set.
    const bool uploaded = watcher::upload_resume_to_server(dir.write("cv.pdf", "bytes"));
    ::unsetenv("RESUME_PARSER_TOKEN");
    EXPECT_FALSE(uploaded);
    EXPECT_EQ(service.request_count(), 0u);
    // The reason in the log tells a refusal by rule from a failed name lookup, which would also
    // return false.
    ASSERT_EQ(log.count("only HTTPS is allowed"), 1u);
    EXPECT_EQ(log.count("TOKEN"), 0u);
}

TEST_F(UploadTest, AnEmptyFileIsSentAsAnEmptyPart) {
    const std::string path = dir.write("empty.pdf", "");
    // Zero bytes are no error for the upload: the request still goes out with its one part, whose
    // content is empty.
    EXPECT_TRUE(watcher::upload_resume_to_server(path));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].parts.size(), 1u);
    EXPECT_TRUE(requests[0].parts[0].bytes.empty());
}

// The name as a browser sends it: only '"', CR and LF are percent-encoded.
struct NameCase {
    const char* label;
    std::string name;
    std::string sent;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.label;
}

// Runs each name through the same fixture as the other upload tests, with a service and a folder
// of its own.
class HostileNameTest : public UploadTest, public testing::WithParamInterface<NameCase> {};

TEST_P(HostileNameTest, TheServiceReceivesTheNameAsABrowserSendsIt) {
    const NameCase& c = GetParam();
    // Linux forbids only "/" and the zero byte in a file name, so quotes and line breaks can
    // really be written to disk here.
    const std::string path = dir.write(c.name, "resume bytes");

    EXPECT_TRUE(watcher::upload_resume_to_server(path));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    ASSERT_TRUE(request.multipart_ok);
    // A name that broke out of its quotes or its header line could show up as an extra part or a
    // malformed body, so the split is checked before the name.
    ASSERT_EQ(request.parts.size(), 1u);
    const auto& part = request.parts[0];
    EXPECT_EQ(part.name, "file");
    // The undecoded form is compared because decoding loses information: a quote and a literal
    // "%22" in the name look the same on the wire.
    EXPECT_EQ(part.raw_filename, c.sent);
    EXPECT_EQ(part.bytes, "resume bytes");
    EXPECT_EQ(part.content_type, "application/octet-stream");
    // Covers the request's own headers: a CR LF passed through from the name must not turn into a
    // header line there.
    for (const auto& [header, value] : request.headers) {
        EXPECT_EQ(header.find("Injected"), std::string::npos) << header;
    }
}

// The percent sign itself is not encoded, so "50%25 off %22quoted%22.pdf" goes out unchanged, and
// so do backslashes, tabs and UTF-8 bytes. In the injection row each CR LF becomes "%0D%0A", which
// keeps the whole name on one header line.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileNameTest,
    testing::Values(
        NameCase{"quotes", "say \"hi\".pdf", "say %22hi%22.pdf"},
        NameCase{"backslashes", "back\\slash\\.pdf", "back\\slash\\.pdf"},
        NameCase{"line_feed", "line\nbreak.pdf", "line%0Abreak.pdf"},
        NameCase{"carriage_return", "carriage\rreturn.pdf", "carriage%0Dreturn.pdf"},
        NameCase{"header_injection", "evil\r\nX-Injected: 1\r\n\r\n.pdf",
                 "evil%0D%0AX-Injected: 1%0D%0A%0D%0A.pdf"},
        NameCase{"parameter_injection", "x\"; name=\"other\"; filename=\"evil.pdf",
                 "x%22; name=%22other%22; filename=%22evil.pdf"},
        NameCase{"umlauts", "Lebenslauf J\xC3\xBCrgen M\xC3\xBCller.pdf",
                 "Lebenslauf J\xC3\xBCrgen M\xC3\xBCller.pdf"},
        NameCase{"cjk", "\xE5\xB1\xA5\xE6\xAD\xB4\xE6\x9B\xB8.docx",
                 "\xE5\xB1\xA5\xE6\xAD\xB4\xE6\x9B\xB8.docx"},
        NameCase{"percent_sign", "Jane 100% match.pdf", "Jane 100% match.pdf"},
        NameCase{"percent_escapes", "50%25 off %22quoted%22.pdf", "50%25 off %22quoted%22.pdf"},
        NameCase{"semicolon", "semi;colon=eq.pdf", "semi;colon=eq.pdf"},
        NameCase{"tab", "tab\there.pdf", "tab\there.pdf"},
        NameCase{"boundary_like", "--boundary-like\r\n--.pdf", "--boundary-like%0D%0A--.pdf"}),
    [](const testing::TestParamInfo<NameCase>& param_info) {
        return std::string(param_info.param.label);
    });

// The file is cut short after the upload opened it: the exchange is aborted
// and reported as a failure of the file, never as a sent resume.
TEST_F(UploadTest, AFileCutShortWhileSentIsAnUploadFailure) {
    Reply reply;
    reply.read_delay = milliseconds(300);
    service.set_reply(reply);
    const std::string path = dir.write("big.pdf", std::string(32 * 1024 * 1024, 'r'));
    std::thread cutter([&] {
        // Once the service has seen the request start, the upload has the file open. If that never
        // happens, wait_for gives up, the file stays whole and the thread still ends, so the join
        // below cannot hang.
        if (wait_for([&] { return service.started_count() == 1; })) {
            std::filesystem::resize_file(path, 1024 * 1024);
        }
    });
    const bool result = watcher::upload_resume_to_server(path);
    // Joined before any check, since an ASSERT that returned with the thread still joinable would
    // end the whole program.
    cutter.join();

    EXPECT_FALSE(result);
    const auto lines = outcome_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_NE(lines[0].text.find("[ERROR] Upload failed for big.pdf: cannot read "),
              std::string::npos)
        << lines[0].text;
    EXPECT_NE(lines[0].text.find("became shorter"), std::string::npos);
    // The second line of the exception form names the error's type, which shows that the reading
    // side failed and not the connection.
    EXPECT_NE(lines[0].text.find("\nFileError: "), std::string::npos);
}

TEST_F(UploadTest, AMissingFileIsAnUploadFailureWithoutARequest) {
    // The path is only put together and never written. The opening log line still appears, as
    // outcome_lines() requires it, but the failure comes before anything reaches the service.
    const std::string path = (dir.path() / "gone.pdf").string();
    EXPECT_FALSE(watcher::upload_resume_to_server(path));
    const auto lines = outcome_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_NE(lines[0].text.find("[ERROR] Upload failed for gone.pdf: "), std::string::npos);
    EXPECT_NE(lines[0].text.find("\nFileError: "), std::string::npos);
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(UploadTest, AClosedPortCannotConnect) {
    // An https URL passes the URL check, so the failure comes from the connection attempt itself.
    watcher::set_api_url("https://127.0.0.1:" + std::to_string(test_support::closed_port()) +
                         "/upload-resume");
    const std::string path = dir.write("cv.pdf", "bytes");
    EXPECT_FALSE(watcher::upload_resume_to_server(path));
    const auto lines = outcome_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_NE(lines[0].text.find(
                  "[ERROR] Cannot connect to Resume Parser server. Check internet connection. "
                  "File: cv.pdf"),
              std::string::npos);
}

// A peer on 127.0.0.1 that accepts the connection and resets it at once,
// before any TLS handshake.
class ResettingPeer {
public:
    // The port is left at zero so that the kernel picks a free one, and getsockname writes it back
    // into address. As listen has succeeded by the time the constructor returns, a client can
    // connect even before the thread reaches accept.
    ResettingPeer() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_fd, 4) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        _port = ntohs(address.sin_port);
        // Started last, when the socket is ready. It serves a single connection and then ends.
        _thread = std::thread([this] {
            const int client = ::accept(_fd, nullptr, nullptr);
            if (client >= 0) {
                // Lingering switched on with a time of zero makes close() send a reset instead of
                // the normal end of a connection.
                const linger reset{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(client);
            }
        });
    }
    // The order matters: shutdown wakes an accept that no client ever reached, so the join ends,
    // and the descriptor is closed only when the thread can no longer use it.
    ~ResettingPeer() {
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }
    // The thread holds a pointer to this object and the destructor closes the descriptor, so a
    // copy would close it twice.
    ResettingPeer(const ResettingPeer&) = delete;
    ResettingPeer& operator=(const ResettingPeer&) = delete;

    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
    std::thread _thread;
};

TEST_F(UploadTest, AConnectionResetByThePeerCannotConnect) {
    ResettingPeer peer;
    watcher::set_api_url("https://127.0.0.1:" + std::to_string(peer.port()) + "/upload-resume");
    const std::string path = dir.write("cv.pdf", "bytes");
    // The TCP connection may succeed here and break during the TLS handshake; the user still gets
    // the same message as for a closed port.
    EXPECT_FALSE(watcher::upload_resume_to_server(path));
    const auto lines = outcome_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(
                  "[ERROR] Cannot connect to Resume Parser server. Check internet connection. "
                  "File: cv.pdf"),
              std::string::npos)
        << lines[0].text;
}

// A proxy named by the environment that counts the connections made to it
// and closes each at once.
class CountingProxy {
public:
    CountingProxy() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_fd, 4) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] {
            for (;;) {
                const int client = ::accept(_fd, nullptr, nullptr);
                if (client < 0) {
                    return;
                }
                ++_connections;
                ::close(client);
            }
        });
    }
    ~CountingProxy() {
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    int connections() const { return _connections.load(); }

private:
    int _fd = -1;
    int _port = 0;
    std::atomic<int> _connections{0};
    std::thread _thread;
};

// Sets one environment variable for the life of the object, and clears the
// proxy exceptions, so that only the upload's own choice keeps it away from
// the proxy.
class ProxyEnvironment {
public:
    ProxyEnvironment(const char* name, const std::string& value) : _name(name) {
        if (const char* old = std::getenv("NO_PROXY"); old != nullptr) {
            _no_proxy = old;
        }
        ::unsetenv("NO_PROXY");
        ::setenv(_name, value.c_str(), 1);
    }
    ~ProxyEnvironment() {
        ::unsetenv(_name);
        if (_no_proxy) {
            ::setenv("NO_PROXY", _no_proxy->c_str(), 1);
        }
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    const char* _name;
    std::optional<std::string> _no_proxy;
};

struct LoopbackProxyCase {
    const char* variable;
    bool plain_http;  // to a closed port of 127.0.0.1, else HTTPS to the stand-in
    const char* host;
};

void PrintTo(const LoopbackProxyCase& c, std::ostream* out) {
    *out << c.variable << (c.plain_http ? " http " : " https ") << c.host;
}

class LoopbackProxyTest : public UploadTest,
                          public testing::WithParamInterface<LoopbackProxyCase> {};

// A proxy cannot reach this machine's loopback (its 127.0.0.1 is its own),
// and a plain-HTTP upload through it would hand it the file and the token in
// clear text: an upload to a loopback host goes straight to it.
TEST_P(LoopbackProxyTest, AnUploadToLoopbackNeverGoesThroughAProxy) {
    const LoopbackProxyCase& c = GetParam();
    CountingProxy proxy;
    const ProxyEnvironment environment(c.variable, proxy.url());
    ::setenv("RESUME_PARSER_TOKEN", "proxy-TOKEN-51ab", 1);
    const std::string port =
        std::to_string(c.plain_http ? test_support::closed_port() : service.port());
    watcher::set_api_url(std::string(c.plain_http ? "http://" : "https://") + c.host + ":" + port +
                         "/upload-resume");
    const std::string path = dir.write("cv.pdf", "bytes");
    const bool result = watcher::upload_resume_to_server(path);
    ::unsetenv("RESUME_PARSER_TOKEN");

    EXPECT_EQ(proxy.connections(), 0);
    const auto lines = outcome_lines();
    ASSERT_EQ(lines.size(), 1u);
    if (c.plain_http) {
        EXPECT_FALSE(result);
        EXPECT_NE(lines[0].text.find("[ERROR] Cannot connect to Resume Parser server."),
                  std::string::npos)
            << lines[0].text;
    } else {
        EXPECT_TRUE(result) << lines[0].text;
        EXPECT_NE(lines[0].text.find("[INFO] Successfully processed: Ada"), std::string::npos)
            << lines[0].text;
        EXPECT_EQ(service.request_count(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Variables, LoopbackProxyTest,
                         testing::Values(LoopbackProxyCase{"https_proxy", false, "127.0.0.1"},
                                         LoopbackProxyCase{"HTTPS_PROXY", false, "127.0.0.1"},
                                         LoopbackProxyCase{"all_proxy", false, "localhost"},
                                         LoopbackProxyCase{"ALL_PROXY", false, "127.0.0.1"},
                                         LoopbackProxyCase{"http_proxy", true, "127.0.0.1"},
                                         LoopbackProxyCase{"all_proxy", true, "localhost"}));

TEST_F(UploadTest, AnUntrustedCertificateCannotConnectAndSendsNothing) {
    FakeParserService untrusted(test_support::untrusted_tls());
    watcher::set_api_url(untrusted.url());
    const std::string path = dir.write("cv.pdf", "bytes");
    EXPECT_FALSE(watcher::upload_resume_to_server(path));
    const auto lines = outcome_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("Cannot connect to Resume Parser server."), std::string::npos);
    // The handshake fails before any HTTP is sent, so neither the headers nor the resume reach the
    // server.
    EXPECT_EQ(untrusted.request_count(), 0u);
}

// The limit holds for each wait on the answer: an answer that comes within it
// is taken, a service that stays silent ends the exchange once the limit has
// passed, not seconds later.
TEST_F(UploadTest, ASilentServerTimesOutAfterTheLimit) {
    const auto limit = std::chrono::seconds(2);
    // Starts from the current values, so the other two settings keep what SetUp chose.
    watcher::Timing t = watcher::timing();
    t.request_timeout = limit;
    watcher::set_timing(t);
    const std::string path = dir.write("cv.pdf", "bytes");

    Reply late;
    // A quarter of the limit: slow enough to make the upload wait, yet well inside the two
    // seconds.
    late.delay = milliseconds(500);
    service.set_reply(late);
    EXPECT_TRUE(watcher::upload_resume_to_server(path)) << "an answer within the limit";

    // The final true makes the service take the request and never answer; the status and body are
    // not delivered.
    service.set_reply(Reply{200, "{}", "application/json", {}, true});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(watcher::upload_resume_to_server(path));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound catches an exchange given up too early, for instance by a limit rounded
    // down.
    EXPECT_GE(waited, limit);
    // The idle test runs about once a second; a few more seconds would mean a
    // time-out averaged over a longer window than the limit.
    EXPECT_LT(waited, limit + std::chrono::seconds(3));

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].level, "ERROR");
    EXPECT_NE(lines[3].text.find("[ERROR] Server timeout while processing: cv.pdf"),
              std::string::npos);
    // The silent exchange did deliver its request, and the time-out did not lead to another try.
    EXPECT_EQ(service.request_count(), 2u);
}

// A service that keeps sending its answer a byte at a time never lets the
// exchange fall silent; once the answer has begun it must be complete
// within the limit, or the exchange times out.
TEST_F(UploadTest, AnAnswerThatNeverEndsTimesOut) {
    const auto limit = std::chrono::seconds(2);
    watcher::Timing t = watcher::timing();
    t.request_timeout = limit;
    watcher::set_timing(t);
    const std::string path = dir.write("cv.pdf", "bytes");
    Reply trickle;
    trickle.trickle_step = milliseconds(100);
    service.set_reply(trickle);

    std::atomic<bool> done{false};
    bool result = true;
    const auto start = std::chrono::steady_clock::now();
    std::thread upload([&] {
        result = watcher::upload_resume_to_server(path);
        done = true;
    });
    const bool ended = wait_for([&] { return done.load(); }, std::chrono::seconds(20));
    const auto waited = std::chrono::steady_clock::now() - start;
    service.stop();  // ends a trickle that the upload did not end
    upload.join();

    ASSERT_TRUE(ended) << "the upload was still reading the answer";
    EXPECT_FALSE(result);
    EXPECT_LT(waited, limit + std::chrono::seconds(3));
    const auto lines = outcome_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_NE(lines[0].text.find("[ERROR] Server timeout while processing: cv.pdf"),
              std::string::npos)
        << lines[0].text;
}

TEST_F(UploadTest, ARefusedUrlIsNeverContacted) {
    // Plain HTTP to a host that is not loopback: refused before any request.
    watcher::set_api_url("http://parser.invalid/upload-resume");
    const std::string path = dir.write("cv.pdf", "bytes");
    EXPECT_FALSE(watcher::upload_resume_to_server(path));
    const auto lines = outcome_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    // A refused URL is reported like any other failure of the file, with the reason after the file
    // name.
    EXPECT_NE(lines[0].text.find("[ERROR] Upload failed for cv.pdf: "), std::string::npos);
    EXPECT_NE(lines[0].text.find("only HTTPS is allowed"), std::string::npos);
}

struct UrlCase {
    const char* url;
    bool accepted;
};

// Needs no service or folder, as only the text of the URL is judged.
class ApiUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(ApiUrlTest, OnlyHttpsOrLoopbackHttpIsAccepted) {
    const UrlCase& c = GetParam();
    // The function returns a description of the problem, and an empty string means the URL is
    // accepted.
    EXPECT_EQ(watcher::api_url_problem(c.url).empty(), c.accepted) << c.url;
}

// The scheme is compared without regard to case. For plain HTTP the whole host must be loopback:
// "127.0.0.1.example.com" only begins like it and is refused. Loopback does not excuse another
// scheme, as the ftp row shows.
INSTANTIATE_TEST_SUITE_P(
    Urls, ApiUrlTest,
    testing::Values(UrlCase{"https://parser.example.com/upload-resume", true},
                    UrlCase{"HTTPS://Parser.Example.com/upload-resume", true},
                    UrlCase{"http://127.0.0.1:8000/upload-resume", true},
                    UrlCase{"http://localhost/upload-resume", true},
                    UrlCase{"http://[::1]:8000/upload-resume", true},
                    UrlCase{"http://parser.example.com/upload-resume", false},
                    UrlCase{"http://127.0.0.1.example.com/upload-resume", false},
                    UrlCase{"http://localhost.example.com/upload-resume", false},
                    UrlCase{"ftp://127.0.0.1/upload-resume", false},
                    UrlCase{"file:///etc/passwd", false}, UrlCase{"not a url", false},
                    UrlCase{"", false}));

// The environment variable replaces the build-time URL. The check runs in a
// fresh process of this program, where the value is read at load.
TEST(Settings, RunChildUrlCheck) {
    // Set only by the parent test's command line, so in a normal run this test skips itself.
    const char* expected = std::getenv("RESUME_TEST_EXPECTED_URL");
    if (expected == nullptr) {
        GTEST_SKIP() << "runs only as the child of EnvironmentReplacesTheBuiltInUrl";
    }
    EXPECT_EQ(watcher::API_URL, expected);
    // With no call to set_api_url in the child, the current URL must still be the one read at
    // load.
    EXPECT_EQ(watcher::api_url(), expected);
}

TEST(Settings, EnvironmentReplacesTheBuiltInUrl) {
    const std::string url = "https://parser.test.invalid:8443/upload-resume";
    // The parent's process number is used because /proc/self would mean the shell that runs the
    // command. The parent waits inside system(), so the link stays valid. The filter limits the
    // child to the one check.
    const std::string command = "RESUME_PARSER_URL='" + url + "' RESUME_TEST_EXPECTED_URL='" + url +
                                "' /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=Settings.RunChildUrlCheck > /dev/null 2>&1";
    // The child's output is thrown away, so its exit status is the only result. A skipped test
    // also exits with 0, which is why the expected URL has to be passed along.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(Settings, FoldersAndLogFile) {
    EXPECT_EQ(watcher::DOWNLOADS_FOLDER, platform::download_directory());
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(watcher::APP_DIR, exe.parent_path().string());
    EXPECT_EQ(watcher::LOG_FILE, (exe.parent_path() / "resume_watcher.log").string());
    // Holds as long as no earlier test has left a replacement folder or log file in place.
    EXPECT_EQ(watcher::downloads_folder(), watcher::DOWNLOADS_FOLDER);
    EXPECT_EQ(watcher::log_file(), watcher::LOG_FILE);
}

TEST(Settings, TimingDefaultsAndReplacement) {
    // A freshly made object carries the built-in values, whatever set_timing was given by earlier
    // tests.
    const watcher::Timing defaults;
    EXPECT_EQ(defaults.poll_step, std::chrono::seconds(1));
    EXPECT_EQ(defaults.ready_timeout, std::chrono::seconds(30));
    EXPECT_EQ(defaults.request_timeout, std::chrono::seconds(120));
    watcher::Timing t;
    t.poll_step = std::chrono::milliseconds(7);
    watcher::set_timing(t);
    EXPECT_EQ(watcher::timing().poll_step, std::chrono::milliseconds(7));
    // The timing is shared by the whole process, so the defaults are put back for the tests that
    // follow.
    watcher::set_timing(defaults);
}

// A stand-in destroyed right after it was made must end: its stop may come
// before its listen loop has begun. The loop runs on a thread of its own so
// that a hang fails the test instead of holding the program.
TEST(ServiceStandIn, OneDestroyedAtOnceEnds) {
    // Shared ownership, because the thread may be detached and outlive this function; a plain
    // local counter would then be gone while still in use.
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::thread cycles([ended] {
        for (int i = 0; i < 50; ++i) {
            { const FakeParserService short_lived; }
            ++*ended;
        }
    });
    const bool all_ended = wait_for([&] { return ended->load() == 50; }, std::chrono::seconds(30));
    if (!all_ended) {
        // FAIL returns from the test, and destroying a joinable thread would end the program, so
        // the stuck thread is let go first.
        cycles.detach();
        FAIL() << "a stand-in hung in its destructor after " << ended->load() << " cycles";
    }
    cycles.join();
}

TEST(ApiUrlDefault, TheBuildDefaultIsHttps) {
    // API_URL takes its value from RESUME_PARSER_URL when that is set, so this speaks for the
    // build default only in a run without the variable.
    EXPECT_EQ(watcher::API_URL.rfind("https://", 0), 0u);
}

}  // namespace

// The service's HTTP side against the clients of a real network: slow and
// idle connections that must not starve real uploads, deadlines that cut
// slow clients off, a flood of header lines (in the real resume-parser
// serve, whose memory is read from /proc), the length rules (411 / 400), a
// client that half-closes after its request, the access token, and
// GET /health, on SQLite and on MariaDB where the suite's server is there.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db.h"
#include "service/service.h"
#include "store_test_support.h"
#include "test_service_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using service_test::Answer;
using service_test::RawConnection;
using service_test::resume_docx;
using service_test::upload;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string upload_head(std::size_t length, const std::string& more_headers = "") {
    return "POST /upload-resume HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: multipart/form-data; boundary=b0undary\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n" + more_headers + "\r\n";
}

std::string upload_body(const std::string& bytes, const std::string& file_name) {
    return service_test::multipart_body({{"file", file_name, bytes}}, "b0undary");
}

long long resume_rows() {
    return store_test::count("talvane_candidate_resumes");
}

// Sends `bytes` one at a time, a byte per `step`, on its own thread, until
// all are sent, the service closes, or the object goes.
class Trickle {
public:
    Trickle(int port, std::string bytes, std::chrono::milliseconds step)
        : _connection(port), _bytes(std::move(bytes)), _step(step) {
        _thread = std::thread([this] { run(); });
    }
    ~Trickle() {
        {
            const std::lock_guard<std::mutex> guard(_lock);
            _stop = true;
        }
        _wake.notify_all();
        _thread.join();
    }
    Trickle(const Trickle&) = delete;
    Trickle& operator=(const Trickle&) = delete;

    std::size_t sent() const { return _sent; }
    bool open() { return _connection.open(); }

private:
    void run() {
        std::unique_lock<std::mutex> lock(_lock);
        for (std::size_t i = 0; i < _bytes.size() && !_stop; ++i) {
            if (!_connection.send(_bytes.substr(i, 1))) {
                return;
            }
            ++_sent;
            _wake.wait_for(lock, _step, [this] { return _stop; });
        }
    }

    RawConnection _connection;
    std::string _bytes;
    std::chrono::milliseconds _step;
    std::atomic<std::size_t> _sent{0};
    std::mutex _lock;
    std::condition_variable _wake;
    bool _stop = false;
    std::thread _thread;
};

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override { store_test::use_sqlite(dir.path() / "resumes.db"); }

    parser::Service& start(const std::function<void(parser::ServiceOptions&)>& adjust = {}) {
        parser::ServiceOptions options = service_test::test_options(dir.path() / "files");
        if (adjust) {
            adjust(options);
        }
        service = std::make_unique<parser::Service>(options);
        service->start();
        return *service;
    }
    int port() const { return service->port(); }

    store_test::TempDir dir{"service-http"};
    std::unique_ptr<parser::Service> service;
};

// ---- slow and idle clients ---------------------------------------------------

// Idle connections, clients that send their headers or their body a byte at
// a time, and more of them than there are workers: a real upload is still
// answered, while every one of them is still connected (their deadlines are
// far off), so it did not wait for them.
TEST_F(HttpTest, SlowAndIdleClientsDoNotKeepARealUploadWaiting) {
    start([](parser::ServiceOptions& options) {
        options.workers = 2;
        options.header_timeout = 120s;
        options.body_timeout = 120s;
    });
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port()));
    }
    const std::string body = upload_body(std::string(4000, 'x'), "slow.pdf");
    std::vector<std::unique_ptr<Trickle>> slow;
    for (int i = 0; i < 4; ++i) {
        // Two whose headers never end, two whose body never ends.
        const std::string bytes =
            i % 2 == 0 ? "POST /upload-resume HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
                             std::string(4000, 'a')
                       : upload_head(body.size()) + body;
        slow.push_back(std::make_unique<Trickle>(port(), bytes, 20ms));
    }
    // Every slow client has begun; the body tricklers are past their headers.
    ASSERT_TRUE(test_support::wait_for(
        [&] {
            return std::all_of(slow.begin(), slow.end(), [&](const auto& trickle) {
                return trickle->sent() > upload_head(body.size()).size() + 5;
            });
        },
        60s));

    const Answer real =
        upload(port(), resume_docx("Frances Allen", "frances@example.com"), "fa.docx");
    EXPECT_EQ(real.status, 200) << real.body;
    EXPECT_EQ(resume_rows(), 1);
    for (std::size_t i = 0; i < slow.size(); ++i) {
        EXPECT_TRUE(slow[i]->open()) << "slow client " << i;
    }
    for (std::size_t i = 0; i < idle.size(); ++i) {
        ASSERT_TRUE(idle[i]->open()) << "idle connection " << i;
    }
}

struct SlowCase {
    const char* name;
    std::string head;     // sent at once
    std::string trickle;  // then a byte at a time
};

// Past its deadline a slow client loses its connection (no answer can be
// written in the middle of a request), whether it trickles or falls silent,
// in its headers or in its body; the service serves on.
TEST_F(HttpTest, AClientPastItsDeadlineIsCutOff) {
    start([](parser::ServiceOptions& options) {
        options.header_timeout = 400ms;
        options.body_timeout = 800ms;
    });
    const std::string body = upload_body(std::string(4000, 'x'), "slow.pdf");
    const std::vector<SlowCase> cases = {
        {"headers a byte at a time", "",
         "POST /upload-resume HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(8000, 'a')},
        {"silent in the headers", "POST /upload-resume HTTP/1.1\r\n", ""},
        {"connected and silent", "", ""},
        {"body a byte at a time", upload_head(body.size()), body},
        {"silent in the body", upload_head(body.size()) + body.substr(0, 100), ""},
    };
    for (const SlowCase& item : cases) {
        RawConnection connection(port());
        ASSERT_TRUE(connection.send(item.head)) << item.name;
        // A byte every 50 ms for at most 30 s, far more than the deadlines,
        // until the service answers or closes.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        std::size_t next = 0;
        while (!connection.readable() && std::chrono::steady_clock::now() < give_up) {
            if (next < item.trickle.size()) {
                connection.send(item.trickle.substr(next++, 1));
            }
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(connection.closed_by_peer(5s)) << item.name << ": still connected";
        if (!item.trickle.empty()) {
            EXPECT_LT(next, item.trickle.size()) << item.name << ": sent it all";
        }
    }
    EXPECT_EQ(upload(port(), resume_docx("Jean Bartik", "jean@example.com"), "jb.docx").status,
              200);
}

// ---- lengths, half-close -------------------------------------------------------

struct LengthCase {
    const char* name;
    std::string request;
    int status;
    // False where the HTTP library itself refuses what it cannot read, with
    // a short page of its own.
    bool json = true;
};

TEST_F(HttpTest, TheLengthOfAnUploadIsJudgedFromItsHeaders) {
    // A read time-out far beyond the wait for the answer: an answer that
    // waits for more of the body does not come in time.
    start([](parser::ServiceOptions& options) { options.read_timeout = 60s; });
    const std::string body = upload_body(resume_docx("Mary Keller", "mary@example.com"), "mk.docx");
    const std::string start_line =
        "POST /upload-resume HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=b0undary\r\n";
    const std::vector<LengthCase> cases = {
        {"no length and not chunked", start_line + "\r\n", 411},
        {"chunked", start_line + "Transfer-Encoding: chunked\r\n\r\n10\r\n--b0undary\r\nCont\r\n",
         411},
        {"two different lengths",
         start_line + "Content-Length: " + std::to_string(body.size()) +
             "\r\nContent-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body,
         400},
        {"a length that is not a number", start_line + "Content-Length: 12, 12\r\n\r\n", 400,
         false},
        {"the same length twice",
         start_line + "Content-Length: " + std::to_string(body.size()) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         200},
    };
    for (const LengthCase& item : cases) {
        RawConnection connection(port());
        ASSERT_TRUE(connection.send(item.request)) << item.name;
        const Answer answer = connection.read_answer(20s);
        EXPECT_EQ(answer.status, item.status) << item.name << ": " << answer.body;
        if (item.json) {
            EXPECT_TRUE(answer.json().contains(item.status == 200 ? "candidate_id" : "detail"))
                << item.name << ": " << answer.body;
        }
    }
    EXPECT_EQ(resume_rows(), 1);
}

TEST_F(HttpTest, AClientThatHalfClosesAfterItsRequestGetsItsAnswer) {
    start();
    for (const bool expect_continue : {false, true}) {
        const std::string tag = expect_continue ? "with 100-continue" : "plain";
        const std::string body =
            upload_body(resume_docx("Adele Goldberg", "adele@example.com", tag), "ag.docx");
        RawConnection connection(port());
        if (expect_continue) {
            ASSERT_TRUE(connection.send(upload_head(body.size(), "Expect: 100-continue\r\n")));
            const Answer go_on = connection.read_answer(20s);
            ASSERT_EQ(go_on.status, 100) << tag;
        } else {
            ASSERT_TRUE(connection.send(upload_head(body.size())));
        }
        ASSERT_TRUE(connection.send(body)) << tag;
        connection.finish_sending();
        const Answer answer = connection.read_answer(60s);
        EXPECT_EQ(answer.status, 200) << tag << ": " << answer.body;
        EXPECT_EQ(answer.json().value("message", ""), "Successfully processed") << tag;
    }
    EXPECT_EQ(resume_rows(), 2);
}

// ---- the access token ------------------------------------------------------------

struct TokenCase {
    const char* name;
    std::multimap<std::string, std::string> headers;
    int status;
};

TEST_F(HttpTest, WithATokenOnlyUploadsThatCarryItAreTaken) {
    const std::string token = "tok-3f9a1c7e-SECRET-41d2";
    start([&](parser::ServiceOptions& options) { options.token = token; });
    const std::vector<TokenCase> cases = {
        {"no header", {}, 401},
        {"wrong token", {{"Authorization", "Bearer tok-3f9a1c7e-SECRET-41d3"}}, 401},
        {"token cut short", {{"Authorization", "Bearer tok-3f9a1c7e"}}, 401},
        {"token and more", {{"Authorization", "Bearer " + token + "x"}}, 401},
        {"other scheme", {{"Authorization", "Basic " + token}}, 401},
        {"token alone", {{"Authorization", token}}, 401},
        {"twice", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer x"}}, 401},
        {"right token", {{"Authorization", "Bearer " + token}}, 200},
        {"scheme in capitals", {{"Authorization", "BEARER " + token}}, 409},
    };
    std::string captured;
    {
        test_support::StderrCapture capture;
        for (const TokenCase& item : cases) {
            const Answer answer = upload(port(), resume_docx("Ida Rhodes", "ida@example.com"),
                                         "ir.docx", item.headers);
            EXPECT_EQ(answer.status, item.status) << item.name << ": " << answer.body;
            if (item.status == 401) {
                EXPECT_EQ(answer.headers.count("WWW-Authenticate"), 1u) << item.name;
                EXPECT_THAT(answer.json().value("detail", ""), HasSubstr("token")) << item.name;
                EXPECT_THAT(answer.body, Not(HasSubstr("Ida"))) << item.name;
            }
        }
        // The health check needs none.
        EXPECT_EQ(service_test::request(port(), "GET", "/health").status, 200);
        test_support::wait_for(
            [&] { return capture.text().find("GET /health") != std::string::npos; });
        captured = capture.text();
    }
    EXPECT_EQ(resume_rows(), 1);
    EXPECT_THAT(captured, HasSubstr("401"));
    EXPECT_THAT(captured, Not(HasSubstr("SECRET")));
}

TEST(TokenWarning, OnlyAServiceOffLoopbackWithoutATokenIsWarnedAbout) {
    parser::ServiceOptions options;
    for (const char* host : {"0.0.0.0", "10.1.2.3", "::", "parser.internal"}) {
        options.host = host;
        options.token.reset();
        EXPECT_TRUE(parser::warns_without_token(options)) << host;
        options.token = "t";
        EXPECT_FALSE(parser::warns_without_token(options)) << host;
    }
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        options.host = host;
        options.token.reset();
        EXPECT_FALSE(parser::warns_without_token(options)) << host;
    }
}

// ---- GET /health ------------------------------------------------------------------

class HealthTest : public store_test::EngineTest {};

TEST_P(HealthTest, TellsTheStoreAndWhetherItAnswers) {
    parser::ServiceOptions options = service_test::test_options(dir.path() / "files");
    parser::Service service(options);
    service.start();
    const Answer healthy = service_test::request(service.port(), "GET", "/health");
    EXPECT_EQ(healthy.status, 200) << healthy.body;
    const std::string engine = GetParam() == store_test::Engine::mysql ? "mysql" : "sqlite";
    EXPECT_EQ(healthy.json(), (json{{"store", engine}, {"ok", true}}));

    const Answer wrong_method =
        service_test::request(service.port(), "POST", "/health", "x", "text/plain");
    EXPECT_EQ(wrong_method.status, 405) << wrong_method.body;

    // A store that is reached but cannot answer: a table altered by hand.
    store_test::run("ALTER TABLE talvane_candidate_resumes RENAME COLUMN file_hash TO file_sum");
    const Answer broken = service_test::request(service.port(), "GET", "/health");
    EXPECT_EQ(broken.status, 503) << broken.body;
    EXPECT_EQ(broken.json(), (json{{"store", engine}, {"ok", false}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, HealthTest,
                         ::testing::Values(store_test::Engine::sqlite, store_test::Engine::mysql),
                         store_test::engine_name);

TEST_F(HttpTest, HealthIs503WhenTheStoreDoesNotAnswer) {
    start();
    db::SQLITE_PATH = (dir.path() / "gone" / "resumes.db").string();
    const Answer answer = service_test::request(port(), "GET", "/health");
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.json(), (json{{"store", "sqlite"}, {"ok", false}}));
}

// ---- the real program -------------------------------------------------------------

// `resume-parser serve` in a folder of its own, on SQLite.
class ServeProcess {
public:
    explicit ServeProcess(const std::vector<std::string>& extra, bool wait_for_start = true) {
        fs::copy_file(RESUME_PARSER_PROGRAM, app.path() / "resume-parser");
        std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        child = std::make_unique<test_support::ChildProcess>(
            (app.path() / "resume-parser").string(), args,
            test_support::ChildProcess::Environment{
                {"DB_HOST", "127.0.0.1"},
                {"DB_PORT", std::to_string(test_support::closed_port())},
                {"DB_USER", std::nullopt},
                {"DB_PASSWORD", std::nullopt},
                {"DB_NAME", std::nullopt}},
            app.path(), fs::path(), app.path() / "service.log");
        const std::string marker = "listening on http://127.0.0.1:";
        if (wait_for_start && child->wait_for_output(marker, 30s)) {
            const std::string out = child->output();
            port = std::stoi(out.substr(out.find(marker) + marker.size()));
        }
    }
    // The resident set of the process, in KiB.
    long rss_kib() const {
        std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

    test_support::TempDir app;
    std::unique_ptr<test_support::ChildProcess> child;
    int port = 0;
};

// A request whose header lines never end: 64 MiB of small lines, sent while
// the service answers. The service refuses it at its header buffer with 431
// and its memory stays where it was.
TEST(ServeHttp, AFloodOfHeaderLinesIsRefusedWith431AndMemoryStaysFlat) {
    ServeProcess serve({});
    ASSERT_GT(serve.port, 0) << serve.child->output();
    ASSERT_EQ(upload(serve.port, resume_docx("Hedy Lamarr", "hedy@example.com"), "hl.docx").status,
              200);
    const long before = serve.rss_kib();
    ASSERT_GT(before, 0);
    std::string lines;
    for (int i = 0; lines.size() < 64 * 1024; ++i) {
        lines += "X-Flood-" + std::to_string(i) + ": a\r\n";
    }
    for (int round = 0; round < 4; ++round) {
        RawConnection connection(serve.port);
        ASSERT_TRUE(connection.send("POST /upload-resume HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        std::size_t sent = 0;
        while (sent < 64u * 1024 * 1024 && connection.send(lines)) {
            sent += lines.size();
        }
        const Answer answer = connection.read_answer(20s);
        EXPECT_EQ(answer.status, 431) << "round " << round << ", " << sent << " bytes sent";
        EXPECT_LT(sent, 64u * 1024 * 1024) << "round " << round << ": the service read it all";
    }
    const long after = serve.rss_kib();
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_EQ(
        upload(serve.port, resume_docx("Hedy Lamarr", "hedy@example.com", "2"), "h2.docx").status,
        200);
}

TEST(ServeHttp, TheTokenFileGuardsUploadsAndNeverShows) {
    test_support::TempDir files;
    const std::string token = "file-token-SECRET-8d1e";
    const std::string token_file = files.write("token", token + "\n");
    ServeProcess serve({"--token-file", token_file});
    ASSERT_GT(serve.port, 0) << serve.child->output();
    const std::string bytes = resume_docx("Radia Perlman", "radia@example.com");
    EXPECT_EQ(upload(serve.port, bytes, "rp.docx").status, 401);
    EXPECT_EQ(upload(serve.port, bytes, "rp.docx", {{"Authorization", "Bearer nope"}}).status, 401);
    EXPECT_EQ(upload(serve.port, bytes, "rp.docx", {{"Authorization", "Bearer " + token}}).status,
              200);
    ASSERT_TRUE(serve.child->wait_for_output("POST /upload-resume 200"));
    EXPECT_THAT(serve.child->output(), Not(HasSubstr("SECRET")));

    // A token file that cannot be used keeps the service from starting.
    for (const std::string& bad : {files.write("empty", "\n"), files.write("blank", "a b\n"),
                                   (files.path() / "missing").string()}) {
        ServeProcess refused({"--token-file", bad}, false);
        const auto status = refused.child->wait_exit(20s);
        ASSERT_TRUE(status.has_value()) << bad;
        EXPECT_EQ(WEXITSTATUS(*status), 1) << bad << ": " << refused.child->output();
        EXPECT_THAT(refused.child->output(), HasSubstr("token file")) << bad;
    }
}

}  // namespace

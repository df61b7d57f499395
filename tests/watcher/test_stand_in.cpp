// The tests' HTTPS stand-in of the parser service reads each body as a stream
// and splits the parts itself; the other tests trust what it records, so its
// splitting is checked here against uploads of known bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_support.h"
#include "watcher.h"

using test_support::FakeParserService;
using test_support::LogCapture;
using test_support::TempDir;

namespace {

const std::string STORED = "Successfully processed: Ada (ada@example.com) | Candidate ID: 1 | ";

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::trust_test_ca();
        watcher::set_api_url(service.url());
    }

    LogCapture log;
    TempDir dir;
    FakeParserService service;
};

// Bytes that look like the start of a delimiter, at every offset a read may
// end on, and a file large enough to arrive in many reads.
TEST_F(StandInTest, PartsArriveByteForByteWhateverTheyHold) {
    std::mt19937 random(7);
    std::string noisy(3 * 1024 * 1024 + 17, '\0');
    for (auto& byte : noisy) {
        byte = static_cast<char>(random() & 0xff);
    }
    for (std::size_t at = 100; at + 8 < noisy.size(); at += 4093) {
        noisy.replace(at, 6, "\r\n--\r\n");
    }
    const struct {
        std::string name;
        std::string content;
    } cases[] = {
        {"noisy.pdf", noisy},
        {"dashes.pdf", std::string(70000, '-')},
        {"crlf.docx", std::string("\r\n\r\n--\r\n--")},
        {"one.pdf", "x"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(watcher::upload_resume_to_server(dir.write(c.name, c.content))) << c.name;
        EXPECT_TRUE(log.contains(STORED + c.name));
        const auto requests = service.requests();
        ASSERT_FALSE(requests.empty());
        const auto& request = requests.back();
        EXPECT_TRUE(request.multipart_ok) << c.name;
        ASSERT_EQ(request.parts.size(), 1U) << c.name;
        EXPECT_EQ(request.parts[0].name, "file");
        EXPECT_EQ(request.parts[0].filename, c.name);
        EXPECT_EQ(request.parts[0].content_type, "application/octet-stream");
        EXPECT_EQ(request.body_size, c.content.size()) << c.name;
        EXPECT_TRUE(request.parts[0].bytes == c.content) << c.name;
    }
}

TEST_F(StandInTest, KeptBytesCanBeCappedWhileAllAreCounted) {
    service.keep_part_bytes(10);
    const std::string content(100000, 'r');
    ASSERT_TRUE(watcher::upload_resume_to_server(dir.write("big.pdf", content)));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].body_size, content.size());
    ASSERT_EQ(requests[0].parts.size(), 1U);
    EXPECT_EQ(requests[0].parts[0].bytes, content.substr(0, 10));
}

}  // namespace

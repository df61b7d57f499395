// The certificate store of the upload: parsed once per process and shared by
// every upload, also by many at once, yet a changed CURL_CA_BUNDLE, or a
// bundle file written anew, is honoured at the next upload, and verification
// stays as strict as with a fresh store.
// Real HTTPS to the local stand-in of the parser service; real inotify counts
// how often the bundle file is opened.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "watcher.h"

namespace fs = std::filesystem;
using test_support::FakeParserService;
using test_support::LogCapture;
using test_support::TempDir;

namespace {

const std::string NO_CONNECTION =
    "Cannot connect to Resume Parser server. Check internet connection. File: cv.pdf";
const std::string STORED =
    "Successfully processed: Ada (ada@example.com) | Candidate ID: 1 | cv.pdf";

// Counts the opens of one file from now on.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& file) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes are watched too: the kernel merges an event only with an
        // identical one queued right before it, so reads one after another
        // are counted apart even when nobody drains the queue in between.
        if (_fd < 0 || ::inotify_add_watch(_fd, file.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            throw std::runtime_error("cannot watch " + file);
        }
    }
    ~OpenCounter() { ::close(_fd); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // The opens since the last call; the kernel queues them as they happen
    // but merges a repeated event with the one before it, so callers take the
    // count after each upload.
    int take() {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int _fd;
};

class CaStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::trust_test_ca();
        watcher::Timing t;
        t.request_timeout = std::chrono::seconds(5);
        watcher::set_timing(t);
        file = dir.write("cv.pdf", "%PDF-1.4 resume");
    }
    void TearDown() override { test_support::trust_test_ca(); }

    static void use_bundle(const std::string& path) { ::setenv("CURL_CA_BUNDLE", path.c_str(), 1); }

    // Uploads once to `service` and returns the outcome line.
    std::string upload_to(const FakeParserService& server) {
        watcher::set_api_url(server.url());
        const std::size_t before = log.messages().size();
        watcher::upload_resume_to_server(file);
        const auto messages = log.messages();
        return messages.size() == before + 2 ? messages.back() : "(no single outcome line)";
    }

    LogCapture log;
    TempDir dir;
    std::string file;
    FakeParserService service;
};

TEST_F(CaStoreTest, UploadsOneAfterAnotherReadTheBundleOnce) {
    const std::string authority = test_support::read_text(test_support::test_tls().ca_cert);
    const std::string bundle = dir.write("trusted.pem", authority);
    const std::string other = dir.write("other.pem", authority);
    use_bundle(bundle);
    OpenCounter opens(bundle);
    int reading_uploads = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(upload_to(service), STORED) << "upload " << i;
        reading_uploads += opens.take() > 0 ? 1 : 0;
    }
    EXPECT_EQ(reading_uploads, 1);

    // Another bundle is read as soon as it is named, and then kept in turn.
    use_bundle(other);
    OpenCounter other_opens(other);
    reading_uploads = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(upload_to(service), STORED) << "upload " << i;
        reading_uploads += other_opens.take() > 0 ? 1 : 0;
        EXPECT_EQ(opens.take(), 0);
    }
    EXPECT_EQ(reading_uploads, 1);
}

// Uploads at once, more than run side by side, each with a new version of the
// bundle file: every version is read once in all, whatever it holds, and
// every upload verifies against the version it found.
TEST_F(CaStoreTest, ABurstReadsEachVersionOfTheBundleOnce) {
    constexpr int UPLOADS = 24;
    const std::string trusted = test_support::read_text(test_support::test_tls().ca_cert);
    const std::string untrusted = test_support::read_text(test_support::untrusted_tls().ca_cert);
    const std::string bundle = dir.write("bundle.pem", trusted);
    use_bundle(bundle);
    watcher::set_api_url(service.url());
    const struct Version {
        const char* what;
        std::string text;
        std::string outcome;  // of every upload; empty for a failed upload
    } versions[] = {
        {"the test authority", trusted, STORED},
        {"written anew, the same authority", trusted, STORED},
        {"written anew with another authority", untrusted, NO_CONNECTION},
        {"written anew with text that holds no certificate", "no certificate here\n", ""},
        {"written anew with the test authority", trusted, STORED},
    };
    for (const auto& version : versions) {
        if (&version != &versions[0]) {
            std::string text = version.text;
            while (text.size() == fs::file_size(bundle)) {
                text += '\n';
            }
            test_support::write_text(bundle, text);
        }
        OpenCounter opens(bundle);
        const std::size_t requests_before = service.request_count();
        const std::size_t lines_before = log.messages().size();
        {
            std::latch start(UPLOADS);
            std::vector<std::jthread> uploads;
            for (int i = 0; i < UPLOADS; ++i) {
                uploads.emplace_back([&] {
                    start.arrive_and_wait();
                    watcher::upload_resume_to_server(file);
                });
            }
        }
        EXPECT_EQ(opens.take(), 1) << version.what;
        const auto messages = log.messages();
        ASSERT_EQ(messages.size(), lines_before + 2 * UPLOADS) << version.what;
        std::size_t outcomes = 0;
        for (std::size_t i = lines_before; i < messages.size(); ++i) {
            if (messages[i].starts_with("Uploading resume to server: ")) {
                continue;
            }
            ++outcomes;
            if (version.outcome.empty()) {
                EXPECT_TRUE(messages[i].starts_with("Upload failed for cv.pdf: "))
                    << version.what << ": " << messages[i];
            } else {
                EXPECT_EQ(messages[i], version.outcome) << version.what;
            }
        }
        EXPECT_EQ(outcomes, static_cast<std::size_t>(UPLOADS)) << version.what;
        EXPECT_EQ(service.request_count() - requests_before,
                  version.outcome == STORED ? static_cast<std::size_t>(UPLOADS) : 0U)
            << version.what;
    }
}

// A bundle that gives no usable authority ends every upload before anything
// is sent, as it did when libcurl read the bundle itself.
TEST_F(CaStoreTest, ABundleWithoutAnAuthorityFailsVerification) {
    const std::string authority = test_support::read_text(test_support::test_tls().ca_cert);
    const struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"an empty file", ""},
        {"text that is not PEM", "these are not the certificates you are looking for\n"},
        {"a certificate cut short", authority.substr(0, authority.size() / 2)},
        {"a private key alone", test_support::read_text(test_support::test_tls().server_key)},
    };
    int n = 0;
    for (const auto& c : cases) {
        use_bundle(dir.write("bad-" + std::to_string(n++) + ".pem", c.text));
        const std::string outcome = upload_to(service);
        EXPECT_TRUE(outcome.starts_with("Upload failed for cv.pdf: ")) << c.what << ": " << outcome;
    }
    EXPECT_EQ(service.request_count(), 0U);
}

// Each step changes which authority verification trusts, or which server
// answers; every upload must see the change at once.
TEST_F(CaStoreTest, EveryUploadVerifiesAgainstTheBundleAsItNowIs) {
    const std::string trusted = test_support::read_text(test_support::test_tls().ca_cert);
    const std::string untrusted = test_support::read_text(test_support::untrusted_tls().ca_cert);
    const std::string trusted_file = dir.write("trusted.pem", trusted);
    const std::string untrusted_file = dir.write("untrusted.pem", untrusted);
    const std::string rewritten_file = dir.write("rewritten.pem", trusted);
    FakeParserService stranger(test_support::untrusted_tls());

    struct Step {
        const char* what;
        std::string bundle;
        std::string rewrite_with;  // written into the bundle file first, when set
        const FakeParserService* server;
        std::string outcome;
    } steps[] = {
        {"the test authority", trusted_file, "", &service, STORED},
        {"the same store, a server it does not vouch for", trusted_file, "", &stranger,
         NO_CONNECTION},
        {"the same store, the trusted server again", trusted_file, "", &service, STORED},
        {"CURL_CA_BUNDLE names another authority", untrusted_file, "", &service, NO_CONNECTION},
        {"that authority's own server", untrusted_file, "", &stranger, STORED},
        {"CURL_CA_BUNDLE back to the test authority", trusted_file, "", &service, STORED},
        {"a file of the test authority", rewritten_file, "", &service, STORED},
        {"the same file written anew with the other authority", rewritten_file, untrusted, &service,
         NO_CONNECTION},
        {"the same file written back", rewritten_file, trusted, &service, STORED},
        {"CURL_CA_BUNDLE names a file that does not exist", (dir.path() / "gone.pem").string(), "",
         &service, ""},
    };
    for (const auto& step : steps) {
        if (!step.rewrite_with.empty()) {
            // The file's time stamps move in clock ticks of a few
            // milliseconds, so a rewrite also changes the size (a trailing
            // blank line) to be told apart at once.
            std::string text = step.rewrite_with;
            while (text.size() == fs::file_size(step.bundle)) {
                text += '\n';
            }
            test_support::write_text(step.bundle, text);
        }
        use_bundle(step.bundle);
        const std::string outcome = upload_to(*step.server);
        if (step.outcome.empty()) {
            EXPECT_NE(outcome, STORED) << step.what;
            EXPECT_TRUE(outcome.starts_with("Upload failed for cv.pdf: ") ||
                        outcome == NO_CONNECTION)
                << step.what << ": " << outcome;
        } else {
            EXPECT_EQ(outcome, step.outcome) << step.what;
        }
    }
    EXPECT_EQ(stranger.request_count(), 1U);
}

}  // namespace

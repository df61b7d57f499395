// The desktop console end to end: the window on a fresh SQLite store, a real
// watcher run started with the Start button on a temporary folder, and the
// parser service's local HTTPS stand-in. A download renamed into the folder
// travels through the watcher and the service's answer ends as a coloured
// console entry, moved counters and a status line.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "console_test_support.h"
#include "db.h"
#include "test_support.h"
#include "watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using console_test::console_lines;
using console_test::ConsoleLine;
using console_test::spin_for;
using console_test::spin_until;
using test_support::FakeParserService;
using test_support::Reply;

namespace {

const QString DETECTED_STATUS = QStringLiteral("Status: New resume detected - Processing...");
const QString WAITING_STATUS = QStringLiteral("Status: Waiting for new resumes...");
const QColor DETECTED_COLOUR(0x38, 0xbd, 0xf8);
const QColor WAITING_COLOUR(0xfb, 0xbf, 0x24);

// What the service answers, and what the console must make of it.
struct Outcome {
    const char* name;
    // Nothing: the service's port is closed.
    std::optional<Reply> reply;
    // The outcome's entry holds this text, after the time stamp and level.
    const char* entry;
    const char* tag;
    long long newly_stored;
    long long skipped;
    // The pipeline's closing marker entry follows the outcome.
    bool closes_with_marker;
    QString final_status;
    QColor final_colour;
};

// gtest names a case by its name instead of dumping its bytes.
void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << outcome.name;
}

Reply reply_of(int status, const std::string& body) {
    Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

const Outcome OUTCOMES[] = {
    {"Stored", Reply{},
     "[INFO] Successfully processed: Ada (ada@example.com) | Candidate ID: 1 | x.pdf", "SUCCESS", 1,
     0, true, WAITING_STATUS, WAITING_COLOUR},
    {"Duplicate", reply_of(200, R"({"success": false, "duplicate": true})"),
     "[INFO] Already processed, skipping: x.pdf", "SKIP", 0, 1, true, WAITING_STATUS,
     WAITING_COLOUR},
    {"ServerError", reply_of(500, R"({"detail": "parser crashed"})"),
     "[ERROR] Server rejected x.pdf: parser crashed", "ERROR", 0, 0, false, DETECTED_STATUS,
     DETECTED_COLOUR},
    {"Unreachable", std::nullopt,
     "[ERROR] Cannot connect to Resume Parser server. Check internet connection. File: x.pdf",
     "ERROR", 0, 0, false, DETECTED_STATUS, DETECTED_COLOUR},
};

// The index of the first console line after `from` that holds `needle`, or -1.
int find_line(const std::vector<ConsoleLine>& lines, const QString& needle, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<std::size_t>(i)].text.contains(needle)) {
            return i;
        }
    }
    return -1;
}

// A download as a browser makes it: written under a temporary name, then
// renamed to its final one inside the watched folder.
void drop_download(const fs::path& folder, const std::string& name, const std::string& bytes) {
    const fs::path part = folder / (name + ".crdownload");
    {
        std::ofstream out(part, std::ios::binary);
        out << bytes;
    }
    fs::rename(part, folder / name);
}

void add_candidate_to_store(const std::string& name, const std::string& email) {
    db::UniversalConnection conn = db::get_connection();
    db::UniversalCursor cur = conn.cursor();
    cur.execute("INSERT INTO talvane_candidates (name, email) VALUES (%s, %s)", {name, email});
    conn.commit();
    cur.close();
    conn.close();
}

class EndToEndTest : public console_test::RunWindowTest,
                     public ::testing::WithParamInterface<Outcome> {
protected:
    void SetUp() override {
        RunWindowTest::SetUp();
        folder = watched.path();
    }

    fs::path folder;
};

TEST_P(EndToEndTest, ARenamedDownloadEndsAsAConsoleEntryCountersAndStatus) {
    const Outcome& outcome = GetParam();
    if (outcome.reply) {
        service.set_reply(*outcome.reply);
        watcher::set_api_url(service.url());
    } else {
        watcher::set_api_url("https://127.0.0.1:" + std::to_string(test_support::closed_port()) +
                             "/upload-resume");
    }

    app->set_selected_folder(QString::fromStdString(folder.string()));
    QTest::mouseClick(app->start_btn, Qt::LeftButton);
    ASSERT_FALSE(app->start_btn->isEnabled()) << "Start did not take the running look";
    ASSERT_TRUE(app->stop_btn->isEnabled());

    // The empty folder's scan ends with its own marker entry, and only then
    // does the notifier watch: the file must come after both.
    ASSERT_TRUE(spin_until([&] {
        return find_line(console_lines(*app), QStringLiteral("No resumes found in this folder")) >=
                   0 &&
               watcher::wait_until_watching(0ms);
    })) << "the run never came to watch its folder";
    ASSERT_EQ(app->status_var(), WAITING_STATUS);

    service.hold();
    const std::string bytes = "%PDF-1.4 resume of Ada";
    drop_download(folder, "x.pdf", bytes);

    if (outcome.reply) {
        // While the service holds the upload, the detection shows.
        ASSERT_TRUE(spin_until([&] {
            return service.request_count() >= 1 && app->status_var() == DETECTED_STATUS;
        })) << "status: "
            << app->status_var().toStdString();
        EXPECT_EQ(app->status_colour(), DETECTED_COLOUR);
        const auto held = console_lines(*app);
        EXPECT_LT(find_line(held, QString::fromLatin1(outcome.entry)), 0)
            << "an outcome was shown before the service answered";
        // The store is read afresh after every entry.
        add_candidate_to_store("Grace", "grace@example.com");
        service.release();
    }

    ASSERT_TRUE(spin_until([&] {
        const auto lines = console_lines(*app);
        const int entry = find_line(lines, QString::fromLatin1(outcome.entry));
        return entry >= 0 &&
               (!outcome.closes_with_marker ||
                find_line(lines, QStringLiteral("Resume processed. Watching for more new resumes"),
                          entry) >= 0);
    })) << "the outcome never reached the console";
    // A failed upload brings no marker entry; give a wrong one the time to
    // arrive.
    if (!outcome.closes_with_marker) {
        spin_for(200ms);
    }

    const auto lines = console_lines(*app);
    const int detected = find_line(lines, QStringLiteral("New resume detected: x.pdf"));
    const int entry = find_line(lines, QString::fromLatin1(outcome.entry));
    ASSERT_GE(detected, 0);
    ASSERT_GT(entry, detected);

    // The marker entries keep their time stamp and level; the marker is gone
    // and leaves the spaces that stood around it.
    const auto& detection = lines[static_cast<std::size_t>(detected)];
    const auto parsed = test_support::parse_log_line(detection.text.toStdString());
    ASSERT_TRUE(parsed.has_value()) << detection.text.toStdString();
    EXPECT_EQ(parsed->level, "INFO");
    EXPECT_EQ(parsed->message, " New resume detected: x.pdf");
    EXPECT_EQ(detection.tag, QStringLiteral("INFO"));
    for (const auto& line : lines) {
        EXPECT_FALSE(line.text.contains(QStringLiteral("NEW_RESUME_DETECTED:")) ||
                     line.text.contains(QStringLiteral("NO_MORE_RESUMES:")))
            << line.text.toStdString();
    }

    EXPECT_EQ(lines[static_cast<std::size_t>(entry)].tag, QString::fromLatin1(outcome.tag))
        << lines[static_cast<std::size_t>(entry)].text.toStdString();
    const int closing =
        find_line(lines, QStringLiteral("Resume processed. Watching for more"), entry);
    if (outcome.closes_with_marker) {
        ASSERT_GT(closing, entry);
        EXPECT_TRUE(lines[static_cast<std::size_t>(closing)].text.endsWith(
            QStringLiteral("[INFO]  Resume processed. Watching for more new resumes...")));
        EXPECT_EQ(lines[static_cast<std::size_t>(closing)].tag, QStringLiteral("INFO"));
    } else {
        EXPECT_LT(closing, 0);
    }

    EXPECT_EQ(app->count_newly_stored, outcome.newly_stored);
    EXPECT_EQ(app->count_skipped, outcome.skipped);
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_newly_saved->text(),
              QStringLiteral("Newly Stored: %1").arg(outcome.newly_stored));
    EXPECT_EQ(app->lbl_skipped->text(),
              QStringLiteral("Already Stored (Skipped): %1").arg(outcome.skipped));
    EXPECT_EQ(app->status_var(), outcome.final_status);
    EXPECT_EQ(app->status_colour(), outcome.final_colour);

    if (outcome.reply) {
        EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 1"));
        // The file that travelled is the one that was renamed into the folder.
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_EQ(requests[0].parts.size(), 1u);
        EXPECT_EQ(requests[0].parts[0].name, "file");
        EXPECT_EQ(requests[0].parts[0].filename, "x.pdf");
        EXPECT_EQ(requests[0].parts[0].bytes, bytes);
    }
    // The run is still going: the controls keep the running look until Stop,
    // which ends the run; its closing line reaches the console after the
    // window's own.
    EXPECT_FALSE(app->start_btn->isEnabled());
    EXPECT_TRUE(app->stop_btn->isEnabled());
    QTest::mouseClick(app->stop_btn, Qt::LeftButton);
    EXPECT_TRUE(app->start_btn->isEnabled());
    EXPECT_EQ(app->status_var(), QStringLiteral("Status: \u23F9 Stopped (Idle)"));
    ASSERT_TRUE(spin_until([&] {
        const auto now = console_lines(*app);
        const int stopped = find_line(now, QStringLiteral("Processing stopped by user."), entry);
        return stopped >= 0 &&
               find_line(now, QStringLiteral("[INFO] Watcher stopped."), entry) >= 0;
    })) << "the run did not end on Stop";
    EXPECT_FALSE(watcher::is_watcher_running());
    EXPECT_TRUE(watcher::wait_until_workers_ended(10s));
    // Stop keeps the counters.
    EXPECT_EQ(app->count_newly_stored, outcome.newly_stored);
    EXPECT_EQ(app->count_skipped, outcome.skipped);
}

INSTANTIATE_TEST_SUITE_P(Answers, EndToEndTest, ::testing::ValuesIn(OUTCOMES),
                         [](const ::testing::TestParamInfo<Outcome>& case_info) {
                             return std::string(case_info.param.name);
                         });

}  // namespace

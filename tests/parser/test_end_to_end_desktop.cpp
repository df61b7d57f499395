// The desktop program's road with the real service: the window on a fresh
// SQLite store, and the parser service in the same process on that same
// store, as scripts/run sets them up in one application folder. A resume
// renamed into the watched folder ends as a SUCCESS entry with the
// candidate's name, "Newly Stored: 1" and "Database Candidates: 1"; its copy
// as an already-stored entry, the candidates still one.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "console_test_support.h"
#include "service/service.h"
#include "test_documents.h"
#include "test_service_support.h"
#include "watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using console_test::console_lines;
using console_test::spin_until;

namespace {

int find_line(const gui_app::ResumeAutomationApp& app, const QString& needle) {
    const auto lines = console_lines(app);
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<std::size_t>(i)].text.contains(needle)) {
            return i;
        }
    }
    return -1;
}

QString tag_of(const gui_app::ResumeAutomationApp& app, int line) {
    return console_lines(app)[static_cast<std::size_t>(line)].tag;
}

void drop_download(const fs::path& folder, const std::string& name, const std::string& bytes) {
    const fs::path part = folder / (name + ".crdownload");
    test_documents::write_file(part, bytes);
    fs::rename(part, folder / name);
}

class DesktopWithServiceTest : public console_test::RunWindowTest {};

TEST_F(DesktopWithServiceTest, ADownloadedResumeEndsStoredInTheWindowsCounts) {
    parser::Service parser_service(service_test::test_options(dir->path() / "resumes"));
    parser_service.start();
    watcher::set_api_url(parser_service.url());

    app->set_selected_folder(QString::fromStdString(watched.path().string()));
    QTest::mouseClick(app->start_btn, Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] {
        return find_line(*app, QStringLiteral("No resumes found in this folder")) >= 0 &&
               watcher::wait_until_watching(0ms);
    })) << "the run never came to watch its folder";

    const std::string bytes = service_test::resume_docx("Grace Hopper", "grace.hopper@example.com");
    drop_download(watched.path(), "grace.docx", bytes);
    const QString stored = QStringLiteral(
        "Successfully processed: Grace Hopper (grace.hopper@example.com) | Candidate ID: 1 | "
        "grace.docx");
    ASSERT_TRUE(spin_until([&] { return find_line(*app, stored) >= 0; }, 60s))
        << "no success entry";
    EXPECT_EQ(tag_of(*app, find_line(*app, stored)), QStringLiteral("SUCCESS"));
    ASSERT_TRUE(spin_until(
        [&] { return app->lbl_total_db->text() == QStringLiteral("Database Candidates: 1"); }));
    EXPECT_EQ(app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: 1"));

    drop_download(watched.path(), "grace copy.docx", bytes);
    const QString skipped = QStringLiteral("Already processed, skipping: grace copy.docx");
    ASSERT_TRUE(spin_until([&] { return find_line(*app, skipped) >= 0; }, 60s))
        << "no already-stored entry";
    ASSERT_TRUE(spin_until(
        [&] { return app->lbl_skipped->text() == QStringLiteral("Already Stored (Skipped): 1"); }));
    EXPECT_EQ(app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: 1"));
    EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 1"));

    QTest::mouseClick(app->stop_btn, Qt::LeftButton);
    EXPECT_TRUE(watcher::wait_until_workers_ended(10s));
}

// A team's service that asks for a token: the window's uploads carry
// RESUME_PARSER_TOKEN (which the program's .env files set in its
// environment at start) and are stored.
TEST_F(DesktopWithServiceTest, TheWindowsUploadsCarryTheAccessToken) {
    parser::ServiceOptions options = service_test::test_options(dir->path() / "resumes");
    options.token = "desk-token-5b7c";
    parser::Service parser_service(options);
    parser_service.start();
    watcher::set_api_url(parser_service.url());
    ::setenv("RESUME_PARSER_TOKEN", "desk-token-5b7c", 1);

    app->set_selected_folder(QString::fromStdString(watched.path().string()));
    QTest::mouseClick(app->start_btn, Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] {
        return find_line(*app, QStringLiteral("No resumes found in this folder")) >= 0 &&
               watcher::wait_until_watching(0ms);
    })) << "the run never came to watch its folder";
    drop_download(watched.path(), "ada.docx",
                  service_test::resume_docx("Ada Lovelace", "ada.lovelace@example.com"));
    const QString stored = QStringLiteral(
        "Successfully processed: Ada Lovelace (ada.lovelace@example.com) | Candidate ID: 1 | "
        "ada.docx");
    const bool done = spin_until([&] { return find_line(*app, stored) >= 0; }, 60s);
    ::unsetenv("RESUME_PARSER_TOKEN");
    ASSERT_TRUE(done) << "no success entry";
    EXPECT_EQ(find_line(*app, QStringLiteral("desk-token")), -1);

    QTest::mouseClick(app->stop_btn, Qt::LeftButton);
    EXPECT_TRUE(watcher::wait_until_workers_ended(10s));
}

}  // namespace

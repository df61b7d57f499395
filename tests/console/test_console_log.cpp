// The activity console: how each entry is shown (status markers, colour tags,
// counters, status line), that entries are appended whole at the end and the
// console follows them, the statistics refresh after every entry, posting
// order from several threads, a flood that leaves the event loop responsive,
// entries posted after the window is gone, a marker that arrives after Stop,
// and the outcome lines of a real run for each kind of answer of the service.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <QApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include "console_test_support.h"
#include "db.h"
#include "watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using console_test::spin_for;
using console_test::spin_until;
using console_test::WindowTest;

// The expected colours go with the status texts below: BLUE with DETECTED, AMBER with READY,
// WAITING and STOPPED. Since three texts share AMBER, the colour alone cannot tell them apart, so
// the tests compare the text as well.
const QColor BLUE(0x38, 0xbd, 0xf8);
const QColor AMBER(0xfb, 0xbf, 0x24);
const QString READY = QStringLiteral("Status: Ready (Idle)");
const QString DETECTED = QStringLiteral("Status: New resume detected - Processing...");
const QString WAITING = QStringLiteral("Status: Waiting for new resumes...");
const QString STOPPED = QStringLiteral("Status: \u23F9 Stopped (Idle)");
// A fixed stamp in the shape of an activity log line, put in front of messages handed straight to
// append_log. It ends in a blank, so the bracketed level can follow directly. The same value goes
// into the message and into the expected text, which makes an exact comparison possible.
const QString STAMP = QStringLiteral("2024-06-03 14:05:09,041 ");

// Console entries, not counting the empty paragraph after the last line break.
int entry_count(const gui_app::ResumeAutomationApp& app) {
    // A paragraph is what gets counted, so an entry of three lines adds three. The window writes
    // one line of its own at the start, which is why a test that appends a single entry waits for
    // 2 and then reads it as number 1.
    return app.log_text->document()->blockCount() - 1;
}

QString entry_text(const gui_app::ResumeAutomationApp& app, int number) {
    // Numbers are zero-based, with the window's own first line at 0. A number past the end gives
    // an invalid block, whose text is empty, so a wrong index shows up as a failed comparison and
    // not as a crash.
    return gui_app::plain_console_text(app.log_text->document()->findBlockByNumber(number).text());
}

// Every tag carried by paragraph `number`: those of its characters and the
// one of the line break that ends it (which the next paragraph reports as its
// block character format).
std::set<QString> entry_tags(const gui_app::ResumeAutomationApp& app, int number) {
    // A set folds equal tags together, so comparing the result with a one-element set proves that
    // the whole paragraph and its line break carry that single tag. A second tag on even one
    // character would make the set larger and fail the test.
    std::set<QString> tags;
    const QTextBlock block = app.log_text->document()->findBlockByNumber(number);
    // An empty paragraph has no fragments, so this loop adds nothing for it and the line break
    // below supplies the one tag. The EmptyMessage case depends on that.
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        tags.insert(it.fragment().charFormat().property(gui_app::TAG_PROPERTY).toString());
    }
    tags.insert(block.next().charFormat().property(gui_app::TAG_PROPERTY).toString());
    return tags;
}

// Adds one candidate row to the store's SQLite file behind the window's back.
void add_candidate(const std::string& email) {
    // This is a connection of its own, separate from the one the window uses. The ASSERT macros
    // need a void function and return from this helper alone, so the calling test goes on after a
    // failure here.
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(db::SQLITE_PATH.c_str(), &connection), SQLITE_OK);
    // The window's statistics worker may be reading the file right now.
    sqlite3_busy_timeout(connection, 30000);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection,
                                 "INSERT INTO talvane_candidates (name, email) VALUES ('C', ?)", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    // Parameters are numbered from 1, and the length of -1 means up to the terminating zero.
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not depend
    // on how long the caller's string lives.
    sqlite3_bind_text(statement, 1, email.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
    sqlite3_close(connection);
}

// Adds nothing to the window fixture; it gives the unparameterised tests a suite name of their
// own.
class ConsoleTest : public WindowTest {};

// ---- one table of entries ----------------------------------------------------

struct LineCase {
    // One entry and all that should follow from it. message and levelname go into append_log; the
    // other fields are expectations. skipped and stored are the counter values after this one
    // entry, starting from zero, so each is 0 or 1 in the table.
    const char* name;
    QString message;
    QString levelname;
    QString shown;
    const char* tag;
    int skipped;
    int stored;
    // Empty: the status line keeps "Status: Ready (Idle)".
    QString status;
    QColor status_colour;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

// The rows are ordered by precedence, and the first rule that matches decides the tag: SKIP,
// SUCCESS, LIMIT, ERROR, WARNING, and INFO when none does. The cases named "Beats" hold text for
// two rules at once, so changing the order of the rules breaks them. A new case belongs with the
// row that should win.
std::vector<LineCase> line_cases() {
    const QString info = QStringLiteral("INFO");
    const QString warning = QStringLiteral("WARNING");
    const QString error = QStringLiteral("ERROR");
    // For entries without a status marker: the text is expected back unchanged, and the empty
    // status tells the test to look for the ready line. The colour left at its default is then not
    // read.
    auto plain = [](const char* name, const QString& message, const QString& level, const char* tag,
                    int skipped = 0, int stored = 0) {
        return LineCase{name, message, level, message, tag, skipped, stored, {}, {}};
    };
    // For entries whose marker moves the status line. The level is fixed at INFO and the skipped
    // count at 0, so a marker case that should count as skipped would need a further parameter
    // here.
    auto marker = [](const char* name, const QString& message, const QString& shown,
                     const char* tag, const QString& status, const QColor& colour, int stored = 0) {
        return LineCase{name,   message, QStringLiteral("INFO"), shown, tag, 0, stored,
                        status, colour};
    };
    // SKIP and SUCCESS phrases match in exact case, while "limit", "exceeded" and "rejected" match
    // in any case and inside words: a folder named Unlimited is tagged LIMIT. Where both markers
    // occur, the new-resume one wins and the other stays as text. Taking a marker out leaves the
    // blanks on both sides, hence two after "[INFO]", and then the ends are trimmed:
    // "NEW_RESUME_DETECTED: a NEW_RESUME_DETECTED: b " becomes "a  b". Tags are chosen before
    // that, so "limNEW_RESUME_DETECTED:it" shows "limit" yet is tagged INFO.
    return {
        // The window's own lines.
        plain("WindowFirstLine",
              QStringLiteral("Application initialized. Select a folder and click '\u25B6 Start "
                             "Processing' to begin."),
              info, "INFO"),
        plain("SelectedFolder", QStringLiteral("Selected target folder: /home/desk/resumes"), info,
              "INFO"),
        plain("SelectedFolderNamedUnlimited",
              QStringLiteral("Selected target folder: /home/desk/Unlimited"), info, "LIMIT"),
        plain("StartingProcess",
              QStringLiteral("\u25B6 Starting process on folder: /home/desk/resumes"), info,
              "INFO"),
        plain("StartingProcessOnRejectedFolder",
              QStringLiteral("\u25B6 Starting process on folder: /home/desk/Rejected"), info,
              "ERROR"),
        plain("StoppedByUser", QStringLiteral("\u23F9 Processing stopped by user."), warning,
              "WARNING"),
        // Row 1: SKIP.
        plain("AlreadyProcessed",
              STAMP + QStringLiteral("[INFO] Already processed, skipping: a.pdf"), info, "SKIP", 1),
        plain("AlreadyStored", QStringLiteral("Already stored: a.pdf"), info, "SKIP", 1),
        plain("SkipSymbol", QStringLiteral("\u23ED a.pdf"), info, "SKIP", 1),
        plain("AlreadyProcessedLowerCase", QStringLiteral("already processed, skipping: a.pdf"),
              info, "INFO"),
        plain("SkipBeatsSuccess", QStringLiteral("Successfully processed: a.pdf \u23ED"), info,
              "SKIP", 1),
        plain("SkipBeatsErrorLevel", STAMP + QStringLiteral("[ERROR] Already stored: a.pdf"), error,
              "SKIP", 1),
        // Row 2: SUCCESS.
        plain("SuccessfullyProcessed",
              STAMP + QStringLiteral("[INFO] Successfully processed: Ada (ada@example.com) | "
                                     "Candidate ID: 7 | a.pdf"),
              info, "SUCCESS", 0, 1),
        plain("SuccessfullyStored", QStringLiteral("Successfully stored a.pdf"), info, "SUCCESS", 0,
              1),
        plain("SuccessSymbol", QStringLiteral("\u2705 a.pdf"), info, "SUCCESS", 0, 1),
        plain("SuccessfullyLowerCase", QStringLiteral("successfully processed a.pdf"), info,
              "INFO"),
        plain("SuccessBeatsLimit", QStringLiteral("Successfully stored unlimited.pdf"), info,
              "SUCCESS", 0, 1),
        // "Server rejected" with the service's reasons, at level ERROR.
        plain("RejectedAlreadyProcessed",
              STAMP + QStringLiteral("[ERROR] Server rejected a.pdf: Already processed"), error,
              "SKIP", 1),
        plain("RejectedSuccessfullyStored",
              STAMP + QStringLiteral("[ERROR] Server rejected a.pdf: Successfully stored"), error,
              "SUCCESS", 0, 1),
        plain("RejectedDailyLimit",
              STAMP + QStringLiteral("[ERROR] Server rejected a.pdf: Daily LIMIT reached"), error,
              "LIMIT"),
        plain("RejectedQuotaExceeded",
              STAMP + QStringLiteral("[ERROR] Server rejected a.pdf: Quota EXCEEDED"), error,
              "LIMIT"),
        plain("RejectedOtherReason",
              STAMP + QStringLiteral("[ERROR] Server rejected a.pdf: Unsupported file"), error,
              "ERROR"),
        plain("RejectedAnyCaseAtInfo", QStringLiteral("The service REJECTED a.pdf"), info, "ERROR"),
        // Row 3: LIMIT.
        plain("UnlimitedFileName",
              STAMP + QStringLiteral("[INFO] Uploading resume to server: unlimited.pdf"), info,
              "LIMIT"),
        plain("WarningSignWithSelector", QStringLiteral("\u26A0\uFE0F Quota nearly used"), info,
              "LIMIT"),
        plain("WarningSignAlone", QStringLiteral("\u26A0 Quota nearly used"), info, "INFO"),
        plain("LimitBeatsErrorLevelAndCross", QStringLiteral("\u274C limit of 10 files"), error,
              "LIMIT"),
        // Row 4: ERROR.
        plain("FailedExactCaseAtInfo", QStringLiteral("Processing Failed for a.pdf"), info,
              "ERROR"),
        plain("FailedLowerCaseAtInfo",
              QStringLiteral("Upload failed for a.pdf: Connection refused"), info, "INFO"),
        plain("UploadFailedAtError",
              STAMP + QStringLiteral("[ERROR] Upload failed for a.pdf: Connection refused"), error,
              "ERROR"),
        plain("UploadFailedWithExceeded",
              STAMP + QStringLiteral("[ERROR] Upload failed for a.pdf: Operation timed out, time "
                                     "exceeded"),
              error, "LIMIT"),
        plain("CrossMark", QStringLiteral("\u274C a.pdf"), info, "ERROR"),
        plain("FailedBeatsWarningLevel", QStringLiteral("Failed to read a.pdf"), warning, "ERROR"),
        // Row 5: WARNING; levels are containment tests in exact case.
        plain("WarningLevel",
              STAMP + QStringLiteral("[WARNING] File was not ready for processing: a.pdf"), warning,
              "WARNING"),
        plain("LevelContainingWarning", QStringLiteral("Disk busy"), QStringLiteral("WARNINGS"),
              "WARNING"),
        plain("LevelContainingError", QStringLiteral("Disk busy"), QStringLiteral("XERRORX"),
              "ERROR"),
        plain("LevelCritical", QStringLiteral("Disk busy"), QStringLiteral("CRITICAL"), "INFO"),
        plain("LevelDebug", QStringLiteral("Disk busy"), QStringLiteral("DEBUG"), "INFO"),
        plain("LevelLowerCaseError", QStringLiteral("Disk busy"), QStringLiteral("error"), "INFO"),
        plain("LevelEmpty", QStringLiteral("Disk busy"), QString(), "INFO"),
        // Text without a marker is shown exactly as received.
        plain("BlanksAroundKept", QStringLiteral("  padded line \t"), info, "INFO"),
        plain("EmptyMessage", QString(), info, "INFO"),
        // Status markers.
        marker("NewResumeMarker", QStringLiteral("NEW_RESUME_DETECTED: New resume detected: a.pdf"),
               QStringLiteral("New resume detected: a.pdf"), "INFO", DETECTED, BLUE),
        marker("NewResumeMarkerFormatted",
               STAMP + QStringLiteral("[INFO] NEW_RESUME_DETECTED: New resume detected: a.pdf"),
               STAMP + QStringLiteral("[INFO]  New resume detected: a.pdf"), "INFO", DETECTED,
               BLUE),
        marker("NoMoreMarkerFormatted",
               STAMP + QStringLiteral("[INFO] NO_MORE_RESUMES: Resume processed. Watching for "
                                      "more new resumes..."),
               STAMP + QStringLiteral("[INFO]  Resume processed. Watching for more new resumes..."),
               "INFO", WAITING, AMBER),
        marker("BothMarkers",
               STAMP + QStringLiteral("[INFO] NEW_RESUME_DETECTED: a.pdf NO_MORE_RESUMES: done"),
               STAMP + QStringLiteral("[INFO]  a.pdf NO_MORE_RESUMES: done"), "INFO", DETECTED,
               BLUE),
        marker("BothMarkersNoMoreFirst",
               QStringLiteral("NO_MORE_RESUMES: x NEW_RESUME_DETECTED: y"),
               QStringLiteral("NO_MORE_RESUMES: x  y"), "INFO", DETECTED, BLUE),
        marker("MarkerTwice", QStringLiteral("NEW_RESUME_DETECTED: a NEW_RESUME_DETECTED: b "),
               QStringLiteral("a  b"), "INFO", DETECTED, BLUE),
        marker("NewMarkerAndBlanksOnly", QStringLiteral("  NEW_RESUME_DETECTED: \t "), QString(),
               "INFO", DETECTED, BLUE),
        marker("NoMoreMarkerAndBlanksOnly", QStringLiteral("NO_MORE_RESUMES:   "), QString(),
               "INFO", WAITING, AMBER),
        plain("MarkerInLowerCaseIsText", QStringLiteral("new_resume_detected: a.pdf"), info,
              "INFO"),
        // The tags read the message as received, marker included.
        marker("TagsReadTheMessageBeforeTheMarkerGoes", QStringLiteral("limNEW_RESUME_DETECTED:it"),
               QStringLiteral("limit"), "INFO", DETECTED, BLUE),
        marker("MarkerWithLimitInFileName",
               QStringLiteral("NEW_RESUME_DETECTED: New resume detected: limits.pdf"),
               QStringLiteral("New resume detected: limits.pdf"), "LIMIT", DETECTED, BLUE),
        marker("MarkerWithSuccessSymbol",
               STAMP + QStringLiteral("[INFO] NO_MORE_RESUMES: \u2705 done"),
               STAMP + QStringLiteral("[INFO]  \u2705 done"), "SUCCESS", WAITING, AMBER, 1),
    };
}

// GoogleTest builds a new fixture object for each case, so the counters and the status line one
// case changes do not reach the next.
class ConsoleLineTest : public WindowTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConsoleLineTest, IsShownTaggedAndCounted) {
    const LineCase& c = GetParam();
    // The entry goes into the document from the event loop, not within this call, so the test has
    // to spin before it reads anything. The count to wait for is 2: the window's own first line
    // and this one.
    app->append_log(c.message, c.levelname);
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == 2; }));

    EXPECT_EQ(entry_text(*app, 1), c.shown);
    EXPECT_EQ(entry_tags(*app, 1), std::set<QString>{QString::fromLatin1(c.tag)});
    EXPECT_EQ(app->count_skipped, c.skipped);
    EXPECT_EQ(app->count_newly_stored, c.stored);
    // The counters can be read as soon as the entry is in, but the labels are refreshed by a
    // reading of the store that ends later. Comparing the label texts without this wait would race
    // with that reading.
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_skipped->text(),
              QStringLiteral("Already Stored (Skipped): %1").arg(c.skipped));
    EXPECT_EQ(app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: %1").arg(c.stored));
    // An empty expected status means the entry must leave the status line alone, so the starting
    // text and its amber colour are checked instead. This catches a rule that reacts to text which
    // merely resembles a marker.
    const QString status = c.status.isEmpty() ? READY : c.status;
    const QColor colour = c.status.isEmpty() ? AMBER : c.status_colour;
    EXPECT_EQ(app->status_var(), status);
    EXPECT_EQ(app->status_colour(), colour);
    EXPECT_EQ(app->status_label->text(), status);
    // The value behind status_colour() could be right while the label is painted differently, so
    // the label is rendered and must hold at least one pixel of exactly that colour.
    EXPECT_GT(console_test::count_pixels(console_test::render(app->status_label), colour), 0)
        << "the status line is not drawn in " << colour.name().toStdString();
}

// The case names become part of the test names. GoogleTest accepts letters, digits and underscores
// there and requires each name to be unique in the suite, so a new table row needs a name without
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Entries, ConsoleLineTest, ::testing::ValuesIn(line_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The same rules hold for lines that come through the activity log itself:
// the time stamp and level stay in front, two spaces where the marker was.
TEST_F(ConsoleTest, ActivityLogMarkerLineKeepsStampAndLevel) {
    watcher::log_info("NEW_RESUME_DETECTED: New resume detected: cv.pdf");
    watcher::log_error("Server rejected cv.pdf: Already stored");
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == 3; }));

    // The time is not known in advance, so its shape is matched instead of its value. The pattern
    // is anchored at both ends, which also proves that nothing was added after the file name.
    const QRegularExpression stamped(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\]  New resume detected: cv\.pdf$)"));
    EXPECT_TRUE(stamped.match(entry_text(*app, 1)).hasMatch()) << entry_text(*app, 1).toStdString();
    EXPECT_EQ(entry_tags(*app, 1), std::set<QString>{QStringLiteral("INFO")});
    EXPECT_EQ(app->status_var(), DETECTED);
    EXPECT_TRUE(entry_text(*app, 2).endsWith(
        QStringLiteral(" [ERROR] Server rejected cv.pdf: Already stored")));
    // The line is logged as an error, but "Already stored" matches the SKIP rule first, so it is
    // tagged and counted as a skip even with "rejected" and level ERROR in it.
    EXPECT_EQ(entry_tags(*app, 2), std::set<QString>{QStringLiteral("SKIP")});
    EXPECT_EQ(app->count_skipped, 1);
}

// ---- appending -----------------------------------------------------------------

TEST_F(ConsoleTest, MultiLineEntryIsAppendedWholeUnderItsOneTag) {
    // The tag is chosen for the entry as a whole. "Successfully stored" in the middle line
    // outranks the ERROR level and colours the lines before and after it too, and the stored
    // counter goes up by one, not once per line.
    app->append_log(QStringLiteral("first part\nSuccessfully stored cv.pdf\n  third part"),
                    QStringLiteral("ERROR"));
    watcher::log_exception("Upload failed for cv.pdf: broken", "RuntimeError", "broken pipe");
    // Paragraphs 0 to 3 are the window's first line and the three parts, so a fifth means the
    // exception entry has begun to show. Because an entry goes in whole, its remaining lines are
    // there as well, and their number need not be known beforehand.
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) >= 5; }));

    EXPECT_EQ(entry_text(*app, 1), QStringLiteral("first part"));
    EXPECT_EQ(entry_text(*app, 2), QStringLiteral("Successfully stored cv.pdf"));
    EXPECT_EQ(entry_text(*app, 3), QStringLiteral("  third part"));
    for (int number = 1; number <= 3; ++number) {
        EXPECT_EQ(entry_tags(*app, number), std::set<QString>{QStringLiteral("SUCCESS")}) << number;
    }
    EXPECT_EQ(app->count_newly_stored, 1);

    // The exception form: the line and the lines below it, all ERROR.
    const int total = entry_count(*app);
    ASSERT_GE(total, 5);
    EXPECT_TRUE(entry_text(*app, 4).contains(QStringLiteral("[ERROR] Upload failed for cv.pdf")));
    for (int number = 4; number < total; ++number) {
        EXPECT_EQ(entry_tags(*app, number), std::set<QString>{QStringLiteral("ERROR")}) << number;
    }
    EXPECT_TRUE(gui_app::plain_console_text(app->log_text->toPlainText())
                    .contains(QStringLiteral("broken pipe")));
}

// Enough lines are added to overflow the view, as otherwise the scroll bar would have no range and
// its value would equal its maximum whatever the console did.
TEST_F(ConsoleTest, ConsoleScrollsToTheEndEvenWhenScrolledUp) {
    for (int i = 0; i < 150; ++i) {
        app->append_log(QStringLiteral("filler line %1").arg(i));
    }
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == 151; }));
    QScrollBar* bar = app->log_text->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the console should overflow its view";
    EXPECT_EQ(bar->value(), bar->maximum());

    // The short spin gives pending events a chance to move the bar back. That it still stands at 0
    // afterwards shows that the later jump to the end is caused by the new entry.
    bar->setValue(0);
    spin_for(20ms);
    ASSERT_EQ(bar->value(), 0);
    app->append_log(QStringLiteral("the newest line"));
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == 152; }));
    spin_for(20ms);

    EXPECT_EQ(bar->value(), bar->maximum());
    // With 152 paragraphs counted from zero, the newest is number 151. cursorRect gives viewport
    // coordinates, so it can be compared with the viewport's own rectangle; this checks what is
    // visible, beyond the value of the bar.
    QTextCursor last(app->log_text->document()->findBlockByNumber(151));
    EXPECT_TRUE(
        app->log_text->viewport()->rect().contains(app->log_text->cursorRect(last).center()))
        << "the newest line is not in view";
}

// A last entry that wraps over several rows is in view down to its end.
TEST_F(ConsoleTest, ConsoleShowsTheEndOfALongWrappedLastEntry) {
    for (int i = 0; i < 60; ++i) {
        app->append_log(QStringLiteral("filler line %1").arg(i));
    }
    QString long_entry;
    for (int i = 0; i < 80; ++i) {
        long_entry += QStringLiteral("word%1 ").arg(i);
    }
    long_entry += QStringLiteral("LAST");
    app->append_log(long_entry);
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == 62; }));
    spin_for(20ms);

    QTextCursor end(app->log_text->document());
    // The start of the paragraph plus the length of the text is the position just behind "LAST".
    // QString sizes and document positions both count UTF-16 units, so the sum stays inside this
    // paragraph and does not reach the empty one after it.
    end.setPosition(app->log_text->document()->findBlockByNumber(61).position() +
                    static_cast<int>(long_entry.size()));
    const QRect end_rect = app->log_text->cursorRect(end);
    const QRect start_rect =
        app->log_text->cursorRect(QTextCursor(app->log_text->document()->findBlockByNumber(61)));
    // The end must lie on a lower row than the start. If the entry fitted on one row, the check
    // below would say nothing about wrapping.
    ASSERT_GT(end_rect.top(), start_rect.top()) << "the long entry should wrap";
    EXPECT_TRUE(app->log_text->viewport()->rect().contains(end_rect.center()))
        << "the end of the newest entry is not in view";
}

// A console that shows its end keeps showing it when the window changes
// size (restored from maximised, made narrower so that lines wrap more); one
// the user scrolled up stays where the user left it.
TEST_F(ConsoleTest, ResizingKeepsTheEndInViewOnlyWhenItWasInView) {
    for (int i = 0; i < 300; ++i) {
        app->append_log(
            QStringLiteral("filler line %1 with a few more words to wrap when narrow").arg(i));
    }
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == 301; }));
    QScrollBar* bar = app->log_text->verticalScrollBar();
    // Looks at the end of the last paragraph, because a wrapped line can have its first row in
    // view and its last row below the edge. The rectangle is computed anew on each call, as every
    // resize changes the layout.
    const auto last_line_in_view = [&] {
        QTextCursor last(app->log_text->document()->findBlockByNumber(300));
        last.movePosition(QTextCursor::EndOfBlock);
        return app->log_text->viewport()->rect().contains(app->log_text->cursorRect(last).center());
    };
    ASSERT_TRUE(spin_until(last_line_in_view));

    struct Case {
        const char* name;
        QSize size;
    };
    // The order matters, since each size is reached from the one before it: the window grows,
    // shrinks twice, grows again and shrinks again. Both directions are tried, and the narrower
    // widths can make the lines wrap more, which moves the end further down.
    const Case cases[] = {
        {"maximised", QSize(1280, 1000)},
        {"restored", QSize(900, 680)},
        {"minimum", QSize(800, 580)},
        {"grown again", QSize(1100, 800)},
        {"narrow and short again", QSize(800, 580)},
    };
    for (const Case& c : cases) {
        root->resize(c.size);
        ASSERT_TRUE(spin_until([&] { return app->log_text->viewport()->size() != QSize(); }));
        // The console may need some turns of the event loop to lay itself out and follow, so the
        // condition gets up to two seconds before it counts as failed.
        EXPECT_TRUE(spin_until(last_line_in_view, 2s))
            << c.name << ": value " << bar->value() << " of " << bar->maximum();
    }

    // Scrolled up to read: a resize leaves the first line read where it is.
    bar->setValue(bar->maximum() / 3);
    ASSERT_TRUE(spin_until([&] { return !last_line_in_view(); }));
    // The paragraph at the top left corner is remembered instead of the bar's value, because a new
    // width can change how many rows lie above it and with that the value that stands for the same
    // text.
    const int first_shown = app->log_text->cursorForPosition(QPoint(0, 0)).blockNumber();
    root->resize(900, 680);
    ASSERT_TRUE(spin_until([&] { return root->size() == QSize(900, 680); }));
    // Handles the events the resize left behind before the negative check. A jump to the end that
    // was still pending would otherwise go unnoticed.
    QApplication::processEvents();
    EXPECT_FALSE(last_line_in_view());
    EXPECT_EQ(app->log_text->cursorForPosition(QPoint(0, 0)).blockNumber(), first_shown);
}

TEST_F(ConsoleTest, UsersCursorSelectionAndTypingStayPut) {
    app->append_log(QStringLiteral("second line"));
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == 2; }));

    // The user types at the start of the second line, then selects
    // "initialized" in the first.
    app->log_text->setTextCursor(QTextCursor(app->log_text->document()->findBlockByNumber(1)));
    // The keys go through the widget's own cursor, so the text lands where the user placed it. The
    // appends further down must neither write at that cursor nor move it.
    QTest::keyClicks(app->log_text, QStringLiteral(">> "));
    ASSERT_EQ(entry_text(*app, 1), QStringLiteral(">> second line"));
    QTextCursor selection(app->log_text->document());
    // "Application " takes positions 0 to 11, so "initialized" with its 11 letters runs from 12 to
    // 23. Setting the second position with KeepAnchor makes the stretch between them the
    // selection.
    selection.setPosition(12);
    selection.setPosition(23, QTextCursor::KeepAnchor);
    app->log_text->setTextCursor(selection);
    const QString selected = app->log_text->textCursor().selectedText();
    ASSERT_EQ(selected, QStringLiteral("initialized"));

    app->append_log(QStringLiteral("third line"));
    app->append_log(QStringLiteral("fourth line"), QStringLiteral("WARNING"));
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == 4; }));

    // Anchor and position are compared as well as the selected text, since the same word could be
    // selected in the opposite direction or at another place.
    EXPECT_EQ(app->log_text->textCursor().anchor(), 12);
    EXPECT_EQ(app->log_text->textCursor().position(), 23);
    EXPECT_EQ(app->log_text->textCursor().selectedText(), selected);
    EXPECT_EQ(entry_text(*app, 1), QStringLiteral(">> second line"));
    EXPECT_EQ(entry_text(*app, 2), QStringLiteral("third line"));
    // No level given: INFO.
    EXPECT_EQ(entry_tags(*app, 2), std::set<QString>{QStringLiteral("INFO")});
    EXPECT_EQ(entry_text(*app, 3), QStringLiteral("fourth line"));
    EXPECT_EQ(entry_tags(*app, 3), std::set<QString>{QStringLiteral("WARNING")});
}

// Every entry asks for a reading of the store; readings run off the GUI
// thread and collapse while one runs, but none is lost: after the last entry
// of a burst the labels show the store and the counters as they then stand,
// including a candidate added to the store while the last entry went in.
TEST_F(ConsoleTest, AfterABurstTheLabelsShowTheCountsAsTheyThenStand) {
    int added = 0;
    // Each insertion into the document adds one candidate from inside the change signal, while the
    // entry is still going in. The final total therefore relies on one change per entry: 200
    // entries give 200 rows. The running number keeps the addresses distinct.
    QObject::connect(
        app->log_text->document(), &QTextDocument::contentsChange, app->log_text,
        [&](int, int, int) { add_candidate("c" + std::to_string(added++) + "@x.org"); });
    constexpr int ENTRIES = 200;
    for (int i = 0; i < ENTRIES; ++i) {
        app->append_log(QStringLiteral("Successfully processed: C | cv%1.pdf").arg(i));
    }
    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == ENTRIES + 1; }));
    ASSERT_TRUE(wait_for_stats());

    // A reading started before the last insertion would find at most 199 candidates. Seeing all
    // 200 proves that a request made while another reading was running still led to a later one.
    EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: %1").arg(ENTRIES));
    EXPECT_EQ(app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: %1").arg(ENTRIES));
    EXPECT_EQ(app->lbl_skipped->text(), QStringLiteral("Already Stored (Skipped): 0"));
}

// ---- threads -------------------------------------------------------------------

// Four threads post tickets; each takes its ticket and posts under one lock,
// so the posting order is the ticket order.
TEST_F(ConsoleTest, EntriesFromSeveralThreadsKeepThePostingOrder) {
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 100;
    std::mutex order;
    int next_ticket = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // The lock covers both taking the number and posting. With the post outside it,
                // one thread could take ticket 5, be overtaken by another posting ticket 6, and
                // the order would say nothing about the console.
                std::lock_guard lock(order);
                app->append_log(QStringLiteral("ticket %1 from %2").arg(next_ticket++).arg(t));
            }
        });
    }
    // This thread must run the event loop for entries to arrive. The result is kept and asserted
    // after the joins, because an ASSERT returns from the test at once, and destroying a joinable
    // std::thread ends the program.
    const bool all_in =
        spin_until([&] { return entry_count(*app) == THREADS * PER_THREAD + 1; }, 60s);
    for (auto& poster : posters) {
        poster.join();
    }
    ASSERT_TRUE(all_in) << entry_count(*app);

    const QRegularExpression ticket(QStringLiteral(R"(^ticket (\d+) from \d$)"));
    // Ticket n must be paragraph n + 1, as the window's own line is number 0. Together with the
    // total awaited above, this rules out lost, doubled and swapped entries.
    for (int n = 0; n < THREADS * PER_THREAD; ++n) {
        const auto match = ticket.match(entry_text(*app, n + 1));
        ASSERT_TRUE(match.hasMatch()) << entry_text(*app, n + 1).toStdString();
        ASSERT_EQ(match.captured(1).toInt(), n);
    }
}

TEST_F(ConsoleTest, ActivityLogLinesFromSeveralThreadsAllArriveInEachThreadsOrder) {
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // The writers share no lock here, so lines of different writers may interleave in
                // any way. What must hold is that each writer's own lines keep their order.
                watcher::log_info("writer " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    const bool all_in =
        spin_until([&] { return entry_count(*app) == THREADS * PER_THREAD + 1; }, 60s);
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(all_in) << entry_count(*app);

    const QRegularExpression line(QStringLiteral(R"( \[INFO\] writer (\d) line (\d+)$)"));
    std::vector<int> next(THREADS, 0);
    for (int n = 1; n <= THREADS * PER_THREAD; ++n) {
        const auto match = line.match(entry_text(*app, n));
        ASSERT_TRUE(match.hasMatch()) << entry_text(*app, n).toStdString();
        const auto writer = static_cast<std::size_t>(match.captured(1).toInt());
        // The pattern accepts any digit as the writer, so the number is checked before it is used
        // as an index.
        ASSERT_LT(writer, next.size());
        EXPECT_EQ(match.captured(2).toInt(), next[writer]) << "writer " << writer;
        next[writer] = match.captured(2).toInt() + 1;
    }
    EXPECT_EQ(next, std::vector<int>(THREADS, PER_THREAD));
}

// With no time slice, a backlog of entries is inserted one drain at a time,
// each behind the events that arrived meanwhile: a timer and a queued call
// started after the posts get their turn before the backlog is through.
TEST_F(ConsoleTest, FloodOfEntriesLeavesTheEventLoopResponsive) {
    // Must be set before the posts, so that the whole backlog is inserted under the zero slice.
    app->set_insert_slice(0ms);
    constexpr int BACKLOG = 200;
    for (int i = 0; i < BACKLOG; ++i) {
        app->append_log(QStringLiteral("flood %1").arg(i));
    }
    // The value -1 stands for "has not run". Both callbacks store how many flood entries were in
    // at their turn, leaving out the window's own line, so a useful result lies from 0 to 199; 200
    // would mean the callback came after the whole backlog.
    int at_timer = -1;
    int at_queued_call = -1;
    QTimer::singleShot(0, app->log_text, [&] { at_timer = entry_count(*app) - 1; });
    QMetaObject::invokeMethod(
        app->log_text, [&] { at_queued_call = entry_count(*app) - 1; }, Qt::QueuedConnection);

    ASSERT_TRUE(spin_until([&] { return entry_count(*app) == BACKLOG + 1; }, 60s));
    EXPECT_GE(at_timer, 0);
    EXPECT_LT(at_timer, BACKLOG) << "the timer waited for the whole backlog";
    EXPECT_GE(at_queued_call, 0);
    EXPECT_LT(at_queued_call, BACKLOG) << "the queued call waited for the whole backlog";
    // Splitting the backlog over many drains must not change its order, so each entry is compared
    // with its number.
    for (int i = 0; i < BACKLOG; ++i) {
        ASSERT_EQ(entry_text(*app, i + 1), QStringLiteral("flood %1").arg(i));
    }
}

// A thread keeps writing to the activity log while the window goes away, in
// either order of controller and window: later lines are dropped for the
// console, nothing crashes, and the log file still gets every line.
struct GoneCase {
    const char* name;
    // Says which object is destroyed first: true for the window and then the controller, false for
    // the reverse.
    bool window_first;
};

void PrintTo(const GoneCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowGoneTest : public WindowTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(WindowGoneTest, LinesPostedAfterwardsAreDropped) {
    test_support::StderrCapture quiet;
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop.load()) {
            // The counter goes up after the line is written, so the lines carry the numbers 0 to
            // written - 1. The check of the log file at the end builds on this.
            watcher::log_info("late line " + std::to_string(written.load()));
            written.fetch_add(1);
            std::this_thread::sleep_for(100us);
        }
    });
    // Waits until lines are really reaching the console, so the window goes away in the middle of
    // a stream. The result is stored and checked after the join, since leaving the test early
    // would destroy a running thread.
    const bool flowing = spin_until([&] { return entry_count(*app) > 20; });
    if (GetParam().window_first) {
        root.reset();
        app.reset();
    } else {
        app.reset();
        root.reset();
    }
    // Counted once both objects are gone. More than 50 further lines show that the writer neither
    // blocks nor stops when the console it used to feed no longer exists.
    const int at_close = written.load();
    const bool kept_writing =
        test_support::wait_for([&] { return written.load() > at_close + 50; });
    // Runs the event loop while lines are still being written, and again after the join, so that
    // calls queued for the destroyed window would be delivered during the test if they had
    // survived it.
    spin_for(30ms);
    stop = true;
    writer.join();
    spin_for(30ms);

    EXPECT_TRUE(flowing);
    EXPECT_TRUE(kept_writing);
    const std::string log = test_support::read_text(dir->path() / "resume_watcher.log");
    EXPECT_NE(log.find("late line " + std::to_string(written.load() - 1)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Orders, WindowGoneTest,
                         ::testing::Values(GoneCase{"ControllerFirst", false},
                                           GoneCase{"WindowFirst", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- a marker after Stop ------------------------------------------------------

// A file is in flight when the user presses Stop; its outcome and marker
// arrive afterwards and the marker's status replaces the stopped one.
class InFlightTest : public console_test::RunWindowTest {};

TEST_F(InFlightTest, MarkerAfterStopReplacesTheStoppedStatus) {
    // The answer is held back from before the start, so the upload cannot finish ahead of the
    // click on Stop. Without this the order the test is about would depend on timing.
    service.hold();
    app->set_selected_folder(QString::fromStdString(watched.path().string()));
    app->start_btn->click();
    ASSERT_TRUE(watcher::wait_until_watching(10s));

    // The content is written under another name and then renamed, so cv.pdf appears with its
    // content complete. The temporary stream closes at the end of its statement, which flushes the
    // data before the rename.
    const fs::path part = watched.path() / "cv.pdf.part";
    std::ofstream(part, std::ios::binary) << "%PDF-1.4 resume";
    fs::rename(part, watched.path() / "cv.pdf");
    // The request must have reached the service before Stop is pressed, and the detected status
    // must be showing. Otherwise the test could stop a run that has no file in flight.
    ASSERT_TRUE(test_support::wait_for([&] { return service.started_count() >= 1; }));
    ASSERT_TRUE(spin_until([&] { return app->status_var() == DETECTED; }));

    app->stop_btn->click();
    // Checked without spinning: the click runs its handler directly, so the stopped status has to
    // be in place when it returns. The answer is released after that.
    EXPECT_EQ(app->status_var(), STOPPED);
    EXPECT_EQ(app->status_colour(), AMBER);
    service.release();

    ASSERT_TRUE(spin_until([&] { return app->status_var() == WAITING; }))
        << app->status_var().toStdString();
    EXPECT_EQ(app->status_colour(), AMBER);
    EXPECT_EQ(app->count_newly_stored, 1);
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: 1"));
    const QString all = gui_app::plain_console_text(app->log_text->toPlainText());
    const auto stopped_at = all.indexOf(QStringLiteral("\u23F9 Processing stopped by user."));
    const auto success_at = all.indexOf(QStringLiteral("Successfully processed: Ada"));
    // indexOf gives -1 for missing text. The first check proves the stop line is there; the second
    // then proves both that the success line exists and that it comes later.
    EXPECT_GE(stopped_at, 0);
    EXPECT_GT(success_at, stopped_at);
}

// Each answer of the service, through a real run: the outcome line's tag and
// counter, and the status line, which only a stored or duplicate resume's
// marker moves on from "New resume detected".
struct AnswerCase {
    // status and body make up the reply the service gives. outcome is the end of the log line it
    // should lead to, without the time stamp. marker_follows tells whether the status line should
    // move on to waiting afterwards.
    const char* name;
    int status;
    const char* body;
    const char* outcome;
    const char* tag;
    int skipped;
    int stored;
    bool marker_follows;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

// Takes the service and the watched folder from the in-flight fixture and adds the answer as
// parameter.
class ServiceAnswerTest : public InFlightTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ServiceAnswerTest, OutcomeLineIsTaggedCountedAndSteersTheStatus) {
    const AnswerCase& c = GetParam();
    test_support::Reply reply;
    reply.status = c.status;
    reply.body = c.body;
    // The reply is set before the run starts, so the first upload already meets it.
    service.set_reply(reply);
    app->set_selected_folder(QString::fromStdString(watched.path().string()));
    app->start_btn->click();
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    const fs::path part = watched.path() / "cv.pdf.part";
    std::ofstream(part, std::ios::binary) << "%PDF-1.4 resume";
    fs::rename(part, watched.path() / "cv.pdf");

    int outcome = -1;
    // Each turn searches the console from the top, since other lines come before the outcome and
    // their number is not fixed here. The index found stays valid while more arrive, because
    // entries are added at the end.
    ASSERT_TRUE(spin_until([&] {
        for (int n = 0; n < entry_count(*app); ++n) {
            if (entry_text(*app, n).endsWith(QString::fromUtf8(c.outcome))) {
                outcome = n;
                return true;
            }
        }
        return false;
    })) << c.outcome;
    EXPECT_EQ(entry_tags(*app, outcome), std::set<QString>{QString::fromLatin1(c.tag)});
    if (c.marker_follows) {
        ASSERT_TRUE(spin_until([&] { return app->status_var() == WAITING; }));
    } else {
        // Long enough for a marker to arrive if one were coming.
        spin_for(300ms);
        // The status still shows the detection, so a rejected or unreadable answer does not
        // announce that the next resume is awaited.
        EXPECT_EQ(app->status_var(), DETECTED);
    }
    EXPECT_EQ(app->count_skipped, c.skipped);
    EXPECT_EQ(app->count_newly_stored, c.stored);
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_skipped->text(),
              QStringLiteral("Already Stored (Skipped): %1").arg(c.skipped));
    EXPECT_EQ(app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: %1").arg(c.stored));
}

// The tag follows from the text of the line, not from the HTTP status. The 409 and the 400 are
// both logged as rejected at level ERROR, but "Already stored" makes the first a counted SKIP
// while "Unsupported file" leaves the second an ERROR. Of the two skips, the duplicate answered
// with 200 is followed by a marker and the 409 is not. The reason is taken from "detail" in some
// replies and from "message" in another, and a body that is not JSON gives a line with the HTTP
// status in place of a reason.
INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceAnswerTest,
    ::testing::Values(
        AnswerCase{
            "Stored", 200,
            R"({"success": true, "candidate": {"name": "Ada", "email": "ada@example.com"},
                       "candidate_id": 7})",
            "[INFO] Successfully processed: Ada (ada@example.com) | Candidate ID: 7 | cv.pdf",
            "SUCCESS", 0, 1, true},
        AnswerCase{"Duplicate", 200, R"({"success": false, "duplicate": true})",
                   "[INFO] Already processed, skipping: cv.pdf", "SKIP", 1, 0, true},
        AnswerCase{"RejectedAsAlreadyStored", 409, R"({"detail": "Already stored"})",
                   "[ERROR] Server rejected cv.pdf: Already stored", "SKIP", 1, 0, false},
        AnswerCase{"RejectedForALimit", 429, R"({"detail": "Daily upload limit reached"})",
                   "[ERROR] Server rejected cv.pdf: Daily upload limit reached", "LIMIT", 0, 0,
                   false},
        AnswerCase{"RejectedOtherwise", 400, R"({"message": "Unsupported file"})",
                   "[ERROR] Server rejected cv.pdf: Unsupported file", "ERROR", 0, 0, false},
        AnswerCase{"NotJson", 502, "<html>Bad gateway</html>",
                   "[ERROR] Server returned invalid response (HTTP 502)", "ERROR", 0, 0, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

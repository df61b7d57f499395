// Helpers for the desktop console's tests: a main that runs every test with a
// QApplication on Qt's offscreen platform, bounded spinning of the event loop,
// a fixture that opens the window on a fresh SQLite store with its dialogs
// replaced by recorders, and readers of the console's content and of what a
// widget draws.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include "gui_app.h"
#include "test_support.h"

// Texts in failure messages as readable text rather than bytes.
void PrintTo(const QString& text, std::ostream* out);

namespace console_test {

// Runs the event loop until `condition` holds or `timeout` passed; the
// condition's last value.
bool spin_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the event loop for `duration`.
void spin_for(std::chrono::milliseconds duration);

// One paragraph of the console with the tag of its first character (empty
// when untagged).
struct ConsoleLine {
    QString text;
    QString tag;
};
std::vector<ConsoleLine> console_lines(const gui_app::ResumeAutomationApp& app);

// What `widget` draws, at its current size.
QImage render(QWidget* widget);
// The number of pixels of `image` that are exactly `colour`.
int count_pixels(const QImage& image, const QColor& colour);

// The window on a fresh SQLite store (resumes.db in a temporary folder) and a
// fresh activity log, resource directory = the temporary folder (no icon).
// The chooser returns `chooser_answer` and records its calls; the error box
// records its calls, and so does the question box, which answers
// `question_answer`. SetUp shows the window and waits for the first line.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the window (SetUp does it; a test that needs a different set-up
    // first may call close_window() and open_window() again).
    void open_window();
    void close_window();
    // Waits until the console holds `count` paragraphs.
    bool wait_for_lines(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until no statistics reading is asked for, running or unapplied:
    // the labels then show the last reading. Queued entries ask for readings
    // as they are inserted, so wait for them first.
    bool wait_for_stats(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    struct ChooserCall {
        QString title;
        QString start;
    };
    struct ErrorCall {
        QString title;
        QString text;
    };

    std::unique_ptr<test_support::TempDir> dir;
    std::unique_ptr<QWidget> root;
    std::unique_ptr<gui_app::ResumeAutomationApp> app;
    QString chooser_answer;
    std::vector<ChooserCall> chooser_calls;
    std::vector<ErrorCall> error_calls;
    // The question box records its calls (as ErrorCall) and answers this.
    std::vector<ErrorCall> question_calls;
    bool question_answer = false;
};

// The window with watcher runs that upload to a local HTTPS stand-in of the
// parser service, with short polling so that no test waits a second, and a
// folder to watch.
class RunWindowTest : public WindowTest {
protected:
    void SetUp() override;
    void TearDown() override;

    test_support::FakeParserService service;
    test_support::TempDir watched;
};

}  // namespace console_test

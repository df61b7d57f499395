/*
 * Drives the console window from the test's own thread: a waiting test keeps processing Qt events,
 * so queued lines and statistics can reach the window meanwhile. The activity log, the store and
 * the resource paths are set through free functions, so the fixture points them at its temporary
 * folder before it opens the window. Both waits of the fixture are built on the same bounded spin,
 * and the readers turn the document or a drawn widget into plain values that a test can compare.
 */
#include "console_test_support.h"

#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

#include "console_internal.h"
#include "db.h"
#include "store_test_support.h"
#include "watcher.h"

void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace console_test {

// The condition is asked once more when the time is up, so a result that arrived in the last round
// still counts. With a timeout of 0 it is asked twice and no event is processed.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() >= timeout.count()) {
            return condition();
        }
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        // Leaves the processor to worker threads between rounds; without the pause the loop would
        // run at full load while it waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void spin_for(std::chrono::milliseconds duration) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count()) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<ConsoleLine> console_lines(const gui_app::ResumeAutomationApp& app) {
    std::vector<ConsoleLine> lines;
    const QTextDocument* document = app.log_text->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        ConsoleLine line{gui_app::plain_console_text(block.text()), {}};
        const auto fragment = block.begin();
        // An empty paragraph has no fragment, so its tag stays empty.
        if (!fragment.atEnd() && fragment.fragment().isValid()) {
            line.tag = fragment.fragment().charFormat().property(gui_app::TAG_PROPERTY).toString();
        }
        lines.push_back(line);
    }
    // The document always ends with an empty paragraph after the last
    // entry's line break.
    if (!lines.empty() && lines.back().text.isEmpty() && lines.back().tag.isEmpty()) {
        lines.pop_back();
    }
    return lines;
}

QImage render(QWidget* widget) {
    widget->ensurePolished();
    // RGB32 stores each pixel in 32 bits, which count_pixels relies on when it reads a scan line
    // as QRgb values.
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

int count_pixels(const QImage& image, const QColor& colour) {
    const QRgb wanted = colour.rgb();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The mask drops the alpha byte: 0xff336699 and 0x00336699 count as equal.
            if ((line[x] & 0xffffffu) == (wanted & 0xffffffu)) {
                ++count;
            }
        }
    }
    return count;
}

void WindowTest::SetUp() {
    dir = std::make_unique<test_support::TempDir>();
    watcher::setup_activity_log((dir->path() / "resume_watcher.log").string());
    store_test::use_sqlite(dir->path() / "resumes.db");
    gui_app::init_resource_paths(dir->path().string());
    open_window();
}

void WindowTest::TearDown() {
    // The run is stopped and its threads get up to 10 s to end while the window still exists.
    watcher::stop_background_watcher();
    watcher::wait_until_workers_ended(std::chrono::seconds(10));
    close_window();
    watcher::register_gui_callback(nullptr);
}

void WindowTest::open_window() {
    root = std::make_unique<QWidget>();
    app = std::make_unique<gui_app::ResumeAutomationApp>(root.get());
    app->choose_directory = [this](QWidget*, const QString& title, const QString& start) {
        chooser_calls.push_back({title, start});
        return chooser_answer;
    };
    app->show_error = [this](QWidget*, const QString& title, const QString& text) {
        error_calls.push_back({title, text});
    };
    app->ask_question = [this](QWidget*, const QString& title, const QString& text) {
        question_calls.push_back({title, text});
        return question_answer;
    };
    root->show();
    // A failed ASSERT_TRUE returns from this function only; the caller carries on.
    ASSERT_TRUE(wait_for_lines(1)) << "the first console line never arrived";
}

void WindowTest::close_window() {
    // The app was built on root's pointer, so it is destroyed first.
    app.reset();
    root.reset();
    // The next test points the store elsewhere: no reading of a closed window
    // may still be running then.
    EXPECT_TRUE(
        spin_until([] { return gui_app::live_stats_workers() == 0; }, std::chrono::seconds(30)))
        << "a statistics worker outlived its window by 30 s";
}

void RunWindowTest::SetUp() {
    // Address and limits are set before the base class opens the window, so they hold for any run
    // that a test starts.
    watcher::set_api_url(service.url());
    watcher::Timing timing;
    timing.poll_step = std::chrono::milliseconds(10);
    timing.ready_timeout = std::chrono::seconds(5);
    timing.request_timeout = std::chrono::seconds(10);
    watcher::set_timing(timing);
    WindowTest::SetUp();
}

void RunWindowTest::TearDown() {
    // Comes before the base class waits for the workers; the default limits return only after that
    // wait.
    service.release();
    WindowTest::TearDown();
    watcher::set_timing(watcher::Timing{});
}

bool WindowTest::wait_for_stats(std::chrono::milliseconds timeout) {
    return spin_until([&] { return !app->stats_refresh_busy(); }, timeout);
}

bool WindowTest::wait_for_lines(std::size_t count, std::chrono::milliseconds timeout) {
    return spin_until([&] { return console_lines(*app).size() >= count; }, timeout);
}

}  // namespace console_test

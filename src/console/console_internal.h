// Pieces of the console shared by its source files and not part of its
// public interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QEvent>
#include <QFont>
#include <QObject>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTimer>

#include "gui_app.h"
#include "save_to_db.h"

namespace gui_app {

// When hold_early_lines() has run: posts the lines kept so far to `mailbox`,
// hands it every later line and returns true. Else false (the window then
// registers its own callback).
bool adopt_early_lines(const std::shared_ptr<ResumeAutomationApp::Mailbox>& mailbox);

// Makes the application's style Fusion (with a mend of its group box
// captions), once.
void use_console_style();
// Fonts of the two kinds the window uses, at a point size. The proportional
// one names the colour emoji face after its own family (with_emoji).
QFont ui_font(int point_size, bool bold);
QFont mono_font(int point_size, bool bold);
// "font-family: ...; font-size: ...; font-weight: ...;" for a style sheet,
// with the families of with_emoji(ui_font_family()).
QString font_rule(int point_size, bool bold);
// `family`, then the installed colour emoji face (none when it is not
// installed, or is `family` itself).
QStringList with_emoji(const QString& family);
QStringList with_emoji(const QString& family);
// The one style sheet of the themed frames and labels.
QString window_style_sheet();
// A tooltip that shows `text` as typed: Qt draws a tooltip that looks like
// markup (a stored name or a path starting with "<b>") as rich text.
QString plain_tooltip(const QString& text);

// The queue between append_log (any thread) and the GUI thread. Posting an
// entry appends it under the lock and, when no drain is pending, posts one
// drain call to the pump's event queue. The drain inserts entries in queue
// order for at most one slice of time, ends the slice (one scroll to the end,
// one restyle of the status line) and, when entries are left, schedules the
// next drain on a zero timer: the paints, timers and input that arrived
// meanwhile get their turn before it, so a flood of entries never freezes the
// window. The pump's destructor empties `pump` under the lock: nothing is
// posted to it after that, and Qt drops what was already posted.
struct ResumeAutomationApp::Mailbox {
    std::mutex mutex;
    std::deque<std::pair<QString, QString>> entries;
    bool drain_posted = false;
    QObject* pump = nullptr;
    std::chrono::steady_clock::duration slice = std::chrono::milliseconds(15);
};

class LogPump final : public QObject {
public:
    using Insert = std::function<void(const QString&, const QString&)>;
    using EndSlice = std::function<void()>;
    LogPump(std::shared_ptr<ResumeAutomationApp::Mailbox> mailbox, Insert insert,
            EndSlice end_slice, QObject* parent);
    ~LogPump() override;

    static void post(const std::shared_ptr<ResumeAutomationApp::Mailbox>& mailbox, QString message,
                     QString levelname);

protected:
    // The first drain request of a burst, posted from any thread.
    void customEvent(QEvent* event) override;

private:
    static constexpr QEvent::Type DRAIN_EVENT = QEvent::User;
    // Called with the mailbox locked.
    static void _post_drain(ResumeAutomationApp::Mailbox& mailbox);
    void _drain();

    std::shared_ptr<ResumeAutomationApp::Mailbox> _mailbox;
    Insert _insert;
    EndSlice _end_slice;
    // Fires the drains after the first one of a burst; a zero timer is
    // dispatched with the other timers and the input, after the paints.
    QTimer _next_slice;
};

// The statistics refresh off the GUI thread. request() only raises a flag;
// one worker thread of the window's own runs get_db_stats whenever the flag
// is up, so requests made while a query runs collapse into one more query
// after it. A finished reading is posted to the receiver, which applies it on
// the GUI thread; a query that throws posts nothing, so the labels keep what
// they show. The worker is detached: closing the window raises `closing` and
// returns at once, and a worker still inside a query ends after it without
// touching the window (the receiver is gone from the shared state by then).
struct StatsShared {
    std::mutex mutex;
    std::condition_variable wake;
    bool requested = false;
    bool running = false;
    bool closing = false;
    // The newest reading not yet applied, and whether the receiver has been
    // told of it.
    std::optional<save_to_db::DbStats> reading;
    int in_transit = 0;
    QObject* receiver = nullptr;
};

class StatsRefresher final : public QObject {
public:
    using Apply = std::function<void(const save_to_db::DbStats&)>;
    StatsRefresher(Apply apply, QObject* parent);
    ~StatsRefresher() override;

    // Any thread; never waits for the store.
    void request();
    // True while a refresh is asked for, running or not yet applied.
    bool busy() const;

protected:
    // A finished reading.
    void customEvent(QEvent* event) override;

private:
    std::shared_ptr<StatsShared> _shared;
    Apply _apply;
};

// Refresh workers that have not ended yet, of every window so far (a worker
// still inside a query when its window closed counts until it returns).
int live_stats_workers();

// The console's text area. Qt draws the text caret in the text colour; this
// one draws it in a colour of its own, blinking at the desktop's rate while
// the area has the keyboard focus.
class ConsoleTextEdit final : public QPlainTextEdit {
public:
    explicit ConsoleTextEdit(QWidget* parent);
    void set_caret_colour(const QColor& colour);
    // The format of text the user types after the last entry.
    void set_plain_format(const QTextCharFormat& format);
    QColor caret_colour() const { return _caret_colour; }

protected:
    QMimeData* createMimeDataFromSelection() const override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void _restart_blink();
    void _use_plain_format_at_end();

    QColor _caret_colour;
    QTextCharFormat _plain_format;
    QTimer _blink;
    bool _caret_on = false;
};

}  // namespace gui_app

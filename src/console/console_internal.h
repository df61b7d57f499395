// Pieces of the console shared by its source files and not part of its
// public interface.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <QEvent>
#include <QFont>
#include <QObject>
#include <QPlainTextEdit>
#include <QString>
#include <QTextCharFormat>
#include <QTimer>

#include "gui_app.h"

namespace gui_app {

// Makes the application's style Fusion (with a mend of its group box
// captions), once.
void use_console_style();
// Fonts of the two kinds the window uses, at a point size.
QFont ui_font(int point_size, bool bold);
QFont mono_font(int point_size, bool bold);
// "font-family: ...; font-size: ...; font-weight: ...;" for a style sheet.
QString font_rule(int point_size, bool bold);
// The one style sheet of the themed frames and labels.
QString window_style_sheet();

// The queue between append_log (any thread) and the GUI thread. Posting an
// entry appends it under the lock and, when no drain is pending, posts one
// drain call to the pump's event queue. The drain inserts entries in queue
// order for at most one slice of time, then posts itself again behind the
// events that arrived meanwhile, so a flood of entries never freezes the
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
    LogPump(std::shared_ptr<ResumeAutomationApp::Mailbox> mailbox, Insert insert, QObject* parent);
    ~LogPump() override;

    static void post(const std::shared_ptr<ResumeAutomationApp::Mailbox>& mailbox, QString message,
                     QString levelname);

protected:
    // The drain request; the only kind of event the pump is sent.
    void customEvent(QEvent* event) override;

private:
    static constexpr QEvent::Type DRAIN_EVENT = QEvent::User;
    // Called with the mailbox locked.
    static void _post_drain(ResumeAutomationApp::Mailbox& mailbox);
    void _drain();

    std::shared_ptr<ResumeAutomationApp::Mailbox> _mailbox;
    Insert _insert;
};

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
    void paintEvent(QPaintEvent* event) override;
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

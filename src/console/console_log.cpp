// The activity console: queued entries, their status markers, colour tags and
// counters, and the console's text area.
#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include "candidates_view.h"
#include "console_internal.h"
#include "gui_app.h"

namespace gui_app {

namespace {

const QString NEW_RESUME_MARKER = QStringLiteral("NEW_RESUME_DETECTED:");
const QString NO_MORE_MARKER = QStringLiteral("NO_MORE_RESUMES:");

enum Tag : std::size_t { SUCCESS, SKIP, LIMIT, INFO, WARNING, ERROR };

constexpr char16_t WORD_JOINER = 0x2060;
constexpr char16_t ZERO_WIDTH_SPACE = 0x200B;
// Runs without white space longer than this get a break opportunity every
// LONG_WORD_STEP characters. No console line holds that many characters (a
// 4K screen at the console's 10 pt holds about 500), so a word that fits on
// one line is never split; shorter overlong words are broken by Qt itself at
// the edge, at a cost too small to notice.
constexpr qsizetype LONG_WORD = 1024;
constexpr qsizetype LONG_WORD_STEP = 16;

// Whether a zero-width space may stand between text[at - 1] and text[at]
// without splitting a character, a mark from its base or an emoji sequence.
bool may_split_at(const QString& text, qsizetype at) {
    const QChar before = text.at(at - 1);
    const QChar after = text.at(at);
    return !before.isHighSurrogate() && !after.isLowSurrogate() && !after.isMark() &&
           before != QChar(0x200D) && after != QChar(0x200D) && after.unicode() != 0xFE0F &&
           after.unicode() != 0xFE0E;
}

// Qt lays out a word that is longer than the line in time that grows with
// the square of its length (a 64 KiB word stalls the window for a quarter of
// a second). A zero-width space every few characters of a word longer than
// LONG_WORD gives the layout places to break, as in ordinary words; the
// word's lines then end at most LONG_WORD_STEP characters before the edge.
QString split_long_words(const QString& text) {
    QString split;
    qsizetype run_start = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i <= size; ++i) {
        if (i < size && !text.at(i).isSpace()) {
            continue;
        }
        // text[run_start, i) holds no white space.
        if (i - run_start > LONG_WORD) {
            if (split.isEmpty()) {
                split.reserve(size + size / LONG_WORD_STEP + 1);
                split.append(QStringView(text).left(run_start));
            }
            qsizetype since = 0;
            for (qsizetype at = run_start; at < i; ++at) {
                if (since >= LONG_WORD_STEP && may_split_at(text, at)) {
                    split.append(QChar(ZERO_WIDTH_SPACE));
                    since = 0;
                }
                split.append(text.at(at));
                ++since;
            }
        } else if (!split.isEmpty()) {
            split.append(QStringView(text).mid(run_start, i - run_start));
        }
        if (i < size && !split.isEmpty()) {
            split.append(text.at(i));
        }
        run_start = i + 1;
    }
    return split.isEmpty() ? text : split;
}

// Qt wraps by the Unicode line-breaking rules, which also break after '-',
// '/', an em dash or a question mark, so a path in an entry would be split at
// its separators. A word joiner at every such place leaves white space as
// the only place to break, and Qt still breaks inside a word that is longer
// than the line.
QString guard_breaks(const QString& text) {
    const bool plain_words = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.isLetterOrNumber() || c == QLatin1Char(' ');
    });
    if (plain_words) {
        return split_long_words(text);
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    QString guarded;
    guarded.reserve(text.size() + text.size() / 8);
    qsizetype from = 0;
    for (qsizetype at = finder.toNextBoundary(); at > 0 && at < text.size();
         at = finder.toNextBoundary()) {
        const QChar before = text.at(at - 1);
        if (before.isSpace() || before == QChar(WORD_JOINER)) {
            continue;
        }
        guarded.append(QStringView(text).mid(from, at - from));
        guarded.append(QChar(WORD_JOINER));
        from = at;
    }
    guarded.append(QStringView(text).mid(from));
    return split_long_words(guarded);
}

bool is_steering(QChar c) {
    return c == QChar(WORD_JOINER) || c == QChar(ZERO_WIDTH_SPACE);
}

// The entry's own word joiners and zero-width spaces, inserted at `at` as
// `guarded` (the entry `shown` with steering characters added), get the
// KEPT_PROPERTY, so that copying keeps them while it drops the added ones.
// `guarded` holds `shown` in order with only steering characters between, so
// walking both at once finds the entry's own; of two equal neighbours either
// may be taken, which gives the same text.
void keep_own_joiners(QTextCursor& cursor, int at, const QString& shown, const QString& guarded) {
    if (std::none_of(shown.cbegin(), shown.cend(), is_steering)) {
        return;
    }
    QTextCharFormat kept;
    kept.setProperty(KEPT_PROPERTY, true);
    qsizetype j = 0;
    for (qsizetype i = 0; i < shown.size() && j < guarded.size(); ++j) {
        if (guarded.at(j) != shown.at(i)) {
            continue;  // added by guard_breaks
        }
        if (is_steering(shown.at(i))) {
            cursor.setPosition(at + static_cast<int>(j));
            cursor.setPosition(at + static_cast<int>(j) + 1, QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(kept);
        }
        ++i;
    }
}

// The first row that matches decides; every test is a substring test.
Tag tag_for(const QString& message, const QString& levelname) {
    if (message.contains(QStringLiteral("Already processed")) ||
        message.contains(QStringLiteral("Already stored")) || message.contains(QChar(0x23ED))) {
        return SKIP;
    }
    if (message.contains(QStringLiteral("Successfully processed")) ||
        message.contains(QStringLiteral("Successfully stored")) ||
        message.contains(QChar(0x2705))) {
        return SUCCESS;
    }
    const QString lower = message.toLower();
    if (lower.contains(QStringLiteral("limit")) || lower.contains(QStringLiteral("exceeded")) ||
        message.contains(QStringLiteral("\u26A0\uFE0F"))) {
        return LIMIT;
    }
    if (levelname.contains(QStringLiteral("ERROR")) || message.contains(QStringLiteral("Failed")) ||
        lower.contains(QStringLiteral("rejected")) || message.contains(QChar(0x274C))) {
        return ERROR;
    }
    if (levelname.contains(QStringLiteral("WARNING"))) {
        return WARNING;
    }
    return INFO;
}

}  // namespace

// ---- the queue to the GUI thread ------------------------------------------

LogPump::LogPump(std::shared_ptr<ResumeAutomationApp::Mailbox> mailbox, Insert insert,
                 EndSlice end_slice, QObject* parent)
    : QObject(parent),
      _mailbox(std::move(mailbox)),
      _insert(std::move(insert)),
      _end_slice(std::move(end_slice)) {
    _next_slice.setSingleShot(true);
    _next_slice.setInterval(0);
    connect(&_next_slice, &QTimer::timeout, this, [this] { _drain(); });
    std::lock_guard lock(_mailbox->mutex);
    _mailbox->pump = this;
}

LogPump::~LogPump() {
    std::lock_guard lock(_mailbox->mutex);
    _mailbox->pump = nullptr;
    _mailbox->entries.clear();
    _mailbox->drain_posted = false;
}

void LogPump::post(const std::shared_ptr<ResumeAutomationApp::Mailbox>& mailbox, QString message,
                   QString levelname) {
    std::lock_guard lock(mailbox->mutex);
    if (mailbox->pump == nullptr) {
        return;
    }
    mailbox->entries.emplace_back(std::move(message), std::move(levelname));
    if (!mailbox->drain_posted) {
        _post_drain(*mailbox);
    }
}

void LogPump::_post_drain(ResumeAutomationApp::Mailbox& mailbox) {
    mailbox.drain_posted = true;
    // The event carries nothing: the drain reads the entries under the lock.
    QCoreApplication::postEvent(mailbox.pump, new QEvent(DRAIN_EVENT));
}

void LogPump::customEvent(QEvent* /*event*/) {
    // The only events the pump is sent are drain requests.
    _drain();
}

void LogPump::_drain() {
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard lock(_mailbox->mutex);
        until = std::chrono::steady_clock::now() + _mailbox->slice;
    }
    // At least one entry per drain, so that every drain makes progress.
    bool more = false;
    for (;;) {
        std::pair<QString, QString> entry;
        {
            std::lock_guard lock(_mailbox->mutex);
            if (_mailbox->entries.empty()) {
                _mailbox->drain_posted = false;
                break;
            }
            entry = std::move(_mailbox->entries.front());
            _mailbox->entries.pop_front();
        }
        try {
            _insert(entry.first, entry.second);
        } catch (...) {
            // An exception must not cross the event loop; the entry is lost
            // to the console (the log's other sinks have it).
        }
        if (std::chrono::steady_clock::now() >= until) {
            std::lock_guard lock(_mailbox->mutex);
            // drain_posted stays up: the timer below is the pending drain.
            more = !_mailbox->entries.empty();
            if (!more) {
                _mailbox->drain_posted = false;
            }
            break;
        }
    }
    try {
        _end_slice();
    } catch (...) {
        // As above: nothing crosses the event loop.
    }
    if (more) {
        _next_slice.start();
    }
}

// ---- the text area ---------------------------------------------------------

QString plain_console_text(QString text) {
    return text.remove(QChar(WORD_JOINER)).remove(QChar(ZERO_WIDTH_SPACE));
}

QString copied_console_text(const QTextCursor& selection) {
    const int from = selection.selectionStart();
    const int to = selection.selectionEnd();
    QString text;
    const QTextDocument* document = selection.document();
    for (QTextBlock block = document->findBlock(from); block.isValid() && block.position() <= to;
         block = block.next()) {
        if (block.position() > from) {
            text += QLatin1Char('\n');
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int start = std::max(from, fragment.position());
            const int stop = std::min(to, fragment.position() + fragment.length());
            if (start >= stop) {
                continue;
            }
            const QString part = fragment.text().mid(start - fragment.position(), stop - start);
            text +=
                fragment.charFormat().hasProperty(KEPT_PROPERTY) ? part : plain_console_text(part);
        }
    }
    return text;
}

QMimeData* ConsoleTextEdit::createMimeDataFromSelection() const {
    // The entries' own text, without the joiners that steer the wrapping.
    auto* mime = new QMimeData;
    mime->setText(copied_console_text(textCursor()));
    return mime;
}

ConsoleTextEdit::ConsoleTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
    // Qt's own caret is drawn zero pixels wide; paintEvent draws ours.
    setCursorWidth(0);
    connect(&_blink, &QTimer::timeout, this, [this] {
        _caret_on = !_caret_on;
        viewport()->update(cursorRect().adjusted(-2, 0, 2, 0));
    });
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        viewport()->update();
        _restart_blink();
        _use_plain_format_at_end();
    });
    // An entry appended while the caret is at the end moves the caret past it.
    connect(document(), &QTextDocument::contentsChanged, this,
            [this] { _use_plain_format_at_end(); });
}

void ConsoleTextEdit::set_plain_format(const QTextCharFormat& format) {
    _plain_format = format;
    _use_plain_format_at_end();
}

void ConsoleTextEdit::_use_plain_format_at_end() {
    // Qt gives typed text the format of the character before it, so text
    // typed after the last entry would take that entry's tag. Text typed
    // there is the user's own and carries no tag.
    const QTextCursor cursor = textCursor();
    if (cursor.atEnd() && !cursor.hasSelection() && _plain_format.isValid()) {
        setCurrentCharFormat(_plain_format);
    }
}

void ConsoleTextEdit::set_caret_colour(const QColor& colour) {
    _caret_colour = colour;
    viewport()->update();
}

void ConsoleTextEdit::paintEvent(QPaintEvent* event) {
    QPlainTextEdit::paintEvent(event);
    if (!_caret_on || !hasFocus()) {
        return;
    }
    const QRect caret = cursorRect();
    QPainter painter(viewport());
    painter.fillRect(QRect(caret.left(), caret.top(), 1, caret.height()), _caret_colour);
}

void ConsoleTextEdit::resizeEvent(QResizeEvent* event) {
    // Qt keeps the first line shown across a resize, so a console that
    // followed its end would hide the newest lines once the window is made
    // smaller or narrower; one the user scrolled up stays where it was.
    QScrollBar* bar = verticalScrollBar();
    const bool at_end = bar->value() == bar->maximum();
    QPlainTextEdit::resizeEvent(event);
    if (at_end) {
        bar->setValue(bar->maximum());
    }
}

void ConsoleTextEdit::focusInEvent(QFocusEvent* event) {
    QPlainTextEdit::focusInEvent(event);
    _restart_blink();
}

void ConsoleTextEdit::focusOutEvent(QFocusEvent* event) {
    QPlainTextEdit::focusOutEvent(event);
    _blink.stop();
    _caret_on = false;
    viewport()->update();
}

void ConsoleTextEdit::_restart_blink() {
    if (!hasFocus()) {
        return;
    }
    _caret_on = true;
    const int flash = QApplication::cursorFlashTime();
    if (flash > 0) {
        _blink.start(flash / 2);
    } else {
        _blink.stop();
    }
}

// ---- entries ----------------------------------------------------------------

void ResumeAutomationApp::append_log(const QString& message, const QString& levelname) {
    LogPump::post(_mailbox, message, levelname);
}

void ResumeAutomationApp::set_insert_slice(std::chrono::milliseconds slice) {
    std::lock_guard lock(_mailbox->mutex);
    _mailbox->slice = slice;
}

void ResumeAutomationApp::_insert(const QString& message, const QString& levelname) {
    QString shown = message;
    if (message.contains(NEW_RESUME_MARKER)) {
        shown.remove(NEW_RESUME_MARKER);
        shown = shown.trimmed();
        _slice_status = StatusLook{QStringLiteral("Status: New resume detected - Processing..."),
                                   QColor(0x38, 0xbd, 0xf8)};
    } else if (message.contains(NO_MORE_MARKER)) {
        shown.remove(NO_MORE_MARKER);
        shown = shown.trimmed();
        _slice_status = StatusLook{QStringLiteral("Status: Waiting for new resumes..."),
                                   QColor(0xfb, 0xbf, 0x24)};
    }

    const Tag tag = tag_for(message, levelname);
    if (tag == SKIP) {
        ++count_skipped;
    } else if (tag == SUCCESS) {
        ++count_newly_stored;
    }

    // Appended at the end whatever the user's own cursor or selection is.
    QTextCursor end(log_text->document());
    end.movePosition(QTextCursor::End);
    const int at = end.position();
    const QString guarded = guard_breaks(shown);
    end.insertText(guarded + QLatin1Char('\n'), _tags[tag]);
    keep_own_joiners(end, at, shown, guarded);
    _slice_inserted = true;

    refresh_stats();
    if (_candidates && message.contains(QStringLiteral("Successfully processed"))) {
        _candidates->refresh();
    }
}

void ResumeAutomationApp::_end_slice() {
    if (_slice_status) {
        const StatusLook look = *_slice_status;
        _set_status(look.text, look.colour);
    }
    if (_slice_inserted) {
        _slice_inserted = false;
        QScrollBar* bar = log_text->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

}  // namespace gui_app

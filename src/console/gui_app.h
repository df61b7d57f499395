// The desktop console: the program's window with the store's name in its
// header, the folder row, the Start and Stop controls with the status line,
// the three statistics labels and the live activity console.
//
// ResumeAutomationApp is the window's controller. It lives on the GUI thread;
// append_log is the one operation that any thread may call: it queues the
// entry, and the GUI thread inserts queued entries one at a time, in the order
// they were queued. Everything else (the counters, the labels, the buttons,
// the status line) is read and written on the GUI thread only. The store's
// counts are read on a worker thread of the window's own, so the GUI thread
// never waits for the store: it only applies finished readings.
#pragma once

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <QColor>
#include <QPointer>
#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>

class QLabel;
class QMessageBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace gui_app {

class CandidatesView;

// The resource directory (the read-only files: assets/ beside the program or
// in the package's share folder) and the window icon under it,
// BASE_DIR/assets/icon.ico. Empty until init_resource_paths() has run.
extern std::string BASE_DIR;
extern std::string ICON_ICO_PATH;
// Sets BASE_DIR to `base_dir`, or when it is empty to
// platform::resource_directory_for() the directory of the running program
// (without an assets folder there the window opens without its icon), and
// ICON_ICO_PATH under it.
void init_resource_paths(const std::string& base_dir = "");

// The font families the window draws with: "Segoe UI" and "Consolas" where
// installed, else an installed face of the same kind (proportional sans-serif,
// fixed pitch). Needs a running QGuiApplication.
QString ui_font_family();
QString mono_font_family();

// Colours of a plain button, kept on the button as the dynamic properties
// "background", "foreground", "disabledForeground", "activeBackground" and
// "activeForeground" (QColor; an invalid colour means none of its own) and
// realised by the button's own style sheet.
struct ButtonLook {
    QColor background;
    QColor foreground;
    QColor disabled_foreground;
    QColor active_background;
    QColor active_foreground;
};
// Applies the valid colours of `look` on top of the button's current ones.
void set_button_look(QPushButton* button, const ButtonLook& look);
ButtonLook button_look(const QPushButton* button);

// The console's colour tags, in the order they are set up.
inline constexpr const char* TAG_NAMES[] = {"SUCCESS", "SKIP", "LIMIT", "INFO", "WARNING", "ERROR"};
// Text inserted under a tag carries the tag's name in this character-format
// property, so the console's content can be read back with its tags.
inline constexpr int TAG_PROPERTY = QTextFormat::UserProperty + 1;

class ResumeAutomationApp {
public:
    // Builds the console on `root`, the top-level window that main() made.
    explicit ResumeAutomationApp(QWidget* root);
    ~ResumeAutomationApp();
    ResumeAutomationApp(const ResumeAutomationApp&) = delete;
    ResumeAutomationApp& operator=(const ResumeAutomationApp&) = delete;

    // Queues one console entry; callable from any thread, never blocks on the
    // GUI thread. Entries queued after the window is gone are dropped.
    void append_log(const QString& message, const QString& levelname = QStringLiteral("INFO"));
    // Asks for a fresh reading of the store; returns at once. When the
    // reading is done the GUI thread rewrites the three statistics labels
    // with it and the counters as they then stand; a store that cannot be
    // reached leaves them as they are. Requests made while a reading runs
    // collapse into one more reading after it.
    void refresh_stats();
    // True while a reading is asked for, running, or not yet applied.
    bool stats_refresh_busy() const;
    // The "Candidates" button and Ctrl+K: shows the Candidates view (made on
    // first use), or raises it when it is shown already.
    void open_candidates();
    // The view once opened, else null.
    CandidatesView* candidates_view() const { return _candidates.get(); }
    // The Browse, Start and Stop buttons.
    void browse_folder();
    void start_process();
    void stop_process();

    // The folder entry's text and the status line's text and colour.
    QString selected_folder() const;
    void set_selected_folder(const QString& folder);
    QString status_var() const;
    QColor status_colour() const;

    QWidget* root;
    long long count_newly_stored = 0;
    long long count_skipped = 0;
    QLabel* db_label = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QLabel* status_label = nullptr;
    QLabel* lbl_total_db = nullptr;
    QLabel* lbl_newly_saved = nullptr;
    QLabel* lbl_skipped = nullptr;
    QPushButton* candidates_btn = nullptr;
    QPlainTextEdit* log_text = nullptr;

    // The two dialogs, replaceable so that tests run without a person.
    // choose_directory gets the parent, the title and the starting folder and
    // returns the chosen folder, or an empty text when cancelled.
    std::function<QString(QWidget*, const QString&, const QString&)> choose_directory;
    // show_error gets the parent, the title and the text; it returns when the
    // box is closed.
    std::function<void(QWidget*, const QString&, const QString&)> show_error;
    // ask_question gets the same and returns whether the user said yes.
    std::function<bool(QWidget*, const QString&, const QString&)> ask_question;
    // The folder the entry starts with (the user's download folder): when it
    // does not exist at Start, the box offers to create it.
    QString default_folder;

    // Longest time the GUI thread spends inserting queued entries before it
    // lets the event loop paint and take input again.
    void set_insert_slice(std::chrono::milliseconds slice);

    struct Mailbox;

private:
    struct StatusLook {
        QString text;
        QColor colour;
    };

    void _setup_styles();
    void _build_ui();
    void _insert(const QString& message, const QString& levelname);
    // After each slice of insertions: the scroll to the end and the status
    // line that the slice's last marker asked for.
    void _end_slice();
    void _apply_stats(long long candidates);
    void _set_status(const QString& text, const QColor& colour);

    QLineEdit* _folder_entry = nullptr;
    QColor _status_colour;
    QTextCharFormat _tags[std::size(TAG_NAMES)];
    std::shared_ptr<Mailbox> _mailbox;
    QPointer<QObject> _pump;
    QPointer<QObject> _stats;
    std::unique_ptr<CandidatesView> _candidates;
    std::optional<StatusLook> _slice_status;
    bool _slice_inserted = false;
};

// The text of console paragraphs as the entries said it. The console keeps
// invisible word joiners (U+2060) after punctuation where Qt would otherwise
// break a line, so that lines wrap only at white space, and zero-width spaces
// (U+200B) inside words longer than any line; they are not part of any entry,
// and this removes them all.
QString plain_console_text(QString text);
// Text that an entry itself holds as a word joiner or zero-width space
// carries this character-format property, so that copying keeps it.
inline constexpr int KEPT_PROPERTY = QTextFormat::UserProperty + 2;
// What copying `selection` of the console gives: the entries' text with the
// steering characters left out and the entries' own kept, lines joined by
// line feeds.
QString copied_console_text(const QTextCursor& selection);

// The error box that Start shows by default: modal, with the text shown as
// plain text, in the window's dark colours; returns when it is closed.
void show_error_box(QWidget* parent, const QString& title, const QString& text);
// The question box (Yes, the default, and No), drawn the same way; true for
// Yes.
bool show_question_box(QWidget* parent, const QString& title, const QString& text);
// Gives a message box the window's dark palette.
void use_window_palette(QMessageBox& box);

// From now on, activity-log lines written before the window is built (the
// local parser's start, the parser-service probe) are kept and become the
// console's first entries once it is; later ones go to the console at once.
// The desktop entry calls it before it starts anything.
void hold_early_lines();

// The desktop entry: makes the application object and the top-level window,
// builds the console on it and runs the event loop until the window is
// closed. Returns the event loop's exit code.
int main();
// The same, calling `ready` with the controller once the window is shown and
// before the event loop starts (tests drive the window through it).
int main(const std::function<void(ResumeAutomationApp&)>& ready);
// The same, with `set_up` called once the application object exists and
// before the window is built: a non-zero result ends the entry with that
// status, without a window. The desktop program's store is set up beside the
// toolkit's own start and waited for there.
int main(const std::function<int()>& set_up,
         const std::function<void(ResumeAutomationApp&)>& ready);
// The same, calling `first_frame` on the GUI thread once the window's first
// frame has been painted and shown (or, should no paint come, a moment after
// the window was shown). What the first frame does not need waits for it:
// the check of the parser service's URL (libcurl's first use), the listening
// socket for later starts, and whatever `first_frame` starts.
int main(const std::function<int()>& set_up, const std::function<void(ResumeAutomationApp&)>& ready,
         const std::function<void()>& first_frame);

}  // namespace gui_app

// The main window: the entry, the resource paths and the icon, the window's
// properties, its styles and widgets, and the statistics labels.
#include "gui_app.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <QApplication>
#include <QBoxLayout>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QGroupBox>
#include <QHelpEvent>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QToolTip>

#include "candidates_view.h"
#include "console_internal.h"
#include "db.h"
#include "platform.h"
#include "save_to_db.h"
#include "single_window.h"
#include "watcher.h"

namespace gui_app {

std::string BASE_DIR;
std::string ICON_ICO_PATH;

void init_resource_paths(const std::string& base_dir) {
    std::filesystem::path base = base_dir;
    if (base.empty()) {
        base = platform::resource_directory_for(platform::executable_directory());
    }
    BASE_DIR = base.string();
    ICON_ICO_PATH = (base / "assets" / "icon.ico").string();
}

namespace {

const QColor WINDOW_BACKGROUND(0x0f, 0x17, 0x2a);
// The window's smallest size, wider when the statistics row needs it.
constexpr int MIN_WIDTH = 800;
constexpr int MIN_HEIGHT = 580;

// A themed frame or label: its style comes from the window's style sheet by
// the name it carries.
QFrame* themed_frame(QWidget* parent, const QMargins& padding) {
    auto* frame = new QFrame(parent);
    frame->setProperty("styleName", QStringLiteral("TFrame"));
    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(padding);
    layout->setSpacing(0);
    return frame;
}

// A one-line label that its row may give less width than its text (the
// store's name, the status line with a folder's name): it then draws the
// text cut with an ellipsis and shows the whole text as its tooltip, where a
// plain label would cut it off unmarked. Its text stays the whole text, and
// a text that fits is drawn by QLabel itself.
class EllipsisLabel final : public QLabel {
public:
    EllipsisLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        if (!_cut()) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        drawFrame(&painter);
        const QRect room = contentsRect();
        const int flags =
            static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment()).toInt());
        style()->drawItemText(&painter, room, flags, palette(), isEnabled(),
                              fontMetrics().elidedText(text(), Qt::ElideRight, room.width()),
                              foregroundRole());
    }

    bool event(QEvent* event) override {
        if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
            if (_cut()) {
                QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                                   plain_tooltip(text()), this);
            } else {
                QToolTip::hideText();
            }
            return true;
        }
        return QLabel::event(event);
    }

private:
    bool _cut() const { return fontMetrics().horizontalAdvance(text()) > contentsRect().width(); }
};

QLabel* themed_label(const QString& text, const char* style, QWidget* parent,
                     bool may_be_cut = false) {
    auto* label = may_be_cut ? new EllipsisLabel(text, parent) : new QLabel(text, parent);
    // Paths, names and the store's description are shown as they are; Qt
    // would otherwise read "<i>" or "&lt;" in them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setProperty("styleName", QString::fromLatin1(style));
    return label;
}

// A captioned group box with the toolkit's own look.
QGroupBox* group_box(const QString& caption, QWidget* parent, int padding, bool vertical) {
    auto* box = new QGroupBox(caption, parent);
    // The caption in the window's text colour: the toolkit's own look, on the
    // dark window.
    QPalette palette = box->palette();
    palette.setColor(QPalette::WindowText, QColor(0xf8, 0xfa, 0xfc));
    box->setPalette(palette);
    // The caption keeps the toolkit's font, named by the face that font
    // resolves to and followed by the colour emoji face, as the window's own
    // fonts are: Qt then finds the captions' emoji in that face at once
    // instead of trying fontconfig's fallback faces one by one. (Named by the
    // toolkit's family name, an alias, the emoji face would become the
    // caption's first face and move the frames.)
    QFont caption_font = box->font();
    caption_font.setFamilies(with_emoji(QFontInfo(caption_font).family()));
    box->setFont(caption_font);
    QBoxLayout* layout = vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(box))
                                  : static_cast<QBoxLayout*>(new QHBoxLayout(box));
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    return box;
}

// A plain button: its own colours, font and inner padding, flat, with the
// hand cursor.
QPushButton* plain_button(const QString& text, QWidget* parent, const QFont& font, int pad_x,
                          int pad_y, const ButtonLook& look) {
    auto* button = new QPushButton(text, parent);
    button->setFont(font);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("innerPadding", QStringLiteral("%1px %2px").arg(pad_y).arg(pad_x));
    set_button_look(button, look);
    return button;
}

// A plain label with its own colours, font and inner padding.
QLabel* plain_label(const QString& text, QWidget* parent, const QColor& background,
                    const QColor& foreground) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui_font(10, true));
    // The style sheet's padding counts as a frame, and a framed label indents
    // its text by half an "x" on top of it; the padding alone is wanted.
    label->setIndent(0);
    label->setStyleSheet(
        QStringLiteral("QLabel { background-color: %1; color: %2; padding: 6px 12px; }")
            .arg(background.name(), foreground.name()));
    return label;
}

// One row of the window: `widget` on its own line, `outer` pixels kept
// around it.
void pack_row(QVBoxLayout* window, QWidget* widget, const QMargins& outer, int stretch = 0) {
    auto* slot = new QHBoxLayout;
    slot->setContentsMargins(outer);
    slot->setSpacing(0);
    slot->addWidget(widget);
    window->addLayout(slot, stretch);
}

QBoxLayout* row_layout(QWidget* row) {
    return static_cast<QBoxLayout*>(row->layout());
}

// Calls `then` once on the GUI thread after the window's first frame is on
// the display: the window's first paint event comes in the pass that then
// hands the frame to the display, and a zero timer started from it fires
// after that pass. Should no paint come (a window shown minimised), a timer
// calls it a moment later all the same.
class FirstFrame final : public QObject {
public:
    FirstFrame(QWidget* window, std::function<void()> then)
        : QObject(window), _then(std::move(then)) {
        window->installEventFilter(this);
        _fallback.setSingleShot(true);
        QObject::connect(&_fallback, &QTimer::timeout, this, [this] { _run(); });
        _fallback.start(std::chrono::milliseconds(500));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] { _run(); });
        }
        return false;
    }

private:
    void _run() {
        _fallback.stop();
        if (auto then = std::exchange(_then, nullptr)) {
            then();
        }
    }

    std::function<void()> _then;
    QTimer _fallback;
};

}  // namespace

ResumeAutomationApp::ResumeAutomationApp(QWidget* root_window)
    : root(root_window), _mailbox(std::make_shared<Mailbox>()) {
    root->setWindowTitle(QStringLiteral("Resume Watcher, Parser & DB Storage"));
    root->resize(900, 680);
    root->setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    // The window's own colours; the group boxes, which have no style of their
    // own, inherit them, so their captions are drawn light on the dark window.
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, WINDOW_BACKGROUND);
    palette.setColor(QPalette::WindowText, QColor(0xf8, 0xfa, 0xfc));
    root->setPalette(palette);
    root->setAutoFillBackground(true);

    try {
        if (!ICON_ICO_PATH.empty() && QFileInfo::exists(QString::fromStdString(ICON_ICO_PATH))) {
            const QIcon icon(QString::fromStdString(ICON_ICO_PATH));
            // A file that is not an icon still gives a non-null QIcon, one
            // without a single image; that one would blank the default icon.
            if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
                root->setWindowIcon(icon);
            }
        }
    } catch (...) {
        // The window opens with the toolkit's default icon.
    }

    count_newly_stored = 0;
    count_skipped = 0;
    choose_directory = [](QWidget* parent, const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(parent, title, start);
    };
    show_error = show_error_box;
    ask_question = show_question_box;
    default_folder = QString::fromStdString(watcher::downloads_folder());

    _setup_styles();
    _build_ui();

    // Every activity-log line from here on is also a console entry. The
    // callback holds the mailbox, not the controller, so a line logged after
    // the window is gone is dropped.
    if (!adopt_early_lines(_mailbox)) {
        watcher::register_gui_callback([mailbox = _mailbox](const std::string& text,
                                                            const std::string& levelname) {
            LogPump::post(mailbox, QString::fromStdString(text), QString::fromStdString(levelname));
        });
    }

    refresh_stats();
}

ResumeAutomationApp::~ResumeAutomationApp() {
    // The pump, the refresher and the Candidates window are children of the
    // window; when the window went first it took them with it. A reading still
    // running is not waited for.
    _candidates.reset();
    delete _stats.data();
    delete _pump.data();
}

void ResumeAutomationApp::_setup_styles() {
    use_console_style();
    root->setStyleSheet(window_style_sheet());
}

void ResumeAutomationApp::_build_ui() {
    auto* window = new QVBoxLayout(root);
    window->setContentsMargins(0, 0, 0, 0);
    window->setSpacing(0);

    // Header: the title on the left, the store's name on the right.
    QFrame* header_frame = themed_frame(root, QMargins(20, 15, 20, 5));
    pack_row(window, header_frame, QMargins());
    QLabel* title_label =
        themed_label(QStringLiteral("\U0001F4C4 Resume Watcher & AI Parser Engine"),
                     "Header.TLabel", header_frame);
    row_layout(header_frame)->addWidget(title_label, 0, Qt::AlignVCenter);
    // A store's name too long for the header ends in an ellipsis this far
    // from the title rather than against it.
    row_layout(header_frame)->addSpacing(10);
    row_layout(header_frame)->addStretch(1);
    db_label = themed_label(QStringLiteral("DB: ") + QString::fromStdString(db::get_db_info()),
                            "TLabel", header_frame, true);
    db_label->setStyleSheet(
        QStringLiteral("QLabel { color: #94a3b8; %1 }").arg(font_rule(9, false)));
    db_label->setMinimumWidth(1);
    db_label->setContentsMargins(0, 5, 0, 5);
    row_layout(header_frame)->addWidget(db_label, 0, Qt::AlignVCenter);

    // Folder row: the entry takes the spare width, Browse keeps its own.
    QGroupBox* folder_frame =
        group_box(QStringLiteral(" \U0001F4C2 Folder Selection "), root, 15, false);
    pack_row(window, folder_frame, QMargins(20, 10, 20, 10));
    _folder_entry =
        new QLineEdit(QString::fromStdString(watcher::downloads_folder()), folder_frame);
    _folder_entry->setFont(ui_font(10, false));
    row_layout(folder_frame)->addWidget(_folder_entry, 1, Qt::AlignVCenter);
    row_layout(folder_frame)->addSpacing(10);
    auto* browse_btn =
        plain_button(QStringLiteral("\U0001F4C1 Browse..."), folder_frame, ui_font(10, true), 15, 4,
                     {QColor(0x3b, 0x82, 0xf6), QColor(0xff, 0xff, 0xff), {}, {}, {}});
    row_layout(folder_frame)->addWidget(browse_btn, 0, Qt::AlignVCenter);
    QObject::connect(browse_btn, &QPushButton::clicked, browse_btn, [this] { browse_folder(); });

    // Run controls and the status line.
    QFrame* control_frame = themed_frame(root, QMargins(20, 5, 20, 10));
    pack_row(window, control_frame, QMargins());
    start_btn = plain_button(
        QStringLiteral("\u25B6 Start Processing"), control_frame, ui_font(11, true), 20, 8,
        {QColor(0x10, 0xb9, 0x81), QColor(0xff, 0xff, 0xff), QColor(0x94, 0xa3, 0xb8),
         QColor(0x05, 0x96, 0x69), QColor(0xff, 0xff, 0xff)});
    row_layout(control_frame)->addWidget(start_btn, 0, Qt::AlignVCenter);
    row_layout(control_frame)->addSpacing(10);
    QObject::connect(start_btn, &QPushButton::clicked, start_btn, [this] { start_process(); });
    stop_btn = plain_button(
        QStringLiteral("\u23F9 Stop Processing"), control_frame, ui_font(11, true), 20, 8,
        {QColor(0x33, 0x41, 0x55), QColor(0x94, 0xa3, 0xb8), QColor(0x64, 0x74, 0x8b),
         QColor(0xdc, 0x26, 0x26), QColor(0xff, 0xff, 0xff)});
    stop_btn->setEnabled(false);
    row_layout(control_frame)->addWidget(stop_btn, 0, Qt::AlignVCenter);
    row_layout(control_frame)->addSpacing(15);
    QObject::connect(stop_btn, &QPushButton::clicked, stop_btn, [this] { stop_process(); });
    status_label =
        themed_label(QStringLiteral("Status: Ready (Idle)"), "Status.TLabel", control_frame, true);
    status_label->setMinimumWidth(1);
    _status_colour = QColor(0xfb, 0xbf, 0x24);
    row_layout(control_frame)->addSpacing(10);
    row_layout(control_frame)->addWidget(status_label, 0, Qt::AlignVCenter);
    row_layout(control_frame)->addSpacing(10);
    row_layout(control_frame)->addStretch(1);

    // Statistics.
    QFrame* metrics_frame = themed_frame(root, QMargins(20, 0, 20, 10));
    pack_row(window, metrics_frame, QMargins());
    const QColor metric_background(0x1e, 0x29, 0x3b);
    lbl_total_db = plain_label(QStringLiteral("Database Candidates: 0"), metrics_frame,
                               metric_background, QColor(0x38, 0xbd, 0xf8));
    lbl_newly_saved = plain_label(QStringLiteral("Newly Stored: 0"), metrics_frame,
                                  metric_background, QColor(0x4a, 0xde, 0x80));
    lbl_skipped = plain_label(QStringLiteral("Already Stored (Skipped): 0"), metrics_frame,
                              metric_background, QColor(0xfb, 0xbf, 0x24));
    row_layout(metrics_frame)->addWidget(lbl_total_db, 0, Qt::AlignVCenter);
    row_layout(metrics_frame)->addSpacing(10);
    row_layout(metrics_frame)->addWidget(lbl_newly_saved, 0, Qt::AlignVCenter);
    row_layout(metrics_frame)->addSpacing(10);
    row_layout(metrics_frame)->addWidget(lbl_skipped, 0, Qt::AlignVCenter);
    row_layout(metrics_frame)->addSpacing(10);
    row_layout(metrics_frame)->addStretch(1);
    candidates_btn =
        plain_button(QStringLiteral("\U0001F465 Candidates"), metrics_frame, ui_font(10, true), 12,
                     6, {QColor(0x3b, 0x82, 0xf6), QColor(0xff, 0xff, 0xff), {}, {}, {}});
    candidates_btn->setToolTip(QStringLiteral("Find the stored candidates (Ctrl+K)"));
    row_layout(metrics_frame)->addWidget(candidates_btn, 0, Qt::AlignVCenter);
    QObject::connect(candidates_btn, &QPushButton::clicked, candidates_btn,
                     [this] { open_candidates(); });
    auto* candidates_key = new QShortcut(QKeySequence(QStringLiteral("Ctrl+K")), root);
    QObject::connect(candidates_key, &QShortcut::activated, candidates_btn,
                     [this] { open_candidates(); });

    // The console takes all the spare height.
    QGroupBox* console_frame =
        group_box(QStringLiteral(" \U0001F4DC Live Activity Console "), root, 10, true);
    pack_row(window, console_frame, QMargins(20, 5, 20, 15), 1);
    auto* console = new ConsoleTextEdit(console_frame);
    log_text = console;
    log_text->setFont(mono_font(10, false));
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Entries are only ever appended; an undo history of them would grow for
    // as long as the window is open.
    log_text->setUndoRedoEnabled(false);
    QPalette text_palette = log_text->palette();
    text_palette.setColor(QPalette::Base, QColor(0x02, 0x06, 0x17));
    text_palette.setColor(QPalette::Text, QColor(0xf1, 0xf5, 0xf9));
    text_palette.setColor(QPalette::Highlight, QColor(0x33, 0x41, 0x55));
    log_text->setPalette(text_palette);
    console->set_caret_colour(QColor(0xff, 0xff, 0xff));
    QTextCharFormat plain;
    plain.setForeground(QColor(0xf1, 0xf5, 0xf9));
    plain.setFont(mono_font(10, false));
    console->set_plain_format(plain);
    row_layout(console_frame)->addWidget(log_text);

    // Keyboard and assistive use: names without the glyphs that open the
    // texts, one tab order through the controls, and shortcuts for the
    // three actions (named in the tool tips).
    title_label->setAccessibleName(QStringLiteral("Resume Watcher & AI Parser Engine"));
    db_label->setAccessibleName(QStringLiteral("Candidate store"));
    folder_frame->setAccessibleName(QStringLiteral("Folder selection"));
    _folder_entry->setAccessibleName(QStringLiteral("Watched folder"));
    _folder_entry->setAccessibleDescription(
        QStringLiteral("The folder whose new resumes are uploaded"));
    browse_btn->setAccessibleName(QStringLiteral("Browse for the watched folder"));
    browse_btn->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    browse_btn->setToolTip(QStringLiteral("Choose the folder to watch (Ctrl+O)"));
    start_btn->setAccessibleName(QStringLiteral("Start processing"));
    start_btn->setShortcut(QKeySequence(Qt::Key_F5));
    start_btn->setToolTip(QStringLiteral("Start watching the folder (F5)"));
    stop_btn->setAccessibleName(QStringLiteral("Stop processing"));
    stop_btn->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F5));
    stop_btn->setToolTip(QStringLiteral("Stop watching (Shift+F5)"));
    status_label->setAccessibleName(QStringLiteral("Status"));
    lbl_total_db->setAccessibleName(QStringLiteral("Database candidates"));
    lbl_newly_saved->setAccessibleName(QStringLiteral("Newly stored"));
    lbl_skipped->setAccessibleName(QStringLiteral("Already stored, skipped"));
    console_frame->setAccessibleName(QStringLiteral("Live activity console"));
    log_text->setAccessibleName(QStringLiteral("Live activity console"));
    candidates_btn->setAccessibleName(QStringLiteral("Candidates"));
    for (QPushButton* button : {browse_btn, start_btn, stop_btn, candidates_btn}) {
        button->setFocusPolicy(Qt::StrongFocus);
    }
    QWidget::setTabOrder(_folder_entry, browse_btn);
    QWidget::setTabOrder(browse_btn, start_btn);
    QWidget::setTabOrder(start_btn, stop_btn);
    QWidget::setTabOrder(stop_btn, candidates_btn);
    QWidget::setTabOrder(candidates_btn, log_text);

    struct TagLook {
        QColor colour;
        bool bold;
    };
    const TagLook looks[] = {{QColor(0x4a, 0xde, 0x80), true},  {QColor(0xfb, 0xbf, 0x24), false},
                             {QColor(0xf9, 0x73, 0x16), true},  {QColor(0x38, 0xbd, 0xf8), false},
                             {QColor(0xf9, 0x73, 0x16), false}, {QColor(0xf8, 0x71, 0x71), true}};
    for (std::size_t i = 0; i < std::size(TAG_NAMES); ++i) {
        QTextCharFormat format;
        format.setForeground(looks[i].colour);
        format.setFont(mono_font(10, looks[i].bold));
        format.setProperty(TAG_PROPERTY, QString::fromLatin1(TAG_NAMES[i]));
        _tags[i] = format;
    }

    _stats = new StatsRefresher(
        [this](const save_to_db::DbStats& stats) { _apply_stats(stats.candidates); }, root);
    _pump = new LogPump(
        _mailbox,
        [this](const QString& message, const QString& levelname) { _insert(message, levelname); },
        [this] { _end_slice(); }, root);
    append_log(QStringLiteral("Application initialized. Select a folder and click '\u25B6 Start "
                              "Processing' to begin."),
               QStringLiteral("INFO"));
}

void ResumeAutomationApp::open_candidates() {
    if (!_candidates) {
        _candidates = std::make_unique<CandidatesView>(root);
    }
    _candidates->show_and_raise();
}

void ResumeAutomationApp::refresh_stats() {
    if (auto* stats = static_cast<StatsRefresher*>(_stats.data())) {
        stats->request();
    }
}

bool ResumeAutomationApp::stats_refresh_busy() const {
    const auto* stats = static_cast<const StatsRefresher*>(_stats.data());
    return stats != nullptr && stats->busy();
}

void ResumeAutomationApp::_apply_stats(long long candidates) {
    try {
        lbl_total_db->setText(QStringLiteral("Database Candidates: %1").arg(candidates));
        lbl_newly_saved->setText(QStringLiteral("Newly Stored: %1").arg(count_newly_stored));
        lbl_skipped->setText(QStringLiteral("Already Stored (Skipped): %1").arg(count_skipped));
        // Qt would squeeze the labels below their text (a count cut to fewer
        // digits) when the row needs more than the smallest width: the window
        // keeps the width the row needs instead, and lets it go again.
        const int needed = lbl_total_db->parentWidget()->minimumSizeHint().width();
        if (const int wanted = std::max(MIN_WIDTH, needed); root->minimumWidth() != wanted) {
            root->setMinimumWidth(wanted);
        }
    } catch (...) {
        // Informational only: the labels keep what they showed.
    }
}

QString ResumeAutomationApp::selected_folder() const {
    return _folder_entry->text();
}

void ResumeAutomationApp::set_selected_folder(const QString& folder) {
    _folder_entry->setText(folder);
}

QString ResumeAutomationApp::status_var() const {
    return status_label->text();
}

QColor ResumeAutomationApp::status_colour() const {
    return _status_colour;
}

void ResumeAutomationApp::_set_status(const QString& text, const QColor& colour) {
    // A later change wins over a marker of the slice that is still open.
    _slice_status.reset();
    status_label->setText(text);
    // A new style sheet re-polishes the label, which costs far more than the
    // text: only when the colour changes.
    if (colour != _status_colour || status_label->styleSheet().isEmpty()) {
        status_label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(colour.name()));
    }
    _status_colour = colour;
}

void use_window_palette(QMessageBox& box) {
    // The window's own dark colours, not the desktop theme's light ones, so
    // the box does not flash white over the dark window.
    QPalette palette = box.palette();
    palette.setColor(QPalette::Window, WINDOW_BACKGROUND);
    palette.setColor(QPalette::WindowText, QColor(0xe2, 0xe8, 0xf0));
    palette.setColor(QPalette::Button, QColor(0x33, 0x41, 0x55));
    palette.setColor(QPalette::ButtonText, QColor(0xff, 0xff, 0xff));
    palette.setColor(QPalette::Base, QColor(0x02, 0x06, 0x17));
    palette.setColor(QPalette::Text, QColor(0xe2, 0xe8, 0xf0));
    box.setPalette(palette);
    box.setStyleSheet(
        QStringLiteral("QMessageBox { background-color: #0f172a; } QLabel { color: #e2e8f0; } "
                       "QPushButton { background-color: #334155; color: #ffffff; border: none; "
                       "padding: 6px 16px; } QPushButton:focus { outline: 1px solid #38bdf8; }"));
}

void show_error_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    use_window_palette(box);
    box.exec();
}

bool show_question_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    use_window_palette(box);
    return box.exec() == QMessageBox::Yes;
}

namespace {

// The lines written before the window exists, and from the window's build on
// the window's mailbox, which takes every later line.
struct EarlyLines {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> lines;
    std::shared_ptr<ResumeAutomationApp::Mailbox> mailbox;
    bool held = false;
};

EarlyLines& _early_lines() {
    static auto& early = *new EarlyLines;
    return early;
}

}  // namespace

void hold_early_lines() {
    EarlyLines& early = _early_lines();
    {
        const std::lock_guard<std::mutex> guard(early.lock);
        early.held = true;
    }
    watcher::register_gui_callback([](const std::string& text, const std::string& levelname) {
        EarlyLines& lines = _early_lines();
        const std::lock_guard<std::mutex> guard(lines.lock);
        if (lines.mailbox) {
            LogPump::post(lines.mailbox, QString::fromStdString(text),
                          QString::fromStdString(levelname));
        } else {
            lines.lines.emplace_back(text, levelname);
        }
    });
}

bool adopt_early_lines(const std::shared_ptr<ResumeAutomationApp::Mailbox>& mailbox) {
    EarlyLines& early = _early_lines();
    const std::lock_guard<std::mutex> guard(early.lock);
    if (!early.held) {
        return false;
    }
    for (const auto& [text, levelname] : early.lines) {
        LogPump::post(mailbox, QString::fromStdString(text), QString::fromStdString(levelname));
    }
    early.lines.clear();
    early.mailbox = mailbox;
    return true;
}

int main() {
    return main({});
}

int main(const std::function<void(ResumeAutomationApp&)>& ready) {
    return main({}, ready);
}

int main(const std::function<int()>& set_up,
         const std::function<void(ResumeAutomationApp&)>& ready) {
    return main(set_up, ready, {});
}

int main(const std::function<int()>& set_up, const std::function<void(ResumeAutomationApp&)>& ready,
         const std::function<void()>& first_frame) {
    static int argc = 1;
    static char name[] = "resume-automation";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    if (set_up) {
        if (const int status = set_up(); status != 0) {
            return status;
        }
    }
    use_console_style();
    QWidget window;
    ResumeAutomationApp app(&window);
    window.show();
    new FirstFrame(&window, [&window, first_frame] {
        // As the headless watcher does: a service URL that uploads would
        // refuse is reported at start, here also in the console.
        if (const std::string problem = watcher::api_url_problem(); !problem.empty()) {
            watcher::log_error(problem);
        }
        listen_for_other_starts(&window);
        if (first_frame) {
            first_frame();
        }
    });
    if (ready) {
        ready(app);
    }
    return QApplication::exec();
}

}  // namespace gui_app

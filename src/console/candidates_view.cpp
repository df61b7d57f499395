// The Candidates window: its controls, the debounced search, the detail pane
// and the three actions.
#include "candidates_view.h"

#include <exception>
#include <optional>
#include <utility>

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QCompleter>
#include <QDate>
#include <QDateEdit>
#include <QDesktopServices>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStringListModel>
#include <QTableView>
#include <QTextBrowser>

#include "candidate_detail.h"
#include "console_internal.h"
#include "gui_app.h"

namespace gui_app {

namespace {

const QColor WINDOW_BACKGROUND(0x0f, 0x17, 0x2a);
const QColor TEXT_COLOUR(0xf8, 0xfa, 0xfc);
const QColor MUTED_COLOUR(0x94, 0xa3, 0xb8);
const QColor PROBLEM_COLOUR(0xf8, 0x71, 0x71);

// A restart of the single-shot timer counts from zero, so letters typed 100 ms apart ask the store
// once, 150 ms after the last one. The refresh interval is how far the list of a visible window
// may lag behind the store before it asks again.
constexpr auto DEFAULT_DEBOUNCE = std::chrono::milliseconds(150);
constexpr auto DEFAULT_REFRESH = std::chrono::seconds(3);

// Turns a caught exception into text for the message line by throwing it again and looking at its
// type, which covers SourceError through std::exception. The pointer must not be null, since
// rethrowing a null one is undefined; the callers take it from std::current_exception() inside a
// catch block, where it is set.
QString failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

// Completes the last of the comma-separated skills being typed, and puts the
// chosen name in its place.
class SkillCompleter final : public QCompleter {
public:
    // The line edit is the parent and so owns the completer. The model's names are matched from
    // their start and in either case, so "py" offers "Python".
    SkillCompleter(QAbstractItemModel* model, QLineEdit* edit) : QCompleter(model, edit) {
        setCaseSensitivity(Qt::CaseInsensitive);
        setFilterMode(Qt::MatchStartsWith);
        setCompletionMode(QCompleter::PopupCompletion);
    }

    // Gives the completer the one piece it should match: the text after the last comma. For
    // "Python, SQ" the comma is at 6, and mid(7) trimmed is "SQ". Without a comma lastIndexOf
    // returns -1, so mid(0) takes the whole text.
    QStringList splitPath(const QString& path) const override {
        const qsizetype comma = path.lastIndexOf(QLatin1Char(','));
        return {path.mid(comma + 1).trimmed()};
    }

    // The returned text replaces the whole content of the edit, so the skills typed before the
    // last comma have to be put back in front. "Python, SQ" with "SQL" chosen keeps "Python," and
    // becomes "Python, SQL". The cast relies on this completer being set on a QLineEdit and on no
    // other kind of widget.
    QString pathFromIndex(const QModelIndex& index) const override {
        const QString chosen = QCompleter::pathFromIndex(index);
        const auto* edit = static_cast<const QLineEdit*>(widget());
        const QString typed = edit != nullptr ? edit->text() : QString();
        const qsizetype comma = typed.lastIndexOf(QLatin1Char(','));
        if (comma < 0) {
            return chosen;
        }
        return typed.left(comma + 1) + QLatin1Char(' ') + chosen;
    }
};

// Builds the buttons of the action row, which differ in text and background only. The caller
// connects the click and decides when the button is enabled.
QPushButton* action_button(const QString& text, QWidget* parent, const QColor& background) {
    auto* button = new QPushButton(text, parent);
    button->setFont(ui_font(10, true));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("innerPadding", QStringLiteral("6px 14px"));
    set_button_look(button, {background, QColor(0xff, 0xff, 0xff), QColor(0x64, 0x74, 0x8b),
                             background.darker(120), QColor(0xff, 0xff, 0xff)});
    return button;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("QLabel { color: #94a3b8; %1 }").arg(font_rule(9, true)));
    return label;
}

// Gives the table and the detail pane the same dark colours. It starts from the widget's own
// palette, so the roles not named here keep their values.
void set_dark(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, QColor(0x02, 0x06, 0x17));
    palette.setColor(QPalette::AlternateBase, QColor(0x0b, 0x12, 0x25));
    palette.setColor(QPalette::Text, QColor(0xf1, 0xf5, 0xf9));
    palette.setColor(QPalette::Highlight, QColor(0x33, 0x41, 0x55));
    palette.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    palette.setColor(QPalette::Link, QColor(0x38, 0xbd, 0xf8));
    widget->setPalette(palette);
}

// Splits the skills filter at its commas and drops blank parts, so "Python, , SQL," gives Python
// and SQL, and an empty text gives an empty list. A comma just typed therefore leaves the search
// equal to the one before, and _search_now() does not ask the store again. Case and duplicates are
// kept as typed.
QStringList skills_of(const QString& text) {
    QStringList skills;
    for (const QString& part : text.split(QLatin1Char(','))) {
        if (!part.trimmed().isEmpty()) {
            skills << part.trimmed();
        }
    }
    return skills;
}

}  // namespace

// Sets up the view in an order that matters: the workers come before _build_ui(), which hands one
// to the model, and the first search comes last, when the controls it reads and the callbacks it
// may call exist. The list has a worker of its own, so a long export or delete on the other one
// does not hold up searching. Data then flows one way: controls to debounce to model to table, and
// from the selected row to the detail pane.
CandidatesView::CandidatesView(QWidget* owner) {
    // With an owner the window is its child and goes with it, yet Qt::Window makes it a top-level
    // window rather than a part of the owner's surface.
    window = new QWidget(owner, Qt::Window);
    // Closing the main window ends the program, this one open or not.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->setWindowTitle(QStringLiteral("Candidates"));
    window->resize(1180, 720);
    window->setMinimumSize(820, 480);
    if (owner != nullptr) {
        window->setWindowIcon(owner->windowIcon());
    }
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, WINDOW_BACKGROUND);
    palette.setColor(QPalette::WindowText, TEXT_COLOUR);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    window->setStyleSheet(window_style_sheet());

    // The desktop and the dialogs are reached through these three function members, and the
    // methods below call them instead of Qt directly. An empty name from choose_export_file means
    // that the user cancelled.
    open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    choose_export_file = [](QWidget* parent, const QString& title, const QString& suggested) {
        return QFileDialog::getSaveFileName(parent, title, suggested,
                                            QStringLiteral("CSV files (*.csv)"));
    };
    confirm = [](QWidget* parent, const QString& title, const QString& question) {
        QMessageBox box(QMessageBox::Question, title, question,
                        QMessageBox::Yes | QMessageBox::Cancel, parent);
        box.setTextFormat(Qt::PlainText);
        // Enter pressed without reading the question picks Cancel, and closing the box counts as
        // Cancel too, so a delete needs a deliberate Yes.
        box.setDefaultButton(QMessageBox::Cancel);
        return box.exec() == QMessageBox::Yes;
    };

    _list_worker = new QueryWorker("CandidateList", window);
    _action_worker = new QueryWorker("CandidateWork", window);
    _build_ui();

    _debounce = new QTimer(window);
    _debounce->setSingleShot(true);
    _debounce->setInterval(DEFAULT_DEBOUNCE);
    QObject::connect(_debounce, &QTimer::timeout, window, [this] { _search_now(); });
    // This timer repeats and keeps running while the window is hidden; the visibility test turns
    // those ticks into nothing, so a closed view costs the store no queries.
    _refresh = new QTimer(window);
    _refresh->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_REFRESH));
    QObject::connect(_refresh, &QTimer::timeout, window, [this] {
        if (window->isVisible()) {
            refresh();
        }
    });
    _refresh->start();

    model->set_search(search_from_controls());
    _ask_skills();
}

CandidatesView::~CandidatesView() {
    // The workers are children of the window; a query still running is not
    // waited for.
    delete window.data();
}

// Creates and connects the widgets. The signals are connected at the end, once the start values
// are set, because the handlers use _debounce, which the constructor creates only after this
// method returns.
void CandidatesView::_build_ui() {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(20, 15, 20, 15);
    layout->setSpacing(10);

    // Header: the title, the count of matches on the right.
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("\U0001F465 Candidates"), window);
    title->setTextFormat(Qt::PlainText);
    title->setProperty("styleName", QStringLiteral("Header.TLabel"));
    header->addWidget(title, 0, Qt::AlignVCenter);
    header->addStretch(1);
    count_label = new QLabel(window);
    count_label->setTextFormat(Qt::PlainText);
    count_label->setStyleSheet(
        QStringLiteral("QLabel { color: #38bdf8; %1 }").arg(font_rule(11, true)));
    header->addWidget(count_label, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    search_edit = new QLineEdit(window);
    search_edit->setFont(ui_font(11, false));
    search_edit->setPlaceholderText(
        QStringLiteral("Search names, skills, titles, employers, schools, places..."));
    search_edit->setClearButtonEnabled(true);
    search_edit->setAccessibleName(QStringLiteral("Search candidates"));
    layout->addWidget(search_edit);

    // Filters.
    auto* filters = new QHBoxLayout;
    filters->setSpacing(8);
    filters->addWidget(caption(QStringLiteral("Skills"), window));
    skills_edit = new QLineEdit(window);
    skills_edit->setFont(ui_font(10, false));
    skills_edit->setPlaceholderText(QStringLiteral("all of, e.g. Python, SQL"));
    skills_edit->setAccessibleName(QStringLiteral("Skills filter"));
    skill_list = new QStringListModel(window);
    skills_edit->setCompleter(new SkillCompleter(skill_list, skills_edit));
    filters->addWidget(skills_edit, 3);
    filters->addSpacing(6);
    filters->addWidget(caption(QStringLiteral("Location"), window));
    location_edit = new QLineEdit(window);
    location_edit->setFont(ui_font(10, false));
    location_edit->setPlaceholderText(QStringLiteral("e.g. Berlin"));
    location_edit->setAccessibleName(QStringLiteral("Location filter"));
    filters->addWidget(location_edit, 2);
    filters->addSpacing(6);
    filters->addWidget(caption(QStringLiteral("Min. years"), window));
    min_years = new QDoubleSpinBox(window);
    min_years->setFont(ui_font(10, false));
    min_years->setRange(0, 60);
    min_years->setDecimals(1);
    min_years->setSingleStep(1);
    // The special text is shown at the minimum of the range, so 0 reads "any";
    // search_from_controls() turns the same 0 into no limit. A different minimum would break that
    // pairing.
    min_years->setSpecialValueText(QStringLiteral("any"));
    min_years->setAccessibleName(QStringLiteral("Minimum years of experience"));
    filters->addWidget(min_years);
    filters->addSpacing(6);
    since_check = new QCheckBox(QStringLiteral("Added since"), window);
    since_check->setFont(ui_font(10, true));
    since_check->setStyleSheet(QStringLiteral("QCheckBox { color: #94a3b8; }"));
    filters->addWidget(since_check);
    since_date = new QDateEdit(QDate::currentDate().addMonths(-1), window);
    since_date->setFont(ui_font(10, false));
    since_date->setCalendarPopup(true);
    since_date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    // The date starts one month back but counts for nothing until the box is ticked, which also
    // enables the field.
    since_date->setEnabled(false);
    since_date->setAccessibleName(QStringLiteral("Added on or after"));
    filters->addWidget(since_date);
    layout->addLayout(filters);

    // The list and the detail pane side by side.
    auto* splitter = new QSplitter(Qt::Horizontal, window);
    splitter->setChildrenCollapsible(false);
    model = new CandidatesModel(_list_worker, window);
    table = new QTableView(splitter);
    table->setModel(model);
    set_dark(table);
    table->setFont(ui_font(10, false));
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->setShowGrid(false);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The row height comes from the table's font metrics, so the font has to be set before this
    // line. Rows are of fixed height, which spares the view from measuring each one as pages
    // arrive.
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 8);
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setSectionsClickable(true);
    table->horizontalHeader()->setStyleSheet(QStringLiteral(
        "QHeaderView::section { background-color: #1e293b; color: #f8fafc; padding: 4px 6px; "
        "border: none; border-right: 1px solid #0f172a; font-weight: bold; }"));
    // The widths follow the order of CandidateColumn. The array is sized by COLUMN_COUNT, so a
    // column added to the enum without a width here would get 0 and be invisible. The last width
    // is only a start value, as the last section stretches to fill the table.
    const int widths[COLUMN_COUNT] = {170, 220, 140, 60, 220, 200, 130, 140};
    for (int column = 0; column < COLUMN_COUNT; ++column) {
        table->setColumnWidth(column, widths[column]);
    }
    // Newest first until the user sorts; the store sorts.
    table->horizontalHeader()->setSortIndicator(COLUMN_ADDED, Qt::DescendingOrder);
    table->horizontalHeader()->setSortIndicatorShown(true);
    // Switching sorting on makes the view sort at once by the header's current indicator, so the
    // indicator has to be set first. The other way round, the model would be asked for whatever
    // order the header starts with.
    table->setSortingEnabled(true);
    table->setAccessibleName(QStringLiteral("Candidates"));
    splitter->addWidget(table);

    detail = new QTextBrowser(splitter);
    set_dark(detail);
    detail->setFont(ui_font(10, false));
    // With link opening off the browser does not navigate by itself but still emits anchorClicked,
    // which leaves the decision about each link to _link_clicked().
    detail->setOpenLinks(false);
    detail->setOpenExternalLinks(false);
    detail->setAccessibleName(QStringLiteral("Candidate details"));
    splitter->addWidget(detail);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    // The two sizes add up to 1140, the start width of 1180 less the margins of 20 on either side.
    // Later resizing shares the space by the stretch factors, 3 to 2.
    splitter->setSizes({700, 440});
    layout->addWidget(splitter, 1);

    // The message line and the actions.
    auto* actions = new QHBoxLayout;
    message_label = new QLabel(window);
    message_label->setTextFormat(Qt::PlainText);
    message_label->setWordWrap(true);
    // An explicit minimum width overrides the label's own size hint, so a message with a long
    // unbroken path cannot force the window to grow wider.
    message_label->setMinimumWidth(1);
    actions->addWidget(message_label, 1);
    open_btn =
        action_button(QStringLiteral("\U0001F4C4 Open resume"), window, QColor(0x3b, 0x82, 0xf6));
    export_btn = action_button(QStringLiteral("\U0001F4E4 Export CSV\u2026"), window,
                               QColor(0x10, 0xb9, 0x81));
    delete_btn =
        action_button(QStringLiteral("\U0001F5D1 Delete\u2026"), window, QColor(0xdc, 0x26, 0x26));
    actions->addWidget(open_btn);
    actions->addWidget(export_btn);
    actions->addWidget(delete_btn);
    layout->addLayout(actions);
    _clear_detail();

    // Every change of the search waits for the debounce.
    const auto later = [this] { _debounce->start(); };
    QObject::connect(search_edit, &QLineEdit::textChanged, window, later);
    QObject::connect(skills_edit, &QLineEdit::textChanged, window, later);
    QObject::connect(location_edit, &QLineEdit::textChanged, window, later);
    QObject::connect(min_years, &QDoubleSpinBox::valueChanged, window, later);
    QObject::connect(since_date, &QDateEdit::dateChanged, window, later);
    QObject::connect(since_check, &QCheckBox::toggled, window, [this, later](bool on) {
        since_date->setEnabled(on);
        later();
    });

    model->on_total_changed = [this] { _show_count(); };
    model->on_failure = [this](const QString& text) { _show_failure(text); };
    // Clears the line only when a store failure has been reported. Otherwise each successful
    // refresh would wipe the result of an export or a delete within seconds.
    model->on_success = [this] {
        if (_store_failed) {
            _store_failed = false;
            _show_message({}, false);
        }
    };
    // While every row is replaced, a non-zero _kept_id tells _selection_changed() that a vanished
    // selection is no choice of the user's, so the detail pane is left alone until after_reset has
    // looked for the candidate.
    model->before_reset = [this] {
        _kept_id = _detail_id;
        _kept_scroll = table->verticalScrollBar()->value();
    };
    // Selects the kept candidate again at its new row. As its id still equals _detail_id,
    // _selection_changed() returns early and the detail is not read again. The scroll position is
    // set after the selection, because making a row current can scroll the table to it. A
    // candidate not among the loaded rows has its pane cleared. _kept_id goes back to 0 last,
    // since the selection handler reads it.
    model->after_reset = [this] {
        const int row = _kept_id != 0 ? model->row_of(_kept_id) : -1;
        if (row >= 0) {
            table->selectionModel()->setCurrentIndex(
                model->index(row, 0),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            table->verticalScrollBar()->setValue(_kept_scroll);
        } else if (_kept_id != 0) {
            _clear_detail();
        }
        _kept_id = 0;
    };
    // Setting a model gives the table a new selection model, so this connection has to follow
    // setModel(); one made earlier would listen to an object the table no longer uses.
    QObject::connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, window,
                     [this] { _selection_changed(); });

    QObject::connect(open_btn, &QPushButton::clicked, window, [this] { _open_resume(); });
    QObject::connect(export_btn, &QPushButton::clicked, window, [this] { _export(); });
    QObject::connect(delete_btn, &QPushButton::clicked, window, [this] { _delete(); });
    QObject::connect(detail, &QTextBrowser::anchorClicked, window,
                     [this](const QUrl& url) { _link_clicked(url); });

    auto* find = new QShortcut(QKeySequence(QStringLiteral("Ctrl+K")), window);
    QObject::connect(find, &QShortcut::activated, window, [this] {
        search_edit->setFocus(Qt::ShortcutFocusReason);
        search_edit->selectAll();
    });
    auto* find_too = new QShortcut(QKeySequence::Find, window);
    QObject::connect(find_too, &QShortcut::activated, window, [this] {
        search_edit->setFocus(Qt::ShortcutFocusReason);
        search_edit->selectAll();
    });
}

// Brings the window to the front whether it is hidden, minimized or merely covered. When it comes
// back from hidden, refresh() has to follow show(), because it returns at once for a window that
// is not visible.
void CandidatesView::show_and_raise() {
    // The first showing reads what the constructor asked for.
    const bool was_shown = window->isVisible() || !_shown_before;
    _shown_before = true;
    window->show();
    if (window->isMinimized()) {
        window->showNormal();
    }
    window->raise();
    window->activateWindow();
    if (!was_shown) {
        refresh();
    }
    search_edit->setFocus(Qt::OtherFocusReason);
}

// Follows the store in three separate requests: the list, the candidate on show and the skill
// names. The detail is read again even when the list has not changed, since its page holds far
// more than a row does.
void CandidatesView::refresh() {
    // A hidden view reads the store again when it is shown.
    if (!window->isVisible()) {
        return;
    }
    model->refresh();
    if (_detail_id != 0) {
        _ask_detail(_detail_id);
    }
    _ask_skills();
}

// True while anything asked for is still to come. The debounce counts as well: after a keystroke
// the models and workers may be idle although a search is about to start.
bool CandidatesView::busy() const {
    return model->loading() || _list_worker->busy() || _action_worker->busy() ||
           _debounce->isActive();
}

// Starts from the model's current search, so the sort column and direction, which the table header
// sets and no control here holds, survive a change of the filters. Trimming makes "sql " equal to
// "sql", which _search_now() relies on to skip needless searches.
CandidateSearch CandidatesView::search_from_controls() const {
    CandidateSearch search = model->search();
    search.words = search_edit->text().trimmed();
    search.skills = skills_of(skills_edit->text());
    search.location = location_edit->text().trimmed();
    search.min_years =
        min_years->value() > 0 ? std::optional<double>(min_years->value()) : std::nullopt;
    search.since =
        since_check->isChecked() ? std::optional<QDate>(since_date->date()) : std::nullopt;
    return search;
}

void CandidatesView::set_debounce(std::chrono::milliseconds delay) {
    _debounce->setInterval(delay);
}

// The timer has been running since the constructor, so the new interval takes effect now, counted
// from this call.
void CandidatesView::set_refresh_interval(std::chrono::milliseconds interval) {
    _refresh->setInterval(interval);
}

// Runs when the debounce ends. Text typed and taken back within that time, or an added space,
// gives an equal search and leaves the rows, the selection and the scroll position as they are.
void CandidatesView::_search_now() {
    const CandidateSearch search = search_from_controls();
    if (search == model->search()) {
        return;
    }
    model->set_search(search);
}

// No total means that the count is still on its way, not that nothing matches; zero matches are a
// total of 0 and read "0 candidates match".
void CandidatesView::_show_count() {
    const std::optional<long long> total = model->total();
    if (!total) {
        count_label->setText(QStringLiteral("Counting\u2026"));
    } else if (*total == 1) {
        count_label->setText(QStringLiteral("1 candidate matches"));
    } else {
        count_label->setText(QStringLiteral("%1 candidates match").arg(*total));
    }
}

// Raises _store_failed, so that the next successful query takes the message away again. A full
// stop is added only where the text has none, to keep the following sentence apart from it.
void CandidatesView::_show_failure(const QString& text) {
    _store_failed = true;
    _show_message(QStringLiteral("\u26A0 The store could not be searched: %1 The view tries "
                                 "again every few seconds.")
                      .arg(text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.')),
                  true);
    // Without a total the label would go on saying that it counts. A total from an earlier answer
    // stays in place.
    if (!model->total()) {
        count_label->setText(QStringLiteral("No answer from the store"));
    }
}

void CandidatesView::_show_message(const QString& text, bool problem) {
    message_label->setText(text);
    message_label->setStyleSheet(
        QStringLiteral("QLabel { color: %1; %2 }")
            .arg((problem ? PROBLEM_COLOUR : MUTED_COLOUR).name(), font_rule(10, problem)));
}

// Follows the table's current row. A new candidate's id, name and phone are taken from the row at
// once, so deleting and copying the number need not wait for the detail. The resume is known only
// from the detail, so it is emptied and its button disabled; until the answer arrives, the button
// could otherwise open the previous candidate's file.
void CandidatesView::_selection_changed() {
    const QModelIndex current = table->selectionModel()->currentIndex();
    const CandidateListRow* row = current.isValid() ? model->row_at(current.row()) : nullptr;
    if (row == nullptr) {
        if (_kept_id == 0) {
            _clear_detail();
        }
        return;
    }
    if (row->id == _detail_id) {
        return;
    }
    _detail_id = row->id;
    _detail_name = row->name;
    _detail_phone = row->phone;
    _resume = {};
    open_btn->setEnabled(false);
    open_btn->setToolTip({});
    delete_btn->setEnabled(!_action_running);
    _ask_detail(row->id);
}

// Returns to the state without a candidate, which _detail_id 0 stands for. Answers still on their
// way compare their id with it and are dropped. The export button is left alone, as an export
// covers the whole search and needs no selection.
void CandidatesView::_clear_detail() {
    _detail_id = 0;
    _detail_name.clear();
    _detail_phone.clear();
    _resume = {};
    detail->setHtml(
        QStringLiteral("<p style=\"color:#94a3b8;\">Select a candidate to see their "
                       "details.</p>"));
    // The pane no longer shows a candidate's page: choosing the same
    // candidate again must draw theirs anew.
    detail->setProperty("candidateHtml", QVariant());
    detail->setProperty("candidateId", QVariant());
    open_btn->setEnabled(false);
    open_btn->setToolTip(QStringLiteral("Select a candidate first"));
    delete_btn->setEnabled(false);
}

// Reads one candidate in two steps. The outer function runs on the worker, where it queries the
// store and builds the page without touching a widget; the function it returns changes the widgets
// on the GUI thread. That one tests alive before any member, because the view may have gone
// meanwhile, and then the id: if the user went from candidate 7 to 9, the answer for 7 finds
// _detail_id at 9 and does nothing.
void CandidatesView::_ask_detail(long long id) {
    QPointer<QWidget> alive(window);
    _action_worker->submit(DETAIL_SLOT, [this, alive, id]() -> QueryWorker::Apply {
        try {
            const std::optional<CandidateDetail> found = candidate_detail(id);
            if (!found) {
                // _detail_id is kept, so each refresh goes on asking for this candidate. The
                // stored page is forgotten, so that a later answer with the same page is drawn
                // instead of being taken for the one on show.
                return [this, alive, id] {
                    if (alive && _detail_id == id) {
                        detail->setHtml(QStringLiteral(
                            "<p style=\"color:#94a3b8;\">This candidate is no longer stored.</p>"));
                        detail->setProperty("candidateHtml", QVariant());
                        detail->setProperty("candidateId", QVariant());
                        open_btn->setEnabled(false);
                        delete_btn->setEnabled(false);
                    }
                };
            }
            QString html = candidate_detail_html(*found);
            ResumeOpening opening = resume_opening(*found);
            QString phone = found->phone;
            QString name = found->name;
            return [this, alive, id, html = std::move(html), opening = std::move(opening),
                    phone = std::move(phone), name = std::move(name)] {
                if (!alive || _detail_id != id) {
                    return;
                }
                // The position is read before setHtml(), which starts the new page at the top. A
                // page equal to the last one is not set again, since that would drop the user's
                // text selection every few seconds. If candidate 7 is scrolled to 240 and its
                // summary changes, the new page goes back to 240; switching to candidate 9 gives
                // 0.
                const int scroll = detail->verticalScrollBar()->value();
                const bool same_page = detail->property("candidateHtml").toString() == html;
                // The same candidate read again keeps the place the user
                // scrolled to; another one's page opens at its top.
                const bool same_candidate = detail->property("candidateId").toLongLong() == id;
                if (!same_page) {
                    detail->setHtml(html);
                    detail->setProperty("candidateHtml", html);
                    detail->verticalScrollBar()->setValue(same_candidate ? scroll : 0);
                }
                detail->setProperty("candidateId", id);
                _detail_phone = phone;
                _detail_name = name;
                _resume = opening;
                open_btn->setEnabled(opening.enabled);
                open_btn->setToolTip(plain_tooltip(opening.tooltip));
                // An export or delete may have started since the detail was asked for, and its own
                // end enables the button again.
                delete_btn->setEnabled(!_action_running);
            };
        } catch (...) {
            // The text is made here because std::current_exception() refers to this failure only
            // inside the catch block. The page already on show and its buttons stay as they were.
            const QString text = failure_text(std::current_exception());
            return [this, alive, id, text] {
                if (alive && _detail_id == id) {
                    _show_message(QStringLiteral("\u26A0 The candidate's details could not be "
                                                 "read: %1")
                                      .arg(text),
                                  true);
                }
            };
        }
    });
}

void CandidatesView::_ask_skills() {
    QPointer<QWidget> alive(window);
    _action_worker->submit(SKILLS_SLOT, [this, alive]() -> QueryWorker::Apply {
        try {
            QStringList names = stored_skill_names();
            return [this, alive, names = std::move(names)] {
                // Setting the list resets the completion model, even under an open popup, so an
                // unchanged answer from the regular refresh is left out.
                if (alive && skill_list->stringList() != names) {
                    skill_list->setStringList(names);
                }
            };
        } catch (...) {
            // The completion keeps the names it has; the list shows the
            // store's failure.
            return {};
        }
    });
}

// Opens the file named by the last detail answer. When the file is missing or unreadable, the
// button is disabled until another detail answer replaces _resume.
void CandidatesView::_open_resume() {
    if (!_resume.enabled || _resume.path.isEmpty()) {
        return;
    }
    // The file may have gone since the detail was read (moved or deleted by
    // another program); the desktop would be handed a name with nothing
    // behind it and say nothing here.
    const QFileInfo file(_resume.path);
    if (!file.isFile() || !file.isReadable()) {
        _resume.enabled = false;
        _resume.tooltip = QStringLiteral("The resume file is no longer at %1").arg(_resume.path);
        open_btn->setEnabled(false);
        open_btn->setToolTip(plain_tooltip(_resume.tooltip));
        _show_message(
            QStringLiteral("\u26A0 The resume file is no longer at %1.").arg(_resume.path), true);
        return;
    }
    // fromLocalFile() treats the text as a path, so a "#" or "%" in a file name stays part of the
    // name instead of being read as URL syntax.
    if (!open_url(QUrl::fromLocalFile(_resume.path))) {
        _show_message(QStringLiteral("\u26A0 %1 could not be opened: the desktop has no program "
                                     "for it.")
                          .arg(_resume.path),
                      true);
    }
}

// Handles the clicks of the detail page. The copy link is no address but a marker compared as a
// whole; the number comes from _detail_phone. Of the rest only mailto, http and https reach the
// desktop; a link with another scheme, such as file, is ignored without a message.
void CandidatesView::_link_clicked(const QUrl& url) {
    if (url.toString() == QLatin1String(COPY_PHONE_LINK)) {
        QApplication::clipboard()->setText(_detail_phone);
        _show_message(QStringLiteral("Copied the phone number %1.").arg(_detail_phone), false);
        return;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("mailto") || scheme == QStringLiteral("http") ||
        scheme == QStringLiteral("https")) {
        if (!open_url(url)) {
            _show_message(QStringLiteral("\u26A0 %1 could not be opened: the desktop has no "
                                         "program for it.")
                              .arg(url.toDisplayString()),
                          true);
        }
    }
}

// Writes every match, not just the rows loaded so far. _action_running is shared with _delete(),
// so one of the two runs at a time.
void CandidatesView::_export() {
    if (_action_running) {
        return;
    }
    const QString suggested = QDir::home().filePath(
        QStringLiteral("candidates-%1.csv").arg(QDate::currentDate().toString(Qt::ISODate)));
    const QString file =
        choose_export_file(window, QStringLiteral("Export the matching candidates"), suggested);
    if (file.isEmpty()) {
        return;
    }
    _action_running = true;
    export_btn->setEnabled(false);
    delete_btn->setEnabled(false);
    _show_message(QStringLiteral("Exporting to %1\u2026").arg(file), false);
    // The search is the model's, the one behind the list on show, so text still waiting for the
    // debounce is not part of the export.
    const CandidateSearch search = model->search();
    QPointer<QWidget> alive(window);
    _action_worker->submit(ACTION_SLOT, [this, alive, search, file]() -> QueryWorker::Apply {
        QString text;
        bool problem = false;
        try {
            const long long written = export_candidates(search, file);
            // The number is filled in before the path, so a "%1" in a file name is not taken for a
            // placeholder.
            text = written == 1
                       ? QStringLiteral("Exported 1 candidate to %1.").arg(file)
                       : QStringLiteral("Exported %1 candidates to %2.").arg(written).arg(file);
        } catch (...) {
            text = QStringLiteral("\u26A0 The export failed: %1")
                       .arg(failure_text(std::current_exception()));
            problem = true;
        }
        // Runs after success and failure alike, or the flag would stay up and block both actions
        // for good. The selection may have changed during the export, so the delete button follows
        // the present _detail_id.
        return [this, alive, text, problem] {
            if (!alive) {
                return;
            }
            _action_running = false;
            export_btn->setEnabled(true);
            delete_btn->setEnabled(_detail_id != 0);
            _show_message(text, problem);
        };
    });
}

void CandidatesView::_delete() {
    if (_action_running || _detail_id == 0) {
        return;
    }
    // The id and the name are copied before the question is asked. The dialog runs an event loop
    // in which a refresh or a detail answer can change the members; the candidate named in the
    // question is the one deleted.
    const long long id = _detail_id;
    const QString name = _detail_name.isEmpty() ? QStringLiteral("this candidate") : _detail_name;
    if (!confirm(window, QStringLiteral("Delete candidate"),
                 QStringLiteral("Delete %1 and everything stored with them: resumes, experiences, "
                                "educations, projects, certifications, skill links and the resume "
                                "files kept on this machine? This cannot be undone.")
                     .arg(name))) {
        return;
    }
    _action_running = true;
    export_btn->setEnabled(false);
    delete_btn->setEnabled(false);
    _show_message(QStringLiteral("Deleting %1\u2026").arg(name), false);
    QPointer<QWidget> alive(window);
    _action_worker->submit(ACTION_SLOT, [this, alive, id, name]() -> QueryWorker::Apply {
        QString text;
        bool problem = false;
        try {
            text = delete_candidate(id) ? QStringLiteral("Deleted %1.").arg(name)
                                        : QStringLiteral("%1 was no longer stored.").arg(name);
        } catch (...) {
            // Both values go in with one arg() call, which replaces the placeholders together; a
            // "%2" inside the name is left as it is.
            text = QStringLiteral("\u26A0 %1 could not be deleted: %2")
                       .arg(name, failure_text(std::current_exception()));
            problem = true;
        }
        return [this, alive, id, text, problem] {
            if (!alive) {
                return;
            }
            _action_running = false;
            export_btn->setEnabled(true);
            // Clears the pane only if it still shows the deleted candidate; one chosen during the
            // delete stays. A candidate that was already gone counts as no problem and is cleared
            // as well. This precedes the refresh, so that _detail_id is 0 when the rows are
            // replaced and before_reset keeps no id to look for.
            if (!problem && _detail_id == id) {
                table->selectionModel()->clearSelection();
                table->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::Clear);
                _clear_detail();
            } else {
                delete_btn->setEnabled(_detail_id != 0);
            }
            _show_message(text, problem);
            // Asked after a failure too, so the list shows what the store now holds without
            // waiting for the next tick.
            model->refresh();
            _ask_skills();
        };
    });
}

}  // namespace gui_app

// The Candidates view: a top-level window of its own, not modal, beside the
// main window, that lists the stored candidates and finds them as the user
// types, with filters by skills, location, years and date added, a detail
// pane of the selected candidate and the actions Open resume, Export CSV and
// Delete.
//
// The view lives on the GUI thread and never asks the store there: the list
// and its count run on one query worker (CandidatesModel), the detail, the
// skill names, the export and the delete on another, so that an export or a
// slow detail never holds up the list. Results come back as finished values
// and are applied only when they still answer the current question (the
// search typed, the candidate selected).
//
// The view follows the store: refresh() reads it again (the main window calls
// it after each "Successfully processed" line), and so does a timer every few
// seconds while the window is shown. A store that fails or is locked shows its
// reason in the view's message line; the view stays usable and tries again.
#pragma once

#include <chrono>
#include <functional>

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "candidate_detail.h"
#include "candidates_model.h"
#include "candidates_source.h"
#include "query_worker.h"

class QCheckBox;
class QDateEdit;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStringListModel;
class QTableView;
class QTextBrowser;
class QWidget;

namespace gui_app {

class CandidatesView {
public:
    // The window is a top-level window owned by `owner` (the main window),
    // so that it goes when the program's window goes.
    explicit CandidatesView(QWidget* owner);
    ~CandidatesView();
    CandidatesView(const CandidatesView&) = delete;
    CandidatesView& operator=(const CandidatesView&) = delete;

    // Shows the window, or raises it when it is shown already.
    void show_and_raise();
    // Reads the store again: the list, the count, the selected candidate's
    // detail and the skill names. Returns at once; does nothing while the
    // window is hidden (showing it reads the store).
    void refresh();
    // True while a query of the view is queued, running or not yet applied.
    bool busy() const;

    // The search as the controls set it now (the list may still show the
    // previous one until the debounce has passed).
    CandidateSearch search_from_controls() const;
    // The id of the selected candidate, or 0.
    long long selected_id() const { return _detail_id; }
    // The decision for the selected candidate's resume (as last applied).
    const ResumeOpening& resume() const { return _resume; }

    // Time between the last keystroke and the search; time between the
    // refreshes while the window is shown.
    void set_debounce(std::chrono::milliseconds delay);
    void set_refresh_interval(std::chrono::milliseconds interval);

    // The three interactions, replaceable so that tests run without a
    // person or a desktop. open_url opens a file or link with the desktop's
    // program and returns whether the desktop took it; choose_export_file gets the parent, the
    // title and the suggested file and returns the chosen one or an empty text; confirm gets the
    // parent, the title and the question and returns the answer.
    std::function<bool(const QUrl&)> open_url;
    std::function<QString(QWidget*, const QString&, const QString&)> choose_export_file;
    std::function<bool(QWidget*, const QString&, const QString&)> confirm;

    QPointer<QWidget> window;
    QLineEdit* search_edit = nullptr;
    QLineEdit* skills_edit = nullptr;
    QLineEdit* location_edit = nullptr;
    QDoubleSpinBox* min_years = nullptr;
    QCheckBox* since_check = nullptr;
    QDateEdit* since_date = nullptr;
    QLabel* count_label = nullptr;
    // The outcome of the last action or the store's failure.
    QLabel* message_label = nullptr;
    QTableView* table = nullptr;
    CandidatesModel* model = nullptr;
    QTextBrowser* detail = nullptr;
    QPushButton* open_btn = nullptr;
    QPushButton* export_btn = nullptr;
    QPushButton* delete_btn = nullptr;
    // The completion list of the skills filter.
    QStringListModel* skill_list = nullptr;

    // The action worker's slots.
    static constexpr int DETAIL_SLOT = 1;
    static constexpr int SKILLS_SLOT = 2;
    static constexpr int ACTION_SLOT = 3;

private:
    void _build_ui();
    void _search_now();
    void _show_count();
    void _show_failure(const QString& text);
    void _show_message(const QString& text, bool problem);
    void _selection_changed();
    void _ask_detail(long long id);
    void _clear_detail();
    void _ask_skills();
    void _open_resume();
    void _export();
    void _delete();
    void _link_clicked(const QUrl& url);

    QueryWorker* _list_worker = nullptr;
    QueryWorker* _action_worker = nullptr;
    QTimer* _debounce = nullptr;
    QTimer* _refresh = nullptr;
    long long _detail_id = 0;
    QString _detail_name;
    QString _detail_phone;
    ResumeOpening _resume;
    bool _action_running = false;
    bool _store_failed = false;
    bool _shown_before = false;
    // Kept across a replacement of the list's rows.
    long long _kept_id = 0;
    int _kept_scroll = 0;
};

}  // namespace gui_app

// The Candidates view's list: a table model over the store's matches that
// holds the rows fetched so far and fetches the next page when the view
// scrolls near the end (canFetchMore / fetchMore).
//
// Every query runs on the view's query worker; the model only applies
// finished rows on the GUI thread. Each search has a generation number: an
// answer to an older search (the user typed on, sorted, or a refresh
// started) is dropped. The count runs apart from the rows, after them, so
// the first page is shown before the store has counted every match.
//
// refresh() follows the store: it reads the count and the first page again
// and, only when either changed, the rows loaded so far, which replace the
// model's (the view keeps its selection by candidate id).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "candidates_source.h"
#include "query_worker.h"

namespace gui_app {

class CandidatesModel final : public QAbstractTableModel {
public:
    // Rows fetched by one page.
    static constexpr int PAGE_SIZE = 100;
    // A refresh re-reads at most this many rows; a list scrolled further
    // starts again from its first pages when the store changed.
    static constexpr int REFRESH_LIMIT = 2000;
    // The worker's slots.
    static constexpr int ROWS_SLOT = 1;
    static constexpr int COUNT_SLOT = 2;

    CandidatesModel(QueryWorker* worker, QObject* parent);

    // A new search: the rows go, the first page and the count are asked for.
    void set_search(const CandidateSearch& search);
    const CandidateSearch& search() const { return _search; }
    // Reads the store again for the current search (see above); asked while
    // a page or a search is still on its way, it runs once that has arrived.
    void refresh();

    // The number of matches, once counted.
    std::optional<long long> total() const { return _total; }
    // The row at `row`, or nothing.
    const CandidateListRow* row_at(int row) const;
    // The row of candidate `id` among the loaded rows, or -1.
    int row_of(long long id) const;
    // True while rows or the count are on their way.
    bool loading() const;
    // True while rows are on their way.
    bool rows_loading() const { return _rows_pending; }

    // Called on the GUI thread after a change of the count, after a failed
    // query (with its text) and after a query that succeeded again.
    std::function<void()> on_total_changed;
    std::function<void(const QString&)> on_failure;
    std::function<void()> on_success;
    // Called around a replacement of every row (a new search, a refresh that
    // changed the rows), so that the view can keep its selection.
    std::function<void()> before_reset;
    std::function<void()> after_reset;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    // The store sorts: a new search with the column and order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    void _ask_rows(long long offset, long long limit, bool replace);
    void _ask_count();
    void _apply_rows(unsigned long long generation, long long offset, bool replace,
                     std::vector<CandidateListRow> rows, bool at_end);
    void _apply_failure(unsigned long long generation, const QString& text);
    void _replace_rows(std::vector<CandidateListRow> rows, bool at_end);
    // After an answer: the refresh asked for meanwhile.
    void _settled();

    QueryWorker* _worker;
    CandidateSearch _search;
    unsigned long long _generation = 0;
    // Raised by the first page of a search that failed, so that its count
    // does not wait for the store all over again.
    std::shared_ptr<std::atomic<bool>> _search_failed = std::make_shared<std::atomic<bool>>(false);
    std::vector<CandidateListRow> _rows;
    std::optional<long long> _total;
    bool _at_end = false;
    bool _rows_pending = false;
    bool _count_pending = false;
    bool _failed = false;
    bool _refresh_wanted = false;
};

// "3.5" for a figure of years; empty for none.
QString years_text(const std::optional<double>& years);
// "Title at Employer", either alone, or empty.
QString position_text(const QString& title, const QString& employer);

}  // namespace gui_app

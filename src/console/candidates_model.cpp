// The Candidates view's paged table model.
#include "candidates_model.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QPointer>

#include "console_internal.h"

namespace gui_app {

namespace {

// The text a failed query shows in the view.
QString failure_text(const std::exception_ptr& failure) {
    // An exception_ptr can't be inspected directly, so it is thrown again here to learn its type.
    // The pointer must not be null; the callers pass std::current_exception() from inside a catch
    // block.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

}  // namespace

// Unknown years give an empty text, which keeps them apart from a stored zero, shown as "0.0".
QString years_text(const std::optional<double>& years) {
    if (!years) {
        return {};
    }
    return QString::number(*years, 'f', 1);
}

QString position_text(const QString& title, const QString& employer) {
    if (title.isEmpty()) {
        return employer;
    }
    if (employer.isEmpty()) {
        return title;
    }
    // The two-argument arg() fills both places in one pass, so a title that itself contains "%2"
    // is not replaced by the employer.
    return QStringLiteral("%1 at %2").arg(title, employer);
}

CandidatesModel::CandidatesModel(QueryWorker* worker, QObject* parent)
    : QAbstractTableModel(parent), _worker(worker) {}

// Starts over with a new search. Raising the generation makes answers still under way for the old
// search drop out when they arrive, so they can't mix their rows or total into the new list.
void CandidatesModel::set_search(const CandidateSearch& search) {
    _search = search;
    ++_generation;
    // The new search reads everything afresh, so a refresh still waiting has nothing left to do.
    _refresh_wanted = false;
    // A new flag is made instead of clearing the old one: jobs of the previous search still share
    // the old flag, and a late failure there must not stop this search's count.
    _search_failed = std::make_shared<std::atomic<bool>>(false);
    if (before_reset) {
        before_reset();
    }
    beginResetModel();
    _rows.clear();
    _at_end = false;
    endResetModel();
    if (after_reset) {
        after_reset();
    }
    _total.reset();
    if (on_total_changed) {
        on_total_changed();
    }
    // The rows are asked for before the count because the count's job looks at the failure flag
    // that the rows' job sets.
    _ask_rows(0, PAGE_SIZE, true);
    _ask_count();
}

// Re-reads the list without clearing it first. While a query is pending it only notes the wish,
// and _settled() calls it again once both flags are down. One job fetches count and rows together,
// so both pending flags rise and fall as a pair.
void CandidatesModel::refresh() {
    if (_rows_pending || _count_pending) {
        _refresh_wanted = true;
        return;
    }
    _refresh_wanted = false;
    ++_generation;
    const unsigned long long generation = _generation;
    const CandidateSearch search = _search;
    // An empty or short list still asks for a full page, and the upper bound caps what one refresh
    // reads. The clamp needs PAGE_SIZE to be no greater than REFRESH_LIMIT.
    const long long loaded =
        std::clamp<long long>(static_cast<long long>(_rows.size()), PAGE_SIZE, REFRESH_LIMIT);
    // The job compares against this copy, so it never touches _rows while the model may be
    // changing it. The minimum keeps the range inside a list shorter than a page.
    const std::vector<CandidateListRow> first(
        _rows.begin(), _rows.begin() + std::min<std::ptrdiff_t>(PAGE_SIZE, std::ssize(_rows)));
    const std::optional<long long> total = _total;
    const bool scrolled_past = static_cast<long long>(_rows.size()) > REFRESH_LIMIT;
    // Becomes null when the model is destroyed. The job merely passes it on; the closures it
    // returns test it before use.
    QPointer<CandidatesModel> self(this);
    _rows_pending = true;
    _count_pending = true;
    _worker->submit(ROWS_SLOT, [=]() -> QueryWorker::Apply {
        try {
            const long long count = count_candidates(search);
            std::vector<CandidateListRow> page = search_candidates(search, 0, PAGE_SIZE);
            // The same count and the same first page are taken as an unchanged list, which spares
            // reading the further pages. With no total known yet, the list is always read again.
            const bool same = total && *total == count && page == first;
            // The rows loaded so far, or the first page alone for a list
            // scrolled past what a refresh re-reads.
            const long long asked = scrolled_past ? PAGE_SIZE : loaded;
            std::vector<CandidateListRow> rows;
            if (!same) {
                rows = asked > PAGE_SIZE ? search_candidates(search, 0, asked) : std::move(page);
            }
            return [self, generation, count, same, rows = std::move(rows), asked]() mutable {
                // A newer generation may have raised the pending flags for its own queries, so an
                // outdated answer leaves without lowering them.
                if (!self || generation != self->_generation) {
                    return;
                }
                self->_rows_pending = false;
                self->_count_pending = false;
                if (!same) {
                    const bool at_end = static_cast<long long>(rows.size()) < asked;
                    self->_replace_rows(std::move(rows), at_end);
                }
                // A total that is not known yet compares unequal to any count, so the first count
                // is reported too.
                if (self->_total != count) {
                    self->_total = count;
                    if (self->on_total_changed) {
                        self->on_total_changed();
                    }
                }
                if (self->_failed) {
                    self->_failed = false;
                    if (self->on_success) {
                        self->on_success();
                    }
                }
                self->_settled();
            };
        } catch (...) {
            const QString text = failure_text(std::current_exception());
            return [self, generation, text] {
                if (self) {
                    self->_apply_failure(generation, text);
                }
            };
        }
    });
}

const CandidateListRow* CandidatesModel::row_at(int row) const {
    // Also catches the row -1 of an invalid index. The returned pointer holds only until the rows
    // next change.
    if (row < 0 || row >= static_cast<int>(_rows.size())) {
        return nullptr;
    }
    return &_rows[static_cast<std::size_t>(row)];
}

int CandidatesModel::row_of(long long id) const {
    // Searches the loaded rows alone; a candidate on a page not yet fetched gives -1.
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        if (_rows[i].id == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool CandidatesModel::loading() const {
    return _rows_pending || _count_pending;
}

int CandidatesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int CandidatesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant CandidatesModel::data(const QModelIndex& index, int role) const {
    const CandidateListRow* row = row_at(index.row());
    if (row == nullptr) {
        return {};
    }
    if (role == Qt::TextAlignmentRole && index.column() == COLUMN_YEARS) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    if (role == Qt::ToolTipRole) {
        // Asks this method again for the display text, so the tooltip always matches the cell's
        // content.
        return plain_tooltip(data(index, Qt::DisplayRole).toString());
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    switch (index.column()) {
        case COLUMN_NAME:
            return row->name;
        case COLUMN_POSITION:
            return position_text(row->title, row->employer);
        case COLUMN_LOCATION:
            return row->location;
        case COLUMN_YEARS:
            return years_text(row->years);
        case COLUMN_SKILLS:
            return row->skills.join(QStringLiteral(", "));
        case COLUMN_EMAIL:
            return row->email;
        case COLUMN_PHONE:
            return row->phone;
        case COLUMN_ADDED:
            return row->added;
        default:
            return {};
    }
}

QVariant CandidatesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    // The titles must stand in the order of the COLUMN_ values that data() switches on, as the
    // section number is the index.
    static const char* const TITLES[COLUMN_COUNT] = {
        "Name", "Current position", "Location", "Years", "Skills", "E-mail", "Phone", "Added"};
    if (section < 0 || section >= COLUMN_COUNT) {
        return {};
    }
    return QString::fromLatin1(TITLES[section]);
}

bool CandidatesModel::canFetchMore(const QModelIndex& parent) const {
    // An empty list offers no more, because its first page is requested by set_search() and not by
    // the view.
    return !parent.isValid() && !_at_end && !_rows.empty();
}

void CandidatesModel::fetchMore(const QModelIndex& parent) {
    // A second request before the first is answered would ask for the same offset again, so one
    // rows query at a time is let through.
    if (parent.isValid() || _at_end || _rows_pending) {
        return;
    }
    _ask_rows(static_cast<long long>(_rows.size()), PAGE_SIZE, false);
}

void CandidatesModel::sort(int column, Qt::SortOrder order) {
    if (column < 0 || column >= COLUMN_COUNT) {
        return;
    }
    CandidateSearch search = _search;
    // The cast relies on CandidateColumn being numbered like the table's columns.
    search.sort_column = static_cast<CandidateColumn>(column);
    search.descending = order == Qt::DescendingOrder;
    // Sorting again by the same column and direction would otherwise empty the list and query it
    // anew.
    if (search == _search) {
        return;
    }
    set_search(search);
}

void CandidatesModel::_ask_rows(long long offset, long long limit, bool replace) {
    const unsigned long long generation = _generation;
    const CandidateSearch search = _search;
    const std::shared_ptr<std::atomic<bool>> failed = _search_failed;
    QPointer<CandidatesModel> self(this);
    _rows_pending = true;
    _worker->submit(ROWS_SLOT, [=]() -> QueryWorker::Apply {
        try {
            std::vector<CandidateListRow> rows;
            try {
                rows = search_candidates(search, offset, limit);
            } catch (...) {
                // Set in the job itself, before the failure reaches the model, so that a count job
                // starting next can already see it.
                failed->store(true);
                throw;
            }
            // Fewer rows than asked for means the end. With a limit of 100, 60 rows end the list;
            // exactly 100 leave it open, and the next fetch then returns none and closes it.
            const bool at_end = static_cast<long long>(rows.size()) < limit;
            // Without mutable the captured rows would be const, and std::move would copy them.
            return [self, generation, offset, replace, rows = std::move(rows), at_end]() mutable {
                if (self) {
                    self->_apply_rows(generation, offset, replace, std::move(rows), at_end);
                }
            };
        } catch (...) {
            const QString text = failure_text(std::current_exception());
            return [self, generation, text] {
                if (self) {
                    self->_apply_failure(generation, text);
                }
            };
        }
    });
}

void CandidatesModel::_ask_count() {
    const unsigned long long generation = _generation;
    const CandidateSearch search = _search;
    const std::shared_ptr<std::atomic<bool>> failed = _search_failed;
    QPointer<CandidatesModel> self(this);
    _count_pending = true;
    _worker->submit(COUNT_SLOT, [=]() -> QueryWorker::Apply {
        if (failed->load()) {
            // The rows' failure is shown already.
            return [self, generation] {
                // Just the pending state is lowered: the total stays unknown and no second failure
                // is reported.
                if (self && generation == self->_generation) {
                    self->_count_pending = false;
                    self->_settled();
                }
            };
        }
        try {
            const long long count = count_candidates(search);
            return [self, generation, count] {
                if (!self || generation != self->_generation) {
                    return;
                }
                self->_count_pending = false;
                self->_total = count;
                if (self->on_total_changed) {
                    self->on_total_changed();
                }
                self->_settled();
            };
        } catch (...) {
            const QString text = failure_text(std::current_exception());
            return [self, generation, text] {
                if (self) {
                    self->_apply_failure(generation, text);
                }
            };
        }
    });
}

void CandidatesModel::_apply_rows(unsigned long long generation, long long offset, bool replace,
                                  std::vector<CandidateListRow> rows, bool at_end) {
    if (generation != _generation) {
        return;
    }
    _rows_pending = false;
    if (replace) {
        // A page is appended only if the list still ends where the page begins; otherwise rows
        // would be doubled or skipped.
        _replace_rows(std::move(rows), at_end);
    } else if (offset == static_cast<long long>(_rows.size())) {
        if (!rows.empty()) {
            const int first = static_cast<int>(_rows.size());
            // Qt expects the last row inclusive: 50 rows added to 100 are announced as 100 to 149.
            // An empty page would give a last row before the first, hence the check above.
            beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
            std::move(rows.begin(), rows.end(), std::back_inserter(_rows));
            endInsertRows();
        }
        _at_end = at_end;
    }
    if (_failed) {
        _failed = false;
        if (on_success) {
            on_success();
        }
    }
    _settled();
}

void CandidatesModel::_replace_rows(std::vector<CandidateListRow> rows, bool at_end) {
    // Equal rows skip the reset, which would make attached views lose their selection and current
    // item.
    if (rows.size() == _rows.size() && rows == _rows) {
        _at_end = at_end;
        return;
    }
    if (before_reset) {
        before_reset();
    }
    beginResetModel();
    _rows = std::move(rows);
    _at_end = at_end;
    endResetModel();
    if (after_reset) {
        after_reset();
    }
}

// Ends both queries of the generation whichever of them failed, so loading() turns false and a
// waiting refresh can run.
void CandidatesModel::_apply_failure(unsigned long long generation, const QString& text) {
    if (generation != _generation) {
        return;
    }
    _rows_pending = false;
    _count_pending = false;
    // The same search's count would only fail again.
    _worker->cancel(COUNT_SLOT);
    // Remembered so that the next successful rows or refresh answer calls on_success once.
    _failed = true;
    if (on_failure) {
        on_failure(text);
    }
    _settled();
}

// Called last by the handlers, after they have lowered their flags and stored their results, since
// it may start a new refresh at once. Several wishes noted during one load lead to a single
// refresh.
void CandidatesModel::_settled() {
    if (_refresh_wanted && !loading()) {
        refresh();
    }
}

}  // namespace gui_app

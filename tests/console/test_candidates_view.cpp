// The Candidates view on real SQLite files: opened from the main window by
// its button and Ctrl+K and raised when open; the list follows typing and the
// filters, pages as it scrolls, sorts by every column through the store and
// drops answers to searches the user typed past; the detail pane shows the
// stored text as text; Open resume decides by the stored path; Export CSV
// writes every match; Delete asks, naming the candidate, and deletes; a
// locked or unreachable store shows its reason while both windows stay
// usable, and the view recovers once the store is back.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <sqlite3.h>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCompleter>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStringListModel>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "candidate_detail.h"
#include "candidates.h"
#include "candidates_view.h"
#include "console_test_support.h"
#include "db.h"
#include "save_to_db.h"
#include "store_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using console_test::spin_until;
using gui_app::CandidatesModel;
using gui_app::CandidatesView;

// A connection of the test's own holding the SQLite file's exclusive lock
// (exclusive locking mode inside a write transaction), which shuts out
// readers too. It must be taken while no other connection has the file open.
class ExclusiveFileLock {
public:
    // Nothing sets a busy time-out on this connection, so a lock held by somebody else fails the
    // BEGIN at once. The checks are EXPECTs because a constructor cannot hold a GoogleTest ASSERT;
    // a failed lock is therefore recorded and the object still exists.
    explicit ExclusiveFileLock(const std::string& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &_connection), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(_connection, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(_connection);
    }
    ~ExclusiveFileLock() { release(); }
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Ending the transaction is not enough: in exclusive locking mode SQLite keeps the file lock
    // until the connection closes, so the close is what lets others in. The pointer is cleared
    // afterwards, which makes a second call, such as the destructor's after an explicit release,
    // do nothing.
    void release() {
        if (_connection != nullptr) {
            sqlite3_exec(_connection, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(_connection);
            _connection = nullptr;
        }
    }

private:
    // Owned by this object, which is why copying is deleted: two copies would close the same
    // connection twice. Null means the lock has been given up.
    sqlite3* _connection = nullptr;
};

// A candidate stored as another program would: plain SQL into the tables.
long long insert_candidate(const std::string& name, const std::string& email,
                           const std::string& created_at, const std::string& location = "",
                           std::optional<double> years = std::nullopt,
                           const std::vector<std::string>& skills = {},
                           const std::string& phone = "") {
    // An empty phone or location goes in as a default-made db::Value rather than as an empty
    // string, and so do absent years. created_at is passed explicitly because the list sorts by
    // it: tests fix the order of the rows through it instead of depending on the clock.
    store_test::run(
        "INSERT INTO talvane_candidates (name, email, phone, current_location, "
        "total_experience_years, created_at) VALUES (%s, %s, %s, %s, %s, %s)",
        {name, email, phone.empty() ? db::Value{} : db::Value{phone},
         location.empty() ? db::Value{} : db::Value{location},
         years ? db::Value{*years} : db::Value{}, created_at});
    // The id is found again through the e-mail, so each candidate of a test needs an address of
    // their own; with a duplicate the skills below could be linked to the earlier row. A missing
    // row makes at() throw, which fails the test.
    const auto rows =
        store_test::query("SELECT id FROM talvane_candidates WHERE email = %s", {email});
    const long long id = std::get<long long>(rows.at(0).at(0));
    for (const std::string& skill : skills) {
        // Candidates share skill rows: when a second candidate brings "Python", OR IGNORE skips
        // the insert and the next statement links the row that is already there by its name. OR
        // IGNORE is SQLite's spelling, so this helper is for SQLite stores.
        store_test::run("INSERT OR IGNORE INTO talvane_skills (name) VALUES (%s)", {skill});
        store_test::run(
            "INSERT INTO talvane_candidate_skills (candidate_id, skill_id) SELECT %s, id FROM "
            "talvane_skills WHERE name = %s",
            {id, skill});
    }
    return id;
}

// The SHA-256 of `content` in hex, as the store keeps a file's hash.
std::string sha256_hex(const std::string& content) {
    // The buffer has room for the longest digest OpenSSL knows; EVP_Digest puts the real length
    // into size, 32 bytes for SHA-256, so the result has 64 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // Two digits and the terminating zero. The 02 in the format keeps leading zeros: a byte of
        // value 10 becomes "0a", not "a", without which the text would be shorter than the stored
        // form.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Names in display order, taken from the rows the model has loaded so far. With more than one page
// of matches this is shorter than model.total(), so a test of a long list has to fetch the
// remaining pages first.
QStringList names_in(const CandidatesModel& model) {
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row) {
        names << model.row_at(row)->name;
    }
    return names;
}

// A reader of RFC 4180 text: quoted cells with doubled quotes, CRLF lines.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
    // A small state machine over the characters: quoted tells whether commas and line ends are
    // content or separators. For example a,"b""c" followed by CRLF gives one row of two cells, a
    // and b"c.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    bool quoted = false;
    bool cell_started = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote must be tested before the closing one, since both begin with the
            // same character. The extra ++i steps over the second quote; without it that quote
            // would be read as the end of the cell.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
            // Set at the opening quote, not at the first character, so that a quoted empty cell at
            // the very end of the text still counts as a cell: the text "" alone gives one row
            // with one empty cell.
            cell_started = true;
        } else if (c == ',') {
            row.push_back(cell);
            cell.clear();
            cell_started = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // The line end closes both the cell and the row. A line feed without a carriage return
            // before it does not reach this branch and is kept as part of the cell, so a file
            // written with bare line feeds would come out as a single row and fail the row counts.
            row.push_back(cell);
            rows.push_back(row);
            row.clear();
            cell.clear();
            cell_started = false;
            ++i;
        } else {
            cell += c;
            cell_started = true;
        }
    }
    // Flushes a last line that has no CRLF. After a proper line end both conditions are false, so
    // no empty row is added and the number of rows equals the number of lines; "a," still yields
    // two cells because the row already holds one.
    if (cell_started || !row.empty()) {
        row.push_back(cell);
        rows.push_back(row);
    }
    return rows;
}

// Adds the Candidates view to the window fixture. The view's three ways out to the user or the
// desktop (opening a link, choosing a file, asking a question) are replaced by recorders, so a
// test sets the answer first, acts on the widgets and then reads what was recorded.
class CandidatesViewTest : public console_test::WindowTest {
protected:
    // The base class comes first because it creates the fresh store; the search structures are
    // then prepared in that store. A test that switches to another file has to call
    // ensure_candidate_search() again for it.
    void SetUp() override {
        console_test::WindowTest::SetUp();
        db::ensure_candidate_search();
    }

    // The view belongs to the application object, so the pointer is dropped before the base class
    // takes the window down. Waiting for the workers comes last: a query still running would
    // otherwise read the store settings while the next test changes them.
    void TearDown() override {
        view = nullptr;
        console_test::WindowTest::TearDown();
        // The next test points the store elsewhere.
        EXPECT_TRUE(spin_until([] { return gui_app::live_query_workers() == 0; }, 30s))
            << "a query worker outlived its view by 30 s";
    }

    // Opens the view with a short debounce and refresh (`refresh`), its
    // interactions recorded, and waits for its first answers.
    void open_view(std::chrono::milliseconds refresh = 100ms, bool wait = true) {
        // Pass wait = false when the first answers cannot come, as with a locked store; settle()
        // would then run into its time-out. A failed ASSERT in here returns from this helper, and
        // the test body that called it continues with the failure recorded.
        app->open_candidates();
        view = app->candidates_view();
        ASSERT_NE(view, nullptr);
        view->set_debounce(10ms);
        view->set_refresh_interval(refresh);
        // The three recorders read their answers when they are called, not when they are
        // installed, so a test may change open_answer, export_answer or confirm_answer between two
        // clicks on the same open view.
        view->open_url = [this](const QUrl& url) {
            opened.push_back(url);
            return open_answer;
        };
        view->choose_export_file = [this](QWidget*, const QString& title, const QString&) {
            export_titles.push_back(title);
            return export_answer;
        };
        view->confirm = [this](QWidget*, const QString& title, const QString& question) {
            questions.push_back(title + QStringLiteral(" | ") + question);
            return confirm_answer;
        };
        if (wait) {
            ASSERT_TRUE(settle());
        }
    }

    // Runs the event loop until the view has nothing outstanding. Tests call it right after
    // changing a control, so they rely on busy() being true from that change on, through the
    // debounce; if it were false there, this would return at once and the old list would be
    // compared.
    bool settle(std::chrono::milliseconds timeout = 15s) {
        return spin_until([&] { return !view->busy(); }, timeout);
    }

    // Sets the search text as typed and waits for its answer.
    void type(const QString& text) {
        // Clearing and each key press change the text, and a pause longer than the debounce in
        // between may start a search for an unfinished word. The tests look at the list after
        // settling, when the full text has been answered. An empty text sends no keys: the clear
        // alone brings back the unfiltered list.
        view->search_edit->clear();
        QTest::keyClicks(view->search_edit, text);
        ASSERT_TRUE(settle());
    }

    // The candidate's detail is read from the store after the selection changes, so the pane, the
    // selected id and the buttons are worth checking once this has settled.
    void select_row(int row) {
        view->table->selectRow(row);
        ASSERT_TRUE(settle());
    }

    // Borrowed from the application and null until a test opens the view. The helpers above
    // dereference it, so a test that opens the window by a click instead of open_view() has to set
    // it itself before calling them.
    CandidatesView* view = nullptr;
    std::vector<QUrl> opened;
    bool open_answer = true;
    std::vector<QString> export_titles;
    QString export_answer;
    std::vector<QString> questions;
    // False by default, so a test that reaches the question without meaning to deletes nothing.
    bool confirm_answer = false;
};

// The view is made at the first request: candidates_view() is null before the click. Later
// requests must give back the same pointer, which is how the test tells raising the window from
// opening another one.
TEST_F(CandidatesViewTest, TheButtonAndCtrlKOpenOneWindowOfItsOwnAndRaiseIt) {
    // The button sits at the right end of the statistics row.
    ASSERT_NE(app->candidates_btn, nullptr);
    EXPECT_EQ(app->candidates_btn->text(), QStringLiteral("\U0001F465 Candidates"));
    EXPECT_EQ(app->candidates_btn->parentWidget(), app->lbl_total_db->parentWidget());
    // geometry() is relative to the parent widget, so comparing the two edges says something
    // because button and labels sit in the same row, part of which the line above checks.
    EXPECT_GT(app->candidates_btn->geometry().left(), app->lbl_skipped->geometry().right());
    EXPECT_EQ(app->candidates_view(), nullptr);

    QTest::mouseClick(app->candidates_btn, Qt::LeftButton);
    CandidatesView* first = app->candidates_view();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(spin_until([&] { return first->window->isVisible(); }));
    EXPECT_TRUE(first->window->isWindow());
    EXPECT_EQ(first->window->windowModality(), Qt::NonModal);
    EXPECT_NE(first->window.data(), root.get());
    // The main window takes input while the view is open.
    EXPECT_TRUE(app->start_btn->isEnabled());

    // Hidden first so that the shortcut's effect can be seen: the window becoming visible again
    // can then come from Ctrl+K. The main window is activated because a shortcut with Qt's default
    // context answers while its own window is active.
    first->window->hide();
    root->activateWindow();
    QTest::keyClick(root.get(), Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(spin_until([&] { return first->window->isVisible(); }));
    EXPECT_EQ(app->candidates_view(), first);
    QTest::mouseClick(app->candidates_btn, Qt::LeftButton);
    EXPECT_EQ(app->candidates_view(), first);
    EXPECT_TRUE(first->window->isVisible());
    // This test did not use open_view(), so it hands the pointer to settle() itself and lets the
    // first queries finish before the window is taken down.
    view = first;
    ASSERT_TRUE(settle());
}

// The dates deliberately disagree with the order of insertion: Ada (January), José (March) and
// Grace (February) go in, and José, Grace, Ada must come out. A list in insertion order, or in its
// reverse, would fail.
TEST_F(CandidatesViewTest, AnEmptySearchListsEveryoneNewestFirstAndTypingFollows) {
    insert_candidate("Ada Lovelace", "ada@example.com", "2024-01-01 09:00:00", "London", 12.5,
                     {"Python", "Mathematics"});
    insert_candidate("José Álvarez", "jose@example.com", "2024-03-01 09:00:00", "Madrid", 4,
                     {"Java"});
    insert_candidate("Grace Hopper", "grace@example.com", "2024-02-01 09:00:00", "New York", 30,
                     {"JavaScript", "COBOL"});
    open_view();

    EXPECT_EQ(names_in(*view->model),
              (QStringList{"José Álvarez", "Grace Hopper", "Ada Lovelace"}));
    EXPECT_EQ(view->count_label->text(), QStringLiteral("3 candidates match"));
    const CandidatesModel& model = *view->model;
    EXPECT_EQ(model.headerData(gui_app::COLUMN_NAME, Qt::Horizontal).toString(),
              QStringLiteral("Name"));
    EXPECT_EQ(model.data(model.index(2, gui_app::COLUMN_LOCATION)).toString(),
              QStringLiteral("London"));
    EXPECT_EQ(model.data(model.index(2, gui_app::COLUMN_YEARS)).toString(), QStringLiteral("12.5"));
    EXPECT_EQ(model.data(model.index(2, gui_app::COLUMN_ADDED)).toString(),
              QStringLiteral("2024-01-01 09:00:00"));
    EXPECT_EQ(model.data(model.index(2, gui_app::COLUMN_EMAIL)).toString(),
              QStringLiteral("ada@example.com"));

    struct Case {
        QString typed;
        QStringList expected;
    };
    // "pyth" begins Python, while "ython" begins no word. In "java madrid" the first word must be
    // whole, so JavaScript does not count and "java york" finds nobody. The case with quotes, OR
    // and a star must be searched as plain text: it gives an ordinary answer of 0 matches,
    // although "grace" alone would find Grace.
    const Case cases[] = {
        {"pyth", {"Ada Lovelace"}},
        {"ython", {}},
        {"jose alvarez", {"José Álvarez"}},
        // The last word is also a beginning; a word before it is whole.
        {"java", {"José Álvarez", "Grace Hopper"}},
        {"java madrid", {"José Álvarez"}},
        {"java york", {}},
        {"\"grace\" OR *", {}},
        {"", {"José Álvarez", "Grace Hopper", "Ada Lovelace"}},
    };
    for (const Case& c : cases) {
        type(c.typed);
        EXPECT_EQ(names_in(*view->model), c.expected) << c.typed.toStdString();
        // The singular is used for exactly one match, and zero takes the plural: "0 candidates
        // match". This also tells an empty answer from a failed search, whose label reads "No
        // answer from the store".
        EXPECT_EQ(view->count_label->text(),
                  c.expected.size() == 1
                      ? QStringLiteral("1 candidate matches")
                      : QStringLiteral("%1 candidates match").arg(c.expected.size()))
            << c.typed.toStdString();
    }
}

// Searches asked for in quick succession: an answer to an earlier one that
// arrives after a later one was asked for is never shown, neither its rows
// nor its count.
TEST_F(CandidatesViewTest, AnswersToSearchesTypedPastAreDropped) {
    insert_candidate("Ada Lovelace", "ada@example.com", "2024-01-01 09:00:00");
    insert_candidate("Grace Hopper", "grace@example.com", "2024-02-01 09:00:00");
    open_view();
    // This test gives its searches straight to the model, so the debounce has no part in the
    // rounds below; it is set to a long value again for the last check.
    view->set_debounce(0ms);
    std::vector<QStringList> shown;
    bool recording = false;
    const auto record = [&] {
        if (recording) {
            shown.push_back(names_in(*view->model));
        }
    };
    // Rows can reach the list by a reset or by an insertion, so both signals are watched. Looking
    // at the final list alone would miss a stale answer that was shown for a moment and then
    // replaced.
    QObject::connect(view->model, &QAbstractItemModel::modelReset, view->window, record);
    QObject::connect(view->model, &QAbstractItemModel::rowsInserted, view->window, record);
    for (int round = 0; round < 5; ++round) {
        shown.clear();
        recording = false;
        // Starts from the search in force, so filters and sort order stay as they are and the
        // words alone differ between the two requests.
        gui_app::CandidateSearch search = view->model->search();
        search.words = QStringLiteral("ada");
        view->model->set_search(search);
        // The worker answers meanwhile; its answers wait in the event queue.
        std::this_thread::sleep_for(20ms);
        // The sleep blocked this thread, so an answer for "ada" that arrived during it is still
        // queued when "hopper" is asked for. Recording begins after set_search returns, which
        // leaves out changes made during the call itself; what settle() then delivers is what gets
        // judged. Five rounds vary the timing.
        search.words = QStringLiteral("hopper");
        view->model->set_search(search);
        recording = true;
        ASSERT_TRUE(settle());
        for (const QStringList& names : shown) {
            // An empty list is allowed, as the model may show nothing until the new answer is
            // there. A list holding Ada would mean that the earlier answer was applied after the
            // later request.
            EXPECT_TRUE(names.isEmpty() || names == QStringList{"Grace Hopper"})
                << "round " << round << ": " << names.join(", ").toStdString();
        }
        EXPECT_EQ(names_in(*view->model), QStringList{"Grace Hopper"});
        EXPECT_EQ(view->model->total(), 1);
        EXPECT_EQ(view->count_label->text(), QStringLiteral("1 candidate matches"));
    }

    // Typing waits for the pause: the list still answers the last search
    // until the debounce has passed.
    view->set_debounce(60s);
    // With a pause of 60 seconds, one pass through the event loop cannot reach the end of the
    // debounce. The model therefore still has "hopper", which was set on it directly, while the
    // controls hold just the typed "x".
    QTest::keyClicks(view->search_edit, QStringLiteral("x"));
    QApplication::processEvents();
    EXPECT_EQ(view->model->search().words, QStringLiteral("hopper"));
    EXPECT_EQ(view->search_from_controls().words, QStringLiteral("x"));
}

TEST_F(CandidatesViewTest, TheFiltersNarrowTheList) {
    insert_candidate("Ada Lovelace", "ada@example.com", "2024-01-01 09:00:00", "London, UK", 12.5,
                     {"Python", "SQL"});
    insert_candidate("Grace Hopper", "grace@example.com", "2024-02-01 09:00:00", "New York", 30,
                     {"JavaScript", "SQL"});
    insert_candidate("Alan Turing", "alan@example.com", "2024-03-05 09:00:00", "London", {},
                     {"Python", "Java"});
    open_view();
    // The completion knows the stored skills and completes the skill being
    // typed after the others.
    EXPECT_TRUE(view->skill_list->stringList().contains(QStringLiteral("JavaScript")));
    QCompleter* completer = view->skills_edit->completer();
    ASSERT_NE(completer, nullptr);
    view->skills_edit->setText(QStringLiteral("SQL, javas"));
    // The field holds a comma-separated list, and the completer must work on its last piece alone:
    // "SQL, javas" gives "javas". Matching the whole text would find no stored skill.
    EXPECT_EQ(completer->splitPath(view->skills_edit->text()), QStringList{"javas"});
    // Typing in the line edit would normally set the prefix; here it is set by hand because the
    // text was put in with setText. Of Python, SQL, JavaScript and Java, one begins with "javas"
    // when case is ignored.
    completer->setCompletionPrefix(QStringLiteral("javas"));
    ASSERT_EQ(completer->completionCount(), 1);
    // The completer hands its source model's index to pathFromIndex.
    const auto* proxy = qobject_cast<QAbstractProxyModel*>(completer->completionModel());
    ASSERT_NE(proxy, nullptr);
    // Choosing a completion replaces the field's text by this path, so it has to carry the skills
    // already entered in front of the completed one; otherwise "SQL" would be lost.
    EXPECT_EQ(completer->pathFromIndex(proxy->mapToSource(completer->currentIndex())),
              QStringLiteral("SQL, JavaScript"));
    view->skills_edit->clear();

    struct Case {
        QString skills;
        QString location;
        double min_years;
        QString since;  // empty: no date filter
        QStringList expected;
    };
    // Skills are combined with "and" and matched whole: "java" finds Alan but not Grace's
    // JavaScript. Locations match inside the text, so "york" finds New York. A minimum of 1 year
    // drops Alan, whose years are unknown, whereas 0 means no filter and keeps him. The date is
    // inclusive: Grace, added on 2024-02-01, passes that very day.
    const Case cases[] = {
        {"Python, SQL", "", 0, "", {"Ada Lovelace"}},
        {"java", "", 0, "", {"Alan Turing"}},
        {"", "london", 0, "", {"Alan Turing", "Ada Lovelace"}},
        {"", "", 20, "", {"Grace Hopper"}},
        {"", "", 1, "", {"Grace Hopper", "Ada Lovelace"}},
        {"", "", 0, "2024-02-01", {"Alan Turing", "Grace Hopper"}},
        {"SQL", "york", 10, "2024-01-15", {"Grace Hopper"}},
        {"", "", 0, "", {"Alan Turing", "Grace Hopper", "Ada Lovelace"}},
    };
    for (const Case& c : cases) {
        view->skills_edit->setText(c.skills);
        view->location_edit->setText(c.location);
        view->min_years->setValue(c.min_years);
        // The check box decides whether the date counts. The date edit keeps the value of an
        // earlier case when the box is cleared, and the last case shows that such a leftover
        // filters nothing: all three candidates are back.
        view->since_check->setChecked(!c.since.isEmpty());
        if (!c.since.isEmpty()) {
            view->since_date->setDate(QDate::fromString(c.since, Qt::ISODate));
        }
        ASSERT_TRUE(settle());
        EXPECT_EQ(names_in(*view->model), c.expected)
            << c.skills.toStdString() << " | " << c.location.toStdString() << " | " << c.min_years
            << " | " << c.since.toStdString();
    }
}

TEST_F(CandidatesViewTest, TheListFetchesPageByPageAsItScrolls) {
    // Two full pages and a short third one, so the test covers both a fetch that fills a page and
    // one that ends the list. Each candidate gets a minute of their own, number 75 for example
    // 01:15:00, which leaves no ties in the order; this holds up to 1440 candidates.
    constexpr int TOTAL = 2 * CandidatesModel::PAGE_SIZE + 37;
    {
        // One transaction for all rows, as a commit for each would make the set-up slow. It is
        // committed and closed before the view opens, so the first count already covers every row.
        auto connection = db::get_connection();
        auto cursor = connection.cursor();
        for (int i = 0; i < TOTAL; ++i) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "2024-01-01 %02d:%02d:00", i / 60, i % 60);
            cursor.execute(
                "INSERT INTO talvane_candidates (name, email, created_at) VALUES (%s, %s, %s)",
                {"Candidate " + std::to_string(i), "c" + std::to_string(i) + "@example.com",
                 std::string(stamp)});
        }
        connection.commit();
        cursor.close();
        connection.close();
    }
    open_view();
    // The count label speaks of all matches in the store, the model's row count of what has been
    // fetched; after opening, that is the first page.
    EXPECT_EQ(view->model->rowCount(), CandidatesModel::PAGE_SIZE);
    EXPECT_TRUE(view->model->canFetchMore({}));
    EXPECT_EQ(view->count_label->text(), QStringLiteral("%1 candidates match").arg(TOTAL));

    view->window->resize(1000, 600);
    // Each pass waits for more rows than the pages before it gave: beyond one page at first,
    // beyond two in the second pass. The loop ends as soon as nothing is left to fetch, and its
    // bound of three keeps a model that keeps offering more from running on.
    for (int page = 0; page < 3 && view->model->canFetchMore({}); ++page) {
        view->table->scrollToBottom();
        ASSERT_TRUE(spin_until([&] {
            return !view->busy() &&
                   (view->model->rowCount() > (page + 1) * CandidatesModel::PAGE_SIZE ||
                    !view->model->canFetchMore({}));
        })) << "no page after "
            << view->model->rowCount() << " rows";
    }
    ASSERT_EQ(view->model->rowCount(), TOTAL);
    EXPECT_FALSE(view->model->canFetchMore({}));
    // Newest first, each once.
    for (int row = 0; row < TOTAL; ++row) {
        // Comparing each position with its expected number finds a row that was skipped or
        // delivered twice where two pages meet, which the total alone might hide. Row 0 must hold
        // the candidate inserted last, number TOTAL - 1.
        ASSERT_EQ(view->model->row_at(row)->name,
                  QStringLiteral("Candidate %1").arg(TOTAL - 1 - row));
    }
}

// The three candidates are set up so that no column has equal values and the columns do not all
// sort alike. By name the order is Ann, Bea, Cid, by years (1, 3, 7) Cid, Bea, Ann, and by
// position (Architect, Baker, Chemist) Cid, Ann, Bea, so sorting by a wrong column usually shows.
TEST_F(CandidatesViewTest, EveryColumnSortsThroughTheStore) {
    insert_candidate("Bea", "b@example.com", "2024-01-02 00:00:00", "Berlin", 3, {"Go"},
                     "+49 30 1");
    insert_candidate("Ann", "c@example.com", "2024-01-03 00:00:00", "Athens", 7, {"Rust"},
                     "+30 21 2");
    insert_candidate("Cid", "a@example.com", "2024-01-01 00:00:00", "Cairo", 1, {"C++"}, "+20 2 3");
    for (const auto& [email, title] :
         {std::pair{"b@example.com", "Chemist"}, std::pair{"c@example.com", "Baker"},
          std::pair{"a@example.com", "Architect"}}) {
        store_test::run(
            "INSERT INTO talvane_candidate_experiences (candidate_id, job_title, company_name, "
            "currently_working) SELECT id, %s, 'Acme', 1 FROM talvane_candidates WHERE email = %s",
            {std::string(title), std::string(email)});
    }
    open_view();
    QHeaderView* header = view->table->horizontalHeader();
    EXPECT_EQ(view->model->data(view->model->index(0, gui_app::COLUMN_POSITION)).toString(),
              QStringLiteral("Baker at Acme"));

    struct Case {
        int column;
        QStringList ascending;
    };
    const Case cases[] = {
        {gui_app::COLUMN_NAME, {"Ann", "Bea", "Cid"}},
        {gui_app::COLUMN_POSITION, {"Cid", "Ann", "Bea"}},
        {gui_app::COLUMN_LOCATION, {"Ann", "Bea", "Cid"}},
        {gui_app::COLUMN_YEARS, {"Cid", "Bea", "Ann"}},
        {gui_app::COLUMN_SKILLS, {"Cid", "Bea", "Ann"}},
        {gui_app::COLUMN_EMAIL, {"Cid", "Bea", "Ann"}},
        {gui_app::COLUMN_PHONE, {"Cid", "Ann", "Bea"}},
        {gui_app::COLUMN_ADDED, {"Cid", "Bea", "Ann"}},
    };
    for (const Case& c : cases) {
        // Besides sorting, sortByColumn moves the header's indicator to the column. The click
        // below thus lands on the section already sorted ascending, which turns the order instead
        // of starting a new one.
        view->table->sortByColumn(c.column, Qt::AscendingOrder);
        ASSERT_TRUE(settle());
        EXPECT_EQ(names_in(*view->model), c.ascending) << "column " << c.column;
        EXPECT_EQ(header->sortIndicatorSection(), c.column);
        // A click on the header turns the order.
        const int x = header->sectionViewportPosition(c.column) + 5;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, 5));
        ASSERT_TRUE(settle());
        QStringList descending = c.ascending;
        // Plain reversal is a valid expectation because no two candidates share a value in any
        // column; with ties the store could order the equal rows either way.
        std::reverse(descending.begin(), descending.end());
        EXPECT_EQ(names_in(*view->model), descending) << "column " << c.column;
        EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    }
}

// The stored record carries markup, an entity and a script link on purpose. Plain text read back
// from the pane shows whether each was escaped exactly once: "&amp;" must still read "&amp;", not
// "&", and the tags must be visible characters.
TEST_F(CandidatesViewTest, TheDetailPaneShowsTheSelectedCandidateAsPlainText) {
    const nlohmann::json record = {
        {"name", "Mallory <b>Bold</b> & Co"},
        {"email", "mallory@example.com"},
        {"phone", "+44 20 7946 0958"},
        {"current_location", "Leeds"},
        {"total_experience_years", 6.5},
        {"linkedin_url", "linkedin.com/in/mallory"},
        {"github_url", "javascript:alert(1)"},
        {"profile_summary", "Builds <script>alert('x')</script> pipelines &amp; more."},
        {"experiences",
         {{{"job_title", "Data Engineer"},
           {"company_name", "Quillmark"},
           {"start_date", "2021-03"},
           {"currently_working", true},
           {"description", "Kept the <i>lake</i> clean."}}}},
        {"educations",
         {{{"degree", "Bachelor of Science"},
           {"field_of_study", "Physics"},
           {"college_name", "University of Leeds"},
           {"start_year", 2012},
           {"end_year", 2015}}}},
        {"projects",
         {{{"project_name", "Tidewater"},
           {"tech_stack", "Rust, Kafka"},
           {"project_url", "https://example.com/tidewater"}}}},
        {"certifications",
         {{{"certificate_name", "CKA"},
           {"issuing_organization", "CNCF"},
           {"issue_date", "2022-05"}}}},
        {"skills", {"Python", "SQL"}},
    };
    // Saved without a date of its own, so the record gets the time of the save and sorts before
    // the person dated 2020 below. That is why row 0 is Mallory further down.
    ASSERT_TRUE(
        save_to_db::save_parsed_resume(record, "Mallory CV.pdf", "/nowhere/abc.pdf", "hash-m"));
    insert_candidate("Other Person", "other@example.com", "2020-01-01 00:00:00");
    open_view();
    ASSERT_EQ(view->model->rowCount(), 2);
    // Zero stands for "no candidate selected"; while it holds, Delete has nobody to act on and
    // stays disabled.
    EXPECT_EQ(view->selected_id(), 0);
    EXPECT_FALSE(view->delete_btn->isEnabled());

    select_row(0);
    ASSERT_NE(view->selected_id(), 0);
    const QString text = view->detail->toPlainText();
    for (const char* wanted :
         {"Mallory <b>Bold</b> & Co", "mallory@example.com", "+44 20 7946 0958", "Leeds",
          "6.5 years", "Builds <script>alert('x')</script> pipelines &amp; more.",
          "Data Engineer at Quillmark", "Present", "Kept the <i>lake</i> clean.",
          "Bachelor of Science, Physics", "University of Leeds", "2012 \u2013 2015", "Tidewater",
          "Rust, Kafka", "CKA", "CNCF", "Python, SQL", "Mallory CV.pdf", "javascript:alert(1)"}) {
        EXPECT_TRUE(text.contains(QString::fromUtf8(wanted))) << wanted << "\n"
                                                              << text.toStdString();
    }
    const QString html = view->detail->toHtml();
    EXPECT_TRUE(html.contains(QStringLiteral("mailto:mallory@example.com")));
    EXPECT_TRUE(html.contains(QStringLiteral("https://linkedin.com/in/mallory")));
    EXPECT_FALSE(html.contains(QStringLiteral("href=\"javascript")));
    EXPECT_TRUE(view->delete_btn->isEnabled());

    // The links: the e-mail opens the desktop's mail program, "copy" puts the
    // phone on the clipboard, other schemes do nothing.
    view->detail->anchorClicked(QUrl(QStringLiteral("mailto:mallory@example.com")));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("mailto"));
    // The handler is driven by raising the signal, so no click position in the laid-out page has
    // to be worked out. This link is the view's own command and goes to the clipboard; opened
    // therefore stays at one entry, as the check after the file link confirms.
    view->detail->anchorClicked(QUrl(QString::fromLatin1(gui_app::COPY_PHONE_LINK)));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("+44 20 7946 0958"));
    view->detail->anchorClicked(QUrl(QStringLiteral("file:///etc/passwd")));
    EXPECT_EQ(opened.size(), 1u);

    // Another row, another page; the list's refresh keeps the selection.
    select_row(1);
    EXPECT_TRUE(view->detail->toPlainText().contains(QStringLiteral("Other Person")));
    const long long other = view->selected_id();
    // Dated 2030 so that it sorts first and pushes the others down: the selected person moves from
    // row 1 to row 2. The selection has to follow the id, as keeping the row number would silently
    // switch to Mallory.
    insert_candidate("Newest Person", "newest@example.com", "2030-01-01 00:00:00");
    ASSERT_TRUE(spin_until([&] { return view->model->rowCount() == 3; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(view->selected_id(), other);
    EXPECT_EQ(view->table->currentIndex().row(), 2);
    EXPECT_TRUE(view->detail->toPlainText().contains(QStringLiteral("Other Person")));
}

// A new search or sort clears the pane; choosing the same candidate again
// shows them again, not the "Select a candidate" line.
TEST_F(CandidatesViewTest, ACandidateChosenAgainAfterASearchOrASortIsShownAgain) {
    insert_candidate("Ada Lovelace", "ada@example.com", "2024-01-01 09:00:00", "London", 12.5,
                     {"Python"});
    insert_candidate("Grace Hopper", "grace@example.com", "2024-02-01 09:00:00", "New York", 30,
                     {"COBOL"});
    // With an hour between refreshes, the steps of the cases are what changes the list and the
    // pane; a refresh on the timer could otherwise refill the pane and hide a failure.
    open_view(1h);
    // Searching and sorting move her, so the row is looked up before each selection. -1 means she
    // is not listed, and the ASSERT_GE before each use stops the test in that case.
    const auto row_of_ada = [&] {
        for (int row = 0; row < view->model->rowCount(); ++row) {
            if (view->model->row_at(row)->name == QStringLiteral("Ada Lovelace")) {
                return row;
            }
        }
        return -1;
    };
    struct Case {
        const char* name;
        std::function<void()> clear;
    };
    // The cases build on each other: the second removes the first one's search text, and the last
    // turns the order the third set up. Each starts with Ada selected, because the loop selects
    // her again at its end.
    const Case cases[] = {
        {"typed a search that still lists her", [&] { type(QStringLiteral("lovelace")); }},
        {"cleared the search", [&] { type(QString()); }},
        {"sorted by name",
         [&] {
             view->table->sortByColumn(gui_app::COLUMN_NAME, Qt::AscendingOrder);
             ASSERT_TRUE(settle());
         }},
        {"turned the order",
         [&] {
             view->table->sortByColumn(gui_app::COLUMN_NAME, Qt::DescendingOrder);
             ASSERT_TRUE(settle());
         }},
    };
    ASSERT_GE(row_of_ada(), 0);
    select_row(row_of_ada());
    ASSERT_TRUE(view->detail->toPlainText().startsWith(QStringLiteral("Ada Lovelace")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.clear();
        ASSERT_EQ(view->selected_id(), 0);
        ASSERT_TRUE(view->detail->toPlainText().startsWith(QStringLiteral("Select a candidate")));
        ASSERT_GE(row_of_ada(), 0);
        // The same id as before the clearing. A view that skipped the reading because this
        // candidate was the last one shown would leave the "Select a candidate" line standing.
        select_row(row_of_ada());
        EXPECT_NE(view->selected_id(), 0);
        EXPECT_TRUE(view->detail->toPlainText().startsWith(QStringLiteral("Ada Lovelace")))
            << view->detail->toPlainText().toStdString();
        EXPECT_TRUE(view->delete_btn->isEnabled());
    }
}

// Another candidate's page opens at its top, with their name and contact in
// view, however far the previous page was scrolled; the same candidate's page
// read again keeps where the user scrolled to.
TEST_F(CandidatesViewTest, AnotherCandidatesPageOpensAtItsTopTheSameOneKeepsItsPlace) {
    // Two hundred lines make each page taller than the pane, so there is something to scroll. The
    // two summaries have the same number of lines, so a position carried over from one page would
    // be valid on the other and would show.
    for (const char* name : {"First Long", "Second Long"}) {
        std::string summary;
        for (int i = 0; i < 200; ++i) {
            summary += std::string(name) + " summary line " + std::to_string(i) + "\n";
        }
        ASSERT_TRUE(save_to_db::save_parsed_resume(
            {{"name", name},
             {"email", std::string(name[0] == 'F' ? "first" : "second") + "@example.com"},
             {"profile_summary", summary}},
            std::string(name) + ".pdf", "/srv/elsewhere/x.pdf", std::string("hash-") + name));
    }
    open_view(1h);
    view->window->resize(1000, 600);
    ASSERT_EQ(view->model->rowCount(), 2);
    QScrollBar* bar = view->detail->verticalScrollBar();
    select_row(0);
    // The name is read from the list, not assumed: both saves may fall into the same second, which
    // leaves their order open.
    const QString first = view->model->row_at(0)->name;
    ASSERT_TRUE(spin_until([&] { return bar->maximum() > 0; }));
    bar->setValue(bar->maximum() / 2);
    // The value is read back instead of computed, because it is what the scroll bar really took;
    // the comparison after the refresh is against this.
    const int read_to = bar->value();
    ASSERT_GT(read_to, 0);

    // Read again (the view's refresh): the place is kept.
    view->refresh();
    ASSERT_TRUE(settle());
    EXPECT_EQ(bar->value(), read_to);

    select_row(1);
    ASSERT_TRUE(view->detail->toPlainText().startsWith(view->model->row_at(1)->name));
    EXPECT_EQ(bar->value(), 0);
    // The second page is scrolled away too, so the zero expected after going back to the first
    // candidate has to come from opening their page at its top and not from a bar that was already
    // there.
    bar->setValue(bar->maximum() / 2);
    select_row(0);
    ASSERT_TRUE(view->detail->toPlainText().startsWith(first));
    EXPECT_EQ(bar->value(), 0);
}

// What a tooltip shows: Qt draws a tooltip that looks like markup as rich
// text.
QString shown_tooltip(const QString& tooltip) {
    // Imitates Qt's own decision, so a tooltip may be passed on plain or escaped as long as the
    // user sees the right text. A raw "<i>Leeds</i>" would be taken for markup and come back as
    // "Leeds", which fails the comparison.
    return Qt::mightBeRichText(tooltip) ? QTextDocumentFragment::fromHtml(tooltip).toPlainText()
                                        : tooltip;
}

// The list's cells and the Open resume button show stored names and paths
// in their tooltips as typed: "<b>" or "&amp;" in them is text, as in the
// cells and the detail pane.
TEST_F(CandidatesViewTest, TooltipsShowStoredTextAndPathsAsText) {
    fs::create_directories(dir->path() / "<i>team &amp; co");
    const std::string file = dir->write("<i>team &amp; co/<b>cv.pdf", "%PDF-1.4\n");
    ASSERT_TRUE(save_to_db::save_parsed_resume({{"name", "Mallory <b>Bold</b> &amp; Co"},
                                                {"email", "m@example.com"},
                                                {"current_location", "<i>Leeds</i>"},
                                                {"skills", {"<script>x</script>"}}},
                                               "cv.pdf", file, "hash-markup"));
    open_view(1h);
    ASSERT_EQ(view->model->rowCount(), 1);
    struct Case {
        int column;
        QString text;
    };
    const Case cases[] = {
        {gui_app::COLUMN_NAME, QStringLiteral("Mallory <b>Bold</b> &amp; Co")},
        {gui_app::COLUMN_LOCATION, QStringLiteral("<i>Leeds</i>")},
        {gui_app::COLUMN_SKILLS, QStringLiteral("<script>x</script>")},
    };
    // The display text is compared as it is, since cells are drawn as plain text; the tooltip
    // first goes through shown_tooltip(), since Qt may draw it as rich text.
    for (const Case& c : cases) {
        const QModelIndex cell = view->model->index(0, c.column);
        EXPECT_EQ(view->model->data(cell).toString(), c.text);
        EXPECT_EQ(shown_tooltip(view->model->data(cell, Qt::ToolTipRole).toString()), c.text)
            << view->model->data(cell, Qt::ToolTipRole).toString().toStdString();
    }
    select_row(0);
    ASSERT_TRUE(view->open_btn->isEnabled());
    EXPECT_EQ(shown_tooltip(view->open_btn->toolTip()),
              QStringLiteral("Open ") + QString::fromStdString(file))
        << view->open_btn->toolTip().toStdString();
    // Removing the file makes the click take the other branch, in which the button gets a new
    // tooltip about the missing file. That text names the path as well and needs the same
    // escaping.
    fs::remove(file);
    QTest::mouseClick(view->open_btn, Qt::LeftButton);
    EXPECT_TRUE(shown_tooltip(view->open_btn->toolTip()).contains(QString::fromStdString(file)))
        << view->open_btn->toolTip().toStdString();
}

// Needs neither window nor store: resume_opening() decides from a CandidateDetail and the file
// system, so the details are built by hand.
TEST(ResumeOpening, TheButtonFollowsWhetherTheStoredFileCanBeReadHere) {
    test_support::TempDir dir;
    const std::string here = dir.write("cv.pdf", "%PDF-1.4\n");
    const std::string locked = dir.write("locked.pdf", "%PDF-1.4\n");
    ::chmod(locked.c_str(), 0);
    // The superuser reads files whatever their permission bits say. When the tests run as root, as
    // in many containers, the file without permissions is readable after all and the expected
    // answer turns round.
    const bool root_reads_all = ::geteuid() == 0;

    struct Case {
        std::vector<QString> paths;
        bool enabled;
        QString tooltip_holds;
    };
    // Besides the readable file there are a path that is not on this machine, a directory (it
    // exists but is no file), a file without read permission and a relative path. No file at all
    // and a file with an empty path both count as having none.
    const Case cases[] = {
        {{QString::fromStdString(here)}, true, QString::fromStdString(here)},
        {{QStringLiteral("/srv/resume-parser/resumes/abc.pdf")},
         false,
         QStringLiteral("/srv/resume-parser/resumes/abc.pdf")},
        {{QString::fromStdString(dir.path().string())},
         false,
         QString::fromStdString(dir.path().string())},
        {{QString::fromStdString(locked)}, root_reads_all, QString::fromStdString(locked)},
        {{QStringLiteral("resumes/abc.pdf")}, false, QStringLiteral("resumes/abc.pdf")},
        {{}, false, QStringLiteral("No resume file")},
        {{QString()}, false, QStringLiteral("No resume file")},
    };
    for (const Case& c : cases) {
        gui_app::CandidateDetail detail;
        for (const QString& path : c.paths) {
            detail.files.push_back({QStringLiteral("cv.pdf"), path, QStringLiteral("2024")});
        }
        const gui_app::ResumeOpening opening = gui_app::resume_opening(detail);
        const std::string shown = c.paths.empty() ? "(none)" : c.paths[0].toStdString();
        EXPECT_EQ(opening.enabled, c.enabled) << shown;
        EXPECT_TRUE(opening.tooltip.contains(c.tooltip_holds)) << opening.tooltip.toStdString();
        // The hint about the parser's machine belongs to a path that is stored but not usable
        // here. Without a path there is nothing to point to, so those cases are left out.
        if (!c.enabled && !c.paths.empty() && !c.paths[0].isEmpty()) {
            EXPECT_TRUE(opening.tooltip.contains(QStringLiteral("on the machine of the parser")))
                << opening.tooltip.toStdString();
        }
    }
}

TEST_F(CandidatesViewTest, OpenResumeOpensAFileKeptHereAndOnlyThat) {
    const std::string here = dir->write("stored.pdf", "%PDF-1.4\n");
    ASSERT_TRUE(save_to_db::save_parsed_resume({{"name", "Local File"}, {"email", "l@example.com"}},
                                               "Local CV.pdf", here, "hash-local"));
    ASSERT_TRUE(save_to_db::save_parsed_resume(
        {{"name", "Remote File"}, {"email", "r@example.com"}}, "Remote CV.pdf",
        "/srv/resume-parser/resumes/remote.pdf", "hash-remote"));
    open_view();
    ASSERT_EQ(view->model->rowCount(), 2);
    EXPECT_FALSE(view->open_btn->isEnabled());

    // Both may be saved in the same second, so the list decides which row is the local file. The
    // list has two rows, which makes 1 - local the other one.
    const int local = view->model->row_of(view->model->row_at(0)->name == "Local File"
                                              ? view->model->row_at(0)->id
                                              : view->model->row_at(1)->id);
    select_row(local);
    ASSERT_TRUE(view->open_btn->isEnabled());
    QTest::mouseClick(view->open_btn, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(here)));

    select_row(1 - local);
    EXPECT_FALSE(view->open_btn->isEnabled());
    EXPECT_TRUE(view->open_btn->toolTip().contains(
        QStringLiteral("/srv/resume-parser/resumes/remote.pdf")));
    // Qt gives a disabled button no click, so the number of opened addresses must stay at one.
    QTest::mouseClick(view->open_btn, Qt::LeftButton);
    EXPECT_EQ(opened.size(), 1u);
}

// The file went after the detail was read (moved or deleted by another
// program): Open resume says so instead of handing the desktop a file that is
// not there. The desktop's own opening failing is said too.
TEST_F(CandidatesViewTest, OpenResumeSaysSoWhenTheFileHasGoneOrCannotBeOpened) {
    const std::string here = dir->write("gone.pdf", "%PDF-1.4\n");
    const std::string kept = dir->write("kept.pdf", "%PDF-1.4\n");
    ASSERT_TRUE(save_to_db::save_parsed_resume({{"name", "Gone File"}, {"email", "g@example.com"}},
                                               "Gone CV.pdf", here, "hash-gone"));
    ASSERT_TRUE(save_to_db::save_parsed_resume({{"name", "Kept File"}, {"email", "k@example.com"}},
                                               "Kept CV.pdf", kept, "hash-kept"));
    // A refresh between removing the file and the click would read the detail again and disable
    // the button early; an hour keeps the view on what it knew when the candidate was selected.
    open_view(1h);
    ASSERT_EQ(view->model->rowCount(), 2);
    const int gone = view->model->row_at(0)->name == QStringLiteral("Gone File") ? 0 : 1;
    select_row(gone);
    ASSERT_TRUE(view->open_btn->isEnabled());

    fs::remove(here);
    QTest::mouseClick(view->open_btn, Qt::LeftButton);
    // The streamed part is evaluated when the check fails, and then the list has an entry, so
    // reading opened[0] is in order here.
    EXPECT_TRUE(opened.empty()) << opened[0].toString().toStdString();
    EXPECT_TRUE(view->message_label->text().contains(QStringLiteral("no longer")))
        << view->message_label->text().toStdString();
    EXPECT_TRUE(view->message_label->text().contains(QString::fromStdString(here)))
        << view->message_label->text().toStdString();
    EXPECT_FALSE(view->open_btn->isEnabled());
    EXPECT_TRUE(view->open_btn->toolTip().contains(QString::fromStdString(here)));

    // The desktop has no program for it: the view says it could not be
    // opened rather than nothing at all.
    open_answer = false;
    select_row(1 - gone);
    ASSERT_TRUE(view->open_btn->isEnabled());
    QTest::mouseClick(view->open_btn, Qt::LeftButton);
    // The recorder notes the address before it answers false: the view did try to open this file,
    // unlike the missing one, which must not reach the desktop at all.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(kept)));
    EXPECT_TRUE(view->message_label->text().contains(QStringLiteral("could not be opened")))
        << view->message_label->text().toStdString();
    EXPECT_TRUE(view->message_label->text().contains(QString::fromStdString(kept)))
        << view->message_label->text().toStdString();
}

TEST_F(CandidatesViewTest, ExportWritesEveryMatchNotOnlyTheRowsInView) {
    // Twenty more than one page, so an export made from the loaded rows would come out too short.
    // Even numbers live in Leeds and odd ones in York, which gives the filter below TOTAL / 2
    // matches.
    constexpr int TOTAL = CandidatesModel::PAGE_SIZE + 20;
    {
        auto connection = db::get_connection();
        auto cursor = connection.cursor();
        for (int i = 0; i < TOTAL; ++i) {
            cursor.execute(
                "INSERT INTO talvane_candidates (name, email, phone, current_location) VALUES "
                "(%s, %s, %s, %s)",
                {"Export " + std::to_string(i), "e" + std::to_string(i) + "@example.com",
                 "+44 20 " + std::to_string(1000 + i), i % 2 == 0 ? "Leeds" : "York"});
        }
        connection.commit();
        cursor.close();
        connection.close();
    }
    open_view();
    ASSERT_EQ(view->model->rowCount(), CandidatesModel::PAGE_SIZE);

    // Cancelled: nothing is written.
    export_answer.clear();
    // The empty file name stands for a cancelled dialog. The title shows that the question was
    // asked, and the empty message that no export was started.
    QTest::mouseClick(view->export_btn, Qt::LeftButton);
    ASSERT_EQ(export_titles.size(), 1u);
    EXPECT_TRUE(view->message_label->text().isEmpty());

    const fs::path file = dir->path() / "all.csv";
    export_answer = QString::fromStdString(file.string());
    QTest::mouseClick(view->export_btn, Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] {
        return view->message_label->text().startsWith(QStringLiteral("Exported"));
    })) << view->message_label->text().toStdString();
    EXPECT_EQ(view->message_label->text(),
              QStringLiteral("Exported %1 candidates to %2.").arg(TOTAL).arg(export_answer));
    EXPECT_TRUE(view->export_btn->isEnabled());

    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    ASSERT_GE(text.size(), 3u);
    // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding. It is cut
    // off before parsing, as it would otherwise become part of the first column's name.
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    const auto rows = read_csv(text.substr(3));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(TOTAL + 1));
    EXPECT_EQ(rows[0], db::csv_columns());
    // Starts at the number of columns, meaning "not found", so the ASSERT_LT below fails cleanly
    // instead of the loop indexing past a row. Searching for "hone" accepts the heading with a
    // capital or a small P.
    std::size_t phone_column = rows[0].size();
    for (std::size_t i = 0; i < rows[0].size(); ++i) {
        if (rows[0][i].find("hone") != std::string::npos) {
            phone_column = i;
        }
    }
    ASSERT_LT(phone_column, rows[0].size());
    for (std::size_t row = 1; row < rows.size(); ++row) {
        // A phone number is no formula.
        EXPECT_EQ(rows[row][phone_column].substr(0, 5), "'+44 ") << row;
    }

    // With a filter only its matches.
    view->location_edit->setText(QStringLiteral("york"));
    ASSERT_TRUE(settle());
    const fs::path york = dir->path() / "york.csv";
    export_answer = QString::fromStdString(york.string());
    QTest::mouseClick(view->export_btn, Qt::LeftButton);
    // The message of the first export still begins with "Exported", so the new file's path is part
    // of the condition; without it the file could be read before it has been written.
    ASSERT_TRUE(spin_until([&] {
        return view->message_label->text().startsWith(QStringLiteral("Exported")) &&
               view->message_label->text().contains(QString::fromStdString(york.string()));
    }));
    std::ifstream york_in(york, std::ios::binary);
    std::stringstream york_content;
    york_content << york_in.rdbuf();
    EXPECT_EQ(read_csv(york_content.str().substr(3)).size(),
              static_cast<std::size_t>(TOTAL / 2 + 1));

    // A file that cannot be written is said so, and nothing is left behind.
    export_answer = QString::fromStdString((dir->path() / "missing" / "x.csv").string());
    QTest::mouseClick(view->export_btn, Qt::LeftButton);
    ASSERT_TRUE(spin_until(
        [&] { return view->message_label->text().contains(QStringLiteral("export failed")); }));
    // The folder did not exist before, and a failed export must not have created it either.
    EXPECT_FALSE(fs::exists(dir->path() / "missing"));
}

TEST_F(CandidatesViewTest, DeleteAsksNamingTheCandidateThenDeletes) {
    // The stored hash is the real SHA-256 of the bytes written, so the record and the file on disk
    // agree, and the file is expected to go with the candidate at the end. The second candidate's
    // file does not exist here.
    const std::string content = "%PDF-1.4 forget me\n";
    const std::string file = dir->write("kept.pdf", content);
    ASSERT_TRUE(save_to_db::save_parsed_resume({{"name", "Forget Me"},
                                                {"email", "forget@example.com"},
                                                {"skills", {"Python"}},
                                                {"experiences", {{{"job_title", "Analyst"}}}}},
                                               "Forget Me.pdf", file, sha256_hex(content)));
    ASSERT_TRUE(save_to_db::save_parsed_resume(
        {{"name", "Keep Me"}, {"email", "keep@example.com"}, {"skills", {"Python"}}}, "Keep Me.pdf",
        "/srv/elsewhere/keep.pdf", "hash-keep"));
    open_view();
    const int row = view->model->row_at(0)->name == QStringLiteral("Forget Me") ? 0 : 1;
    select_row(row);
    ASSERT_TRUE(view->delete_btn->isEnabled());

    // Refused: nothing changes.
    confirm_answer = false;
    QTest::mouseClick(view->delete_btn, Qt::LeftButton);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(questions[0].contains(QStringLiteral("Delete Forget Me and everything")))
        << questions[0].toStdString();
    ASSERT_TRUE(settle());
    EXPECT_EQ(store_test::count("talvane_candidates"), 2);

    confirm_answer = true;
    QTest::mouseClick(view->delete_btn, Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] {
        return view->message_label->text() == QStringLiteral("Deleted Forget Me.");
    })) << view->message_label->text().toStdString();
    // The message and the refreshed list arrive separately, so the list is waited for as well
    // before its rows are compared.
    ASSERT_TRUE(spin_until([&] { return view->model->rowCount() == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(names_in(*view->model), QStringList{"Keep Me"});
    EXPECT_EQ(view->count_label->text(), QStringLiteral("1 candidate matches"));
    EXPECT_EQ(view->selected_id(), 0);
    EXPECT_FALSE(view->delete_btn->isEnabled());
    EXPECT_EQ(store_test::count("talvane_candidates"), 1);
    // The remaining counts show how far the deletion goes. Both candidates had Python: one of the
    // two links is left, and the skill itself stays because Keep Me still uses it. The single
    // experience belonged to the deleted candidate.
    EXPECT_EQ(store_test::count("talvane_candidate_resumes"), 1);
    EXPECT_EQ(store_test::count("talvane_candidate_experiences"), 0);
    EXPECT_EQ(store_test::count("talvane_candidate_skills"), 1);
    EXPECT_EQ(store_test::count("talvane_skills"), 1);
    EXPECT_FALSE(fs::exists(file));
}

// The view follows saves: after a "Successfully processed" line, and on its
// timer.
TEST_F(CandidatesViewTest, ACandidateSavedElsewhereAppearsWithoutReopening) {
    open_view();
    // Only the line brings it: the timer is slowed down.
    view->set_refresh_interval(1h);
    ASSERT_EQ(view->model->rowCount(), 0);
    insert_candidate("Late Arrival", "late@example.com", "2024-05-05 10:00:00");
    // The row is inserted before the line is logged, so the reading that the line sets off is
    // bound to find it. The other way round it could read too early, and with the timer at an hour
    // nothing would look again.
    app->append_log(
        QStringLiteral("Successfully processed: Late Arrival (late@example.com) | "
                       "Candidate ID: 1 | late.pdf"));
    ASSERT_TRUE(spin_until([&] { return view->model->rowCount() == 1; }));
    EXPECT_EQ(view->count_label->text(), QStringLiteral("1 candidate matches"));

    view->set_refresh_interval(50ms);
    // No line is logged this time, so the timer is left to find the row. It carries a later date
    // than the first and must therefore stand above it.
    insert_candidate("Timer Arrival", "timer@example.com", "2024-05-06 10:00:00");
    ASSERT_TRUE(spin_until([&] { return view->model->rowCount() == 2; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(names_in(*view->model), (QStringList{"Timer Arrival", "Late Arrival"}));
}

// A file locked by another connection: a query gives up after its busy
// time-out and the view says so; while the next one waits the user types on
// and the main window takes its lines; once the lock is gone the search
// typed meanwhile is answered and the message goes.
TEST_F(CandidatesViewTest, ALockedStoreShowsItsReasonAndBothWindowsStayUsable) {
    // Statistics are read in the background from the current store. They have to be finished
    // before the store is pointed at another file.
    ASSERT_TRUE(wait_for_stats());
    const fs::path file = dir->path() / "locked.db";
    // A file of its own meets the lock's condition that nobody else has it open: the window has
    // been working on resumes.db. It is filled before the lock is taken, as afterwards not even
    // this test could write to it.
    store_test::use_sqlite(file);
    db::ensure_candidate_search();
    insert_candidate("Behind Lock", "lock@example.com", "2024-01-01 00:00:00");
    insert_candidate("Other Side", "other@example.com", "2024-01-02 00:00:00");
    {
        ExclusiveFileLock lock(file.string());
        // No waiting for the first answers, which cannot come while the lock is held. The refresh
        // of an hour keeps further queries from being started by the timer.
        open_view(1h, false);
        ASSERT_TRUE(spin_until(
            [&] {
                return view->message_label->text().contains(
                    QStringLiteral("could not be searched"));
            },
            30s))
            << view->message_label->text().toStdString();
        EXPECT_EQ(view->model->rowCount(), 0);
        EXPECT_EQ(view->count_label->text(), QStringLiteral("No answer from the store"));

        // A 1 ms timer on the window's own thread serves as its pulse: it can tick only while the
        // event loop runs, so more ticks during the locked search mean that the query is not
        // waiting on that thread.
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start();
        QTest::keyClicks(view->search_edit, QStringLiteral("behind"));
        // The model takes the words over once the debounce has passed, so from here on the typed
        // search has been asked for, and the check for busy() that follows refers to it.
        ASSERT_TRUE(spin_until([&] { return view->model->search().words == "behind"; }));
        // The search waits at the lock; the windows do not.
        EXPECT_TRUE(view->busy());
        app->append_log(QStringLiteral("a line while the store is locked"));
        ASSERT_TRUE(wait_for_lines(2));
        const int seen = ticks;
        EXPECT_TRUE(spin_until([&] { return ticks > seen + 5; }));
        EXPECT_EQ(view->search_edit->text(), QStringLiteral("behind"));
    }
    // Should the typed search give up just before the lock went, the
    // reading asked for now answers it.
    view->refresh();
    // The lock went with the end of the block above. One row is the proof that the typed search
    // was answered: an unfiltered list would show two.
    ASSERT_TRUE(spin_until([&] { return view->model->rowCount() == 1; }, 30s));
    ASSERT_TRUE(settle(30s));
    EXPECT_EQ(names_in(*view->model), QStringList{"Behind Lock"});
    EXPECT_TRUE(view->message_label->text().isEmpty()) << view->message_label->text().toStdString();
    EXPECT_EQ(view->count_label->text(), QStringLiteral("1 candidate matches"));
}

TEST_F(CandidatesViewTest, AnUnreachableStoreShowsItsReasonUntilItIsBack) {
    insert_candidate("Still Here", "here@example.com", "2024-01-01 00:00:00");
    open_view();
    ASSERT_EQ(view->model->rowCount(), 1);
    view->set_refresh_interval(1h);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(wait_for_stats());

    // The path is a plain global that the query workers read too. The timer was slowed down and
    // all readings were waited for above so that no worker is using it while it changes.
    const std::string saved = db::SQLITE_PATH;
    // SQLite creates a missing file but not a missing folder, so opening this path fails, and at
    // once, unlike the locked file, where each query first waits out its time-out.
    db::SQLITE_PATH = (dir->path() / "missing" / "resumes.db").string();
    type(QStringLiteral("still"));
    EXPECT_TRUE(view->message_label->text().contains(QStringLiteral("could not be searched")))
        << view->message_label->text().toStdString();
    EXPECT_EQ(view->count_label->text(), QStringLiteral("No answer from the store"));
    // The main window goes on.
    app->append_log(QStringLiteral("a line while the store is away"));
    ASSERT_TRUE(wait_for_lines(2));
    // The line just logged asks for a statistics reading of its own, so both kinds of reading must
    // be over again before the path is put back.
    ASSERT_TRUE(wait_for_stats());
    ASSERT_TRUE(settle());

    db::SQLITE_PATH = saved;
    view->refresh();
    // The search text "still" has stayed in force and matches Still Here, so this one row shows
    // that the view recovers with the user's search and does not need to be reopened.
    ASSERT_TRUE(spin_until([&] { return view->model->rowCount() == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(view->message_label->text().isEmpty());
    EXPECT_EQ(view->count_label->text(), QStringLiteral("1 candidate matches"));
}

}  // namespace

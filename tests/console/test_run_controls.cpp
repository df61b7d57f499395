// The run controls: Start refused for a path that does not exist (nothing
// changes), Start accepted (counters, labels, running looks, status, console
// line and a run on the trimmed path), Stop (idle looks, the Stop button's
// second disabled colour, status, console line, counters kept), Browse
// (cancelled, chosen and normalised) and Browse while a run goes on.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>

#include <sqlite3.h>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>

#include "console_test_support.h"
#include "db.h"
#include "platform.h"
#include "single_window.h"
#include "watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using console_test::spin_for;
using console_test::spin_until;
using console_test::WindowTest;
using gui_app::ButtonLook;

const QColor WHITE(0xff, 0xff, 0xff);
const QColor SLATE(0x33, 0x41, 0x55);
const QColor MUTED(0x94, 0xa3, 0xb8);
const QColor DIM(0x64, 0x74, 0x8b);
const QColor EMERALD(0x10, 0xb9, 0x81);
const QColor EMERALD_ACTIVE(0x05, 0x96, 0x69);
const QColor RED(0xef, 0x44, 0x44);
const QColor RED_ACTIVE(0xdc, 0x26, 0x26);
const QColor GREEN(0x4a, 0xde, 0x80);
const QColor AMBER(0xfb, 0xbf, 0x24);

const QString START_TEXT = QStringLiteral("\u25B6 Start Processing");
const QString RUNNING_TEXT = QStringLiteral("\u25B6 Running...");
const QString STOP_TEXT = QStringLiteral("\u23F9 Stop Processing");

// How long an upload that is not coming would take to show up: the
// notifier's events and the stand-in's answers arrive within milliseconds.
constexpr auto ABSENCE_WINDOW = 300ms;

int entry_count(const gui_app::ResumeAutomationApp& app) {
    return app.log_text->document()->blockCount() - 1;
}

QString entry_text(const gui_app::ResumeAutomationApp& app, int number) {
    return gui_app::plain_console_text(app.log_text->document()->findBlockByNumber(number).text());
}

QString entry_tag(const gui_app::ResumeAutomationApp& app, int number) {
    const QTextBlock block = app.log_text->document()->findBlockByNumber(number);
    return block.next().charFormat().property(gui_app::TAG_PROPERTY).toString();
}

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

void add_candidate(const std::string& email) {
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(db::SQLITE_PATH.c_str(), &connection), SQLITE_OK);
    // The window's statistics worker may be reading the file right now.
    sqlite3_busy_timeout(connection, 30000);
    const std::string sql =
        "INSERT INTO talvane_candidates (name, email) VALUES ('C', '" + email + "')";
    EXPECT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(connection);
}

void write_file(const fs::path& file) {
    std::ofstream(file, std::ios::binary) << "%PDF-1.4 resume";
}

// Writes under a temporary name and renames into place, as a browser does.
void drop(const fs::path& folder, const std::string& name) {
    write_file(folder / (name + ".part"));
    fs::rename(folder / (name + ".part"), folder / name);
}

std::string look_text(const ButtonLook& look) {
    auto name = [](const QColor& colour) {
        return colour.isValid() ? colour.name().toStdString() : std::string("none");
    };
    return name(look.background) + " " + name(look.foreground) + " " +
           name(look.disabled_foreground) + " " + name(look.active_background) + " " +
           name(look.active_foreground);
}

// One button's state: text, enabled and colours.
void expect_button(const QPushButton* button, const QString& text, bool enabled,
                   const ButtonLook& look) {
    EXPECT_EQ(button->text(), text);
    EXPECT_EQ(button->isEnabled(), enabled) << text.toStdString();
    EXPECT_EQ(look_text(gui_app::button_look(button)), look_text(look)) << text.toStdString();
}

const ButtonLook START_IDLE{EMERALD, WHITE, MUTED, EMERALD_ACTIVE, WHITE};
const ButtonLook START_RUNNING{SLATE, MUTED, MUTED, EMERALD_ACTIVE, WHITE};
const ButtonLook STOP_BUILT{SLATE, MUTED, DIM, RED_ACTIVE, WHITE};
const ButtonLook STOP_RUNNING{RED, WHITE, DIM, RED_ACTIVE, WHITE};
const ButtonLook STOP_STOPPED{SLATE, MUTED, MUTED, RED_ACTIVE, WHITE};

// Everything that a press of a run control may change, except the console.
struct Snapshot {
    QString start_text;
    QString stop_text;
    bool start_enabled;
    bool stop_enabled;
    std::string start_look;
    std::string stop_look;
    QString status;
    QColor status_colour;
    long long stored;
    long long skipped;
    QString total_label;
    QString stored_label;
    QString skipped_label;
    QString entry;

    bool operator==(const Snapshot&) const = default;
};

class RunControlsTest : public console_test::RunWindowTest {
protected:
    Snapshot snapshot() const {
        return {app->start_btn->text(),
                app->stop_btn->text(),
                app->start_btn->isEnabled(),
                app->stop_btn->isEnabled(),
                look_text(gui_app::button_look(app->start_btn)),
                look_text(gui_app::button_look(app->stop_btn)),
                app->status_var(),
                app->status_colour(),
                app->count_newly_stored,
                app->count_skipped,
                app->lbl_total_db->text(),
                app->lbl_newly_saved->text(),
                app->lbl_skipped->text(),
                app->selected_folder()};
    }

    // Posts a line of the test's own and waits for it: every line that the
    // step before posted is in the console by then.
    int settle() {
        const QString sentinel = QStringLiteral("sentinel %1").arg(++_sentinels);
        app->append_log(sentinel);
        EXPECT_TRUE(spin_until([&] {
            return entry_count(*app) > 0 && entry_text(*app, entry_count(*app) - 1) == sentinel;
        }));
        return entry_count(*app) - 1;
    }

    // One SUCCESS and one SKIP entry, so that the counters are not zero.
    void count_one_of_each() {
        app->append_log(QStringLiteral("Successfully processed: Ada | cv.pdf"));
        app->append_log(QStringLiteral("Already processed, skipping: old.pdf"));
        ASSERT_TRUE(spin_until([&] { return app->count_skipped == 1; }));
        ASSERT_EQ(app->count_newly_stored, 1);
    }

    // Waits for a console line that ends with `text`; its number or -1.
    int wait_for_line_ending(const QString& text, std::chrono::milliseconds timeout = 10s) {
        int found = -1;
        spin_until(
            [&] {
                for (int n = 0; n < entry_count(*app); ++n) {
                    if (entry_text(*app, n).endsWith(text)) {
                        found = n;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    QPushButton* browse_button() const {
        for (QPushButton* button : root->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("\U0001F4C1 Browse...")) {
                return button;
            }
        }
        return nullptr;
    }

    std::multiset<std::string> uploaded_names() const {
        std::multiset<std::string> names;
        for (const auto& request : service.requests()) {
            for (const auto& part : request.parts) {
                names.insert(part.filename);
            }
        }
        return names;
    }

    test_support::TempDir place;

private:
    int _sentinels = 0;
};

// ---- Start refused -------------------------------------------------------------

struct RefusedCase {
    const char* name;
    const char* before;
    const char* missing;  // a name under the test's folder, or none
    const char* after;
    // A path as typed, when not under the test's folder: Qt's own resource
    // paths exist for QFileInfo but not on the file system.
    const char* typed_path = nullptr;
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedStartTest : public RunControlsTest,
                         public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedStartTest, ShowsTheErrorBoxAndChangesNothing) {
    const RefusedCase& c = GetParam();
    const QString folder = c.typed_path ? QString::fromUtf8(c.typed_path)
                           : c.missing  ? q(place.path() / c.missing)
                                        : QString();
    const QString typed = QString::fromLatin1(c.before) + folder + QString::fromLatin1(c.after);
    app->set_selected_folder(typed);
    count_one_of_each();
    const int entries_before = settle();
    const Snapshot before = snapshot();
    // A refresh of the statistics would show this candidate.
    add_candidate("new@example.com");

    app->start_btn->click();

    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].title, QStringLiteral("Invalid Folder"));
    EXPECT_EQ(error_calls[0].text, QStringLiteral("The folder path does not exist:\n") + folder);
    EXPECT_TRUE(snapshot() == before) << "Start changed the window";
    EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 0"));
    EXPECT_EQ(app->selected_folder(), typed);
    const int sentinel = settle();
    EXPECT_EQ(sentinel, entries_before + 1) << "Start added a console line";
    EXPECT_FALSE(watcher::is_watcher_running());
    EXPECT_EQ(watcher::live_watcher_workers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedStartTest,
                         ::testing::Values(RefusedCase{"Empty", "", nullptr, ""},
                                           RefusedCase{"Blank", "  \t ", nullptr, " "},
                                           RefusedCase{"Missing", "", "missing", ""},
                                           RefusedCase{"MissingPadded", "  ", "missing", "\t "},
                                           RefusedCase{"QtResourceRoot", "", nullptr, "", ":/"},
                                           RefusedCase{"QtResourceFolder", " ", nullptr, "",
                                                       ":/qt-project.org"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Start accepted ------------------------------------------------------------

struct AcceptedCase {
    const char* name;
    const char* before;
    const char* path;  // under the test's folder
    const char* after;
    bool is_file;
    const char* shown_name;
};

void PrintTo(const AcceptedCase& c, std::ostream* out) {
    *out << c.name;
}

class AcceptedStartTest : public RunControlsTest,
                          public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedStartTest, TakesTheRunningLookAndStartsARunOnTheTrimmedPath) {
    const AcceptedCase& c = GetParam();
    fs::create_directory(place.path() / "watch");
    fs::create_directory(place.path() / "R\u00e9sum\u00e9s 2024");
    write_file(place.path() / "cv.pdf");
    const QString folder = q(place.path()) + QLatin1Char('/') + QString::fromUtf8(c.path);
    const QString typed = QString::fromLatin1(c.before) + folder + QString::fromLatin1(c.after);
    app->set_selected_folder(typed);
    count_one_of_each();
    const int entries_before = settle();
    // Start's refresh of the statistics shows this candidate.
    add_candidate("new@example.com");

    app->start_btn->click();

    EXPECT_TRUE(error_calls.empty());
    // Counters before any event is handled; the labels once Start's reading
    // of the store is in.
    EXPECT_EQ(app->count_newly_stored, 0);
    EXPECT_EQ(app->count_skipped, 0);
    EXPECT_TRUE(app->stats_refresh_busy());
    expect_button(app->start_btn, RUNNING_TEXT, false, START_RUNNING);
    expect_button(app->stop_btn, STOP_TEXT, true, STOP_RUNNING);
    EXPECT_EQ(app->status_var(),
              QStringLiteral("Status: \u25B6 Running on ") + QString::fromUtf8(c.shown_name));
    EXPECT_EQ(app->status_colour(), GREEN);
    EXPECT_GT(console_test::count_pixels(console_test::render(app->status_label), GREEN), 0);
    EXPECT_EQ(app->selected_folder(), typed);
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_total_db->text(), QStringLiteral("Database Candidates: 1"));
    EXPECT_EQ(app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: 0"));
    EXPECT_EQ(app->lbl_skipped->text(), QStringLiteral("Already Stored (Skipped): 0"));

    ASSERT_TRUE(spin_until([&] { return entry_count(*app) > entries_before + 1; }));
    EXPECT_EQ(entry_text(*app, entries_before + 1),
              QStringLiteral("\u25B6 Starting process on folder: ") + folder);
    EXPECT_EQ(entry_tag(*app, entries_before + 1), QStringLiteral("INFO"));
    EXPECT_GT(wait_for_line_ending(QStringLiteral("[INFO] Watcher started on folder: ") + folder),
              entries_before + 1);

    if (c.is_file) {
        // The run ends by itself; the window keeps its running look.
        ASSERT_TRUE(watcher::wait_until_workers_ended(10s));
        settle();
        expect_button(app->start_btn, RUNNING_TEXT, false, START_RUNNING);
        expect_button(app->stop_btn, STOP_TEXT, true, STOP_RUNNING);
    } else {
        EXPECT_TRUE(watcher::wait_until_watching(10s));
        EXPECT_TRUE(watcher::is_watcher_running());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AcceptedStartTest,
    ::testing::Values(AcceptedCase{"Folder", "", "watch", "", false, "watch"},
                      AcceptedCase{"FolderPadded", "  ", "watch", " \t", false, "watch"},
                      AcceptedCase{"FolderEndingInSeparator", " ", "watch/", "", false, ""},
                      AcceptedCase{"NonAsciiFolderWithSpace", " ", "R\u00e9sum\u00e9s 2024", " ",
                                   false, "R\u00e9sum\u00e9s 2024"},
                      AcceptedCase{"ExistingFile", "", "cv.pdf", "  ", true, "cv.pdf"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Stop ------------------------------------------------------------------------

TEST_F(RunControlsTest, StopTakesTheIdleLookAndKeepsTheCounters) {
    fs::create_directory(place.path() / "watch");
    app->set_selected_folder(q(place.path() / "watch"));
    app->start_btn->click();
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    count_one_of_each();
    const int entries_before = settle();

    app->stop_btn->click();

    expect_button(app->start_btn, START_TEXT, true, START_IDLE);
    expect_button(app->stop_btn, STOP_TEXT, false, STOP_STOPPED);
    EXPECT_EQ(app->status_var(), QStringLiteral("Status: \u23F9 Stopped (Idle)"));
    EXPECT_EQ(app->status_colour(), AMBER);
    const QImage status = console_test::render(app->status_label);
    EXPECT_GT(console_test::count_pixels(status, AMBER), 0);
    EXPECT_EQ(console_test::count_pixels(status, GREEN), 0);
    EXPECT_FALSE(watcher::is_watcher_running());
    // The user's line comes first, then the run's own closing line, however
    // quickly the run winds down.
    const int stop_line =
        wait_for_line_ending(QStringLiteral("\u23F9 Processing stopped by user."));
    ASSERT_GT(stop_line, entries_before);
    EXPECT_EQ(entry_text(*app, stop_line), QStringLiteral("\u23F9 Processing stopped by user."));
    EXPECT_EQ(entry_tag(*app, stop_line), QStringLiteral("WARNING"));
    EXPECT_GT(wait_for_line_ending(QStringLiteral("[INFO] Watcher stopped.")), stop_line);
    EXPECT_TRUE(watcher::wait_until_workers_ended(10s));

    settle();
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->count_newly_stored, 1);
    EXPECT_EQ(app->count_skipped, 1);
    EXPECT_EQ(app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: 1"));
    EXPECT_EQ(app->lbl_skipped->text(), QStringLiteral("Already Stored (Skipped): 1"));

    // The next Start resets them.
    app->start_btn->click();
    EXPECT_EQ(app->count_newly_stored, 0);
    EXPECT_EQ(app->count_skipped, 0);
    ASSERT_TRUE(wait_for_stats());
    EXPECT_EQ(app->lbl_newly_saved->text(), QStringLiteral("Newly Stored: 0"));
}

// The disabled Stop button draws its text in "#64748b" until the first Stop
// and in "#94a3b8" from then on; a run in between changes nothing of it.
TEST_F(RunControlsTest, DisabledStopTextColourChangesAtTheFirstStop) {
    expect_button(app->stop_btn, STOP_TEXT, false, STOP_BUILT);
    const QImage built = console_test::render(app->stop_btn);
    EXPECT_GT(console_test::count_pixels(built, DIM), 0);
    EXPECT_EQ(console_test::count_pixels(built, MUTED), 0);

    fs::create_directory(place.path() / "watch");
    app->set_selected_folder(q(place.path() / "watch"));
    app->start_btn->click();
    EXPECT_EQ(gui_app::button_look(app->stop_btn).disabled_foreground, DIM);
    // The disabled Start button of the running look draws "#94a3b8" on
    // "#334155".
    const QImage running_start = console_test::render(app->start_btn);
    EXPECT_GT(console_test::count_pixels(running_start, MUTED), 0);
    EXPECT_GT(console_test::count_pixels(running_start, SLATE), 0);
    EXPECT_EQ(console_test::count_pixels(running_start, EMERALD), 0);
    app->stop_btn->click();

    expect_button(app->stop_btn, STOP_TEXT, false, STOP_STOPPED);
    const QImage stopped = console_test::render(app->stop_btn);
    EXPECT_GT(console_test::count_pixels(stopped, MUTED), 0);
    EXPECT_EQ(console_test::count_pixels(stopped, DIM), 0);

    // A second run and Stop keep the second colour.
    app->start_btn->click();
    app->stop_btn->click();
    expect_button(app->stop_btn, STOP_TEXT, false, STOP_STOPPED);
    EXPECT_GT(console_test::count_pixels(console_test::render(app->stop_btn), MUTED), 0);
}

// ---- Browse ----------------------------------------------------------------------

TEST_F(RunControlsTest, CancelledBrowseChangesNothing) {
    const QString typed =
        QStringLiteral("  ") + q(place.path() / "typed here") + QStringLiteral(" ");
    app->set_selected_folder(typed);
    chooser_answer.clear();
    const int entries_before = settle();
    const Snapshot before = snapshot();
    QPushButton* browse = browse_button();
    ASSERT_NE(browse, nullptr);

    browse->click();

    ASSERT_EQ(chooser_calls.size(), 1u);
    EXPECT_EQ(chooser_calls[0].title, QStringLiteral("Select Resume Folder"));
    EXPECT_EQ(chooser_calls[0].start, typed);
    EXPECT_EQ(settle(), entries_before + 1) << "a cancelled Browse added a console line";
    EXPECT_TRUE(snapshot() == before);
    EXPECT_TRUE(error_calls.empty());
}

struct ChosenCase {
    const char* name;
    bool under_test_folder;  // else relative to the working directory
    const char* answer;
    const char* expected;
};

void PrintTo(const ChosenCase& c, std::ostream* out) {
    *out << c.name;
}

class BrowseTest : public RunControlsTest, public ::testing::WithParamInterface<ChosenCase> {};

TEST_P(BrowseTest, ChosenFolderIsNormalisedIntoTheEntryAndLogged) {
    const ChosenCase& c = GetParam();
    const QString base = c.under_test_folder ? q(place.path()) : QDir::currentPath();
    chooser_answer = c.under_test_folder ? base + QLatin1Char('/') + QString::fromLatin1(c.answer)
                                         : QString::fromLatin1(c.answer);
    const QString expected = base + QLatin1Char('/') + QString::fromLatin1(c.expected);
    const QString typed = QStringLiteral(" as typed ");
    app->set_selected_folder(typed);
    const int entries_before = settle();
    Snapshot before = snapshot();

    browse_button()->click();

    ASSERT_EQ(chooser_calls.size(), 1u);
    EXPECT_EQ(chooser_calls[0].title, QStringLiteral("Select Resume Folder"));
    EXPECT_EQ(chooser_calls[0].start, typed);
    EXPECT_EQ(app->selected_folder(), expected);
    const int sentinel = settle();
    ASSERT_EQ(sentinel, entries_before + 2);
    EXPECT_EQ(entry_text(*app, entries_before + 1),
              QStringLiteral("Selected target folder: ") + expected);
    EXPECT_EQ(entry_tag(*app, entries_before + 1), QStringLiteral("INFO"));
    // Only the entry changed; no run was started.
    before.entry = expected;
    EXPECT_TRUE(snapshot() == before);
    EXPECT_FALSE(watcher::is_watcher_running());
}

INSTANTIATE_TEST_SUITE_P(Answers, BrowseTest,
                         ::testing::Values(ChosenCase{"DotComponents", true, "a/./b/../c", "a/c"},
                                           ChosenCase{"DoubledAndTrailingSeparators", true, "a//c/",
                                                      "a/c"},
                                           ChosenCase{"Relative", false, "rel/./x/../y", "rel/y"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A new choice while a run goes on changes the entry and adds its line; the
// run keeps watching its own folder until a new Start takes the new one.
TEST_F(RunControlsTest, BrowseWhileRunningLeavesTheRunOnItsFolder) {
    const fs::path old_folder = place.path() / "old";
    const fs::path new_folder = place.path() / "new";
    fs::create_directory(old_folder);
    fs::create_directory(new_folder);
    app->set_selected_folder(q(old_folder));
    app->start_btn->click();
    ASSERT_TRUE(watcher::wait_until_watching(10s));
    // The scan's marker line has set the status line by now.
    ASSERT_GE(wait_for_line_ending(QStringLiteral("No resumes found in this folder. Please add new "
                                                  "resumes or choose another folder.")),
              0);
    const QString running_status = app->status_var();

    // Browse and the entry stay usable in the running look.
    ASSERT_TRUE(browse_button()->isEnabled());
    const auto entries = root->findChildren<QLineEdit*>();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries[0]->isEnabled());
    EXPECT_FALSE(entries[0]->isReadOnly());

    chooser_answer = q(new_folder);
    browse_button()->click();
    EXPECT_EQ(app->selected_folder(), q(new_folder));
    EXPECT_GE(wait_for_line_ending(QStringLiteral("Selected target folder: ") + q(new_folder)), 0);
    EXPECT_EQ(app->status_var(), running_status);
    expect_button(app->start_btn, RUNNING_TEXT, false, START_RUNNING);
    expect_button(app->stop_btn, STOP_TEXT, true, STOP_RUNNING);

    drop(new_folder, "in-new.pdf");
    drop(old_folder, "in-old.pdf");
    ASSERT_GE(wait_for_line_ending(QStringLiteral("Candidate ID: 1 | in-old.pdf")), 0);
    spin_for(ABSENCE_WINDOW);
    EXPECT_EQ(uploaded_names(), std::multiset<std::string>{"in-old.pdf"});
    EXPECT_EQ(app->count_newly_stored, 1);

    // Stop and Start again: the run is on the new folder, whose file the
    // initial scan uploads.
    app->stop_btn->click();
    ASSERT_TRUE(watcher::wait_until_workers_ended(10s));
    app->start_btn->click();
    EXPECT_EQ(app->status_var(), QStringLiteral("Status: \u25B6 Running on new"));
    EXPECT_GE(wait_for_line_ending(QStringLiteral("Watcher started on folder: ") + q(new_folder)),
              0);
    ASSERT_GE(wait_for_line_ending(QStringLiteral("| in-new.pdf")), 0);
    EXPECT_EQ(uploaded_names(), (std::multiset<std::string>{"in-old.pdf", "in-new.pdf"}));
}

// A real headless watcher holds the lock of the application directory that
// the window claimed: Start says who watches and starts nothing; once that
// watcher is killed, the next Start takes the lock and runs.
TEST_F(RunControlsTest, StartWaitsForAHeadlessWatcherOfTheSameApplicationFolder) {
    test_support::TempDir home;
    const fs::path downloads = home.path() / "Downloads";
    fs::create_directory(downloads);
    test_support::TempDir logs;
    test_support::WatcherProcess headless(RESUME_WATCHER_PROGRAM, home.path(), service.url(),
                                          logs.path() / "stderr.txt");
    ASSERT_TRUE(headless.wait_for_output("[INFO] Watcher started on folder: "))
        << headless.output();
    ASSERT_EQ(gui_app::claim_window(headless.app_dir(), watched.path().string()),
              gui_app::WindowClaim::OPEN_WITHOUT_LOCK);

    const QString folder = QString::fromStdString(watched.path().string());
    app->set_selected_folder(folder);
    app->start_btn->click();
    ASSERT_EQ(error_calls.size(), 1u);
    EXPECT_EQ(error_calls[0].title, QStringLiteral("Already Watching"));
    EXPECT_EQ(error_calls[0].text.toStdString(),
              "resume-watcher is already watching " + downloads.string() + " (pid " +
                  std::to_string(headless.pid()) +
                  "). Stop it first, so that no file is uploaded twice.");
    EXPECT_FALSE(watcher::is_watcher_running());
    EXPECT_TRUE(app->start_btn->isEnabled());

    headless.signal(SIGKILL);
    ASSERT_TRUE(headless.wait_exit(std::chrono::seconds(10)).has_value());
    app->start_btn->click();
    EXPECT_EQ(error_calls.size(), 1u);
    EXPECT_TRUE(watcher::is_watcher_running());
    EXPECT_EQ(
        test_support::read_text(platform::watcher_lock_file(headless.app_dir())),
        std::to_string(::getpid()) + "\nresume-automation\n" + watched.path().string() + "\n");
    // Holding the lock now, the window answers later starts.
    EXPECT_TRUE(fs::exists(headless.app_dir() / "resume-automation.socket"));
    app->stop_btn->click();
    ASSERT_TRUE(watcher::wait_until_workers_ended(10s));
    // A closed window leaves no socket file behind.
    close_window();
    std::error_code error;
    EXPECT_FALSE(fs::exists(headless.app_dir() / "resume-automation.socket", error));
}

// A fresh account's download folder may not exist yet: Start offers to make
// it (Yes makes it and starts the run, No changes nothing); any other
// missing folder gets the error box alone.
TEST_F(RunControlsTest, AMissingDownloadFolderIsOfferedToBeMadeAndNoOtherFolderIs) {
    struct Case {
        const char* name;
        bool is_default;
        bool answer;
        bool made;
    };
    for (const Case& c :
         {Case{"default, yes", true, true, true}, Case{"default, no", true, false, false},
          Case{"other folder", false, true, false}}) {
        SCOPED_TRACE(c.name);
        error_calls.clear();
        question_calls.clear();
        const fs::path missing = watched.path() / c.name / "Downloads";
        const QString folder = QString::fromStdString(missing.string());
        app->default_folder =
            c.is_default ? folder : QString::fromStdString((watched.path() / "elsewhere").string());
        question_answer = c.answer;
        app->set_selected_folder(folder);
        app->start_btn->click();

        const QString text = QStringLiteral("The folder path does not exist:\n") + folder;
        if (c.is_default) {
            ASSERT_EQ(question_calls.size(), 1u);
            EXPECT_EQ(question_calls[0].title, QStringLiteral("Invalid Folder"));
            EXPECT_TRUE(question_calls[0].text.startsWith(text))
                << question_calls[0].text.toStdString();
            EXPECT_TRUE(error_calls.empty());
        } else {
            EXPECT_TRUE(question_calls.empty());
            ASSERT_EQ(error_calls.size(), 1u);
            EXPECT_EQ(error_calls[0].text, text);
        }
        EXPECT_EQ(fs::is_directory(missing), c.made);
        EXPECT_EQ(watcher::is_watcher_running(), c.made);
        if (c.made) {
            ASSERT_TRUE(watcher::wait_until_watching(std::chrono::seconds(10)));
            app->stop_btn->click();
            ASSERT_TRUE(watcher::wait_until_workers_ended(std::chrono::seconds(10)));
        }
    }
}

}  // namespace

// The Candidates view on a large store: the time from opening the view to its
// first page and to its count, the longest stall of the GUI thread while a
// two-word search is typed and while the list is scrolled fast, and the time
// from the last keystroke to its first page. The store gets N candidates
// (default 100,000; the first argument) with 10 skills, 3 experiences and 1
// education each, written as another program would (plain multi-row
// inserts), then the search is built on it. Stalls are the longest gaps
// between the ticks of a 1 ms timer, beside the same measure over an idle
// event loop. Runs on Qt's offscreen platform, on SQLite and, with
// RESUME_TEST_MYSQL_PORT set, on MariaDB.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include "candidates.h"
#include "candidates_view.h"
#include "console_bench_support.h"
#include "db.h"
#include "gui_app.h"
#include "store_bench_support.h"
#include "watcher.h"

namespace {

using console_bench::Clock;
using console_bench::ms_between;

const char* const FIRST[] = {"Ada",    "Ben",   "Chloé",  "Dev",   "Emma", "Farid", "Grace",
                             "Hugo",   "Ines",  "José",   "Kai",   "Lena", "Mateo", "Nadia",
                             "Omar",   "Priya", "Quinn",  "Rosa",  "Sven", "Tara",  "Uma",
                             "Viktor", "Wen",   "Ximena", "Yusuf", "Zoe"};
const char* const LAST[] = {"Álvarez",  "Brown",  "Chen",   "Dubois",  "Evans",
                            "Fischer",  "García", "Hansen", "Ivanova", "Jones",
                            "Kowalski", "Lopez",  "Müller", "Nguyen",  "Okafor",
                            "Patel",    "Rossi",  "Silva",  "Tanaka",  "Weber"};
const char* const CITIES[] = {"London",   "Berlin", "Madrid", "Paris",    "Lisbon", "Dublin",
                              "Warsaw",   "Vienna", "Prague", "Zurich",   "Oslo",   "Toronto",
                              "New York", "Austin", "Sydney", "Singapore"};
const char* const TITLES[] = {"Software Engineer", "Data Analyst",     "Product Manager",
                              "DevOps Engineer",   "Designer",         "Accountant",
                              "Sales Manager",     "QA Engineer",      "Data Scientist",
                              "Marketing Lead",    "Support Engineer", "Recruiter"};
const char* const COMPANIES[] = {"Northwind", "Bluepeak",   "Copperleaf", "Silverline",
                                 "Tallgrass", "Riverstone", "Eastgate",   "Ondaverde",
                                 "Kleinwerk", "Harbourline"};
const char* const SKILL_WORDS[] = {
    "Python", "Java",  "SQL",   "Excel",      "Kubernetes", "Docker",     "React",   "Go",
    "Rust",   "Figma", "Kafka", "Terraform",  "Spark",      "Tableau",    "Swift",   "Kotlin",
    "Linux",  "Scrum", "Jira",  "Salesforce", "Power BI",   "PostgreSQL", "MongoDB", "AWS",
    "Azure",  "GCP",   "C++",   "C#",         ".NET",       "Node.js",    "Vue",     "Angular"};
// Ten times the 32 entries of SKILL_WORDS, so skill_name gives each word once plain and then with
// the suffixes 1 to 9.
constexpr int SKILLS = 320;
// Bounds the placeholders in one statement: the widest table filled here has 7 columns, so an
// insert carries at most 400 * 7 = 2800 values.
constexpr int ROWS = 400;

// Keeps the names distinct by numbering each further pass over the words: 1 gives "Java", 33 gives
// "Java 1" (33 % 32 = 1, 33 / 32 = 1) and 319 gives "Angular 9".
std::string skill_name(int i) {
    const int words = static_cast<int>(std::size(SKILL_WORDS));
    return i < words ? std::string(SKILL_WORDS[i])
                     : std::string(SKILL_WORDS[i % words]) + " " + std::to_string(i / words);
}

// Runs one multi-row insert per ROWS rows of `columns` values each.
void insert_rows(db::UniversalCursor& cur, const std::string& head, int columns, long long count,
                 const std::function<void(long long, db::Params&)>& row) {
    // The placeholder group is the same for each row, so it is built once; 3 columns give "(%s,
    // %s, %s)".
    std::string one = "(";
    for (int c = 0; c < columns; ++c) {
        one += c == 0 ? "%s" : ", %s";
    }
    one += ")";
    // A count of 1000 runs as rows 0-399, 400-799 and 800-999; a count of 0 runs no statement at
    // all.
    for (long long first = 0; first < count; first += ROWS) {
        const long long last = std::min(count, first + ROWS);
        std::string sql = head;
        db::Params params;
        for (long long i = first; i < last; ++i) {
            sql += (i == first ? " " : ", ") + one;
            // The callback must append exactly `columns` values, in the order of the column list
            // in `head`. One more or one less would no longer match the placeholders of this row
            // and would shift the values of the rows after it.
            row(i, params);
        }
        cur.execute(sql, params);
    }
}

// Fills the tables from formulas on the row index, without random numbers, so two runs with the
// same count measure the same data. The child rows name their candidates and skills by computed
// ids counted from 1, which relies on the store handing out ids 1, 2, 3 in insert order, as for
// empty tables.
void fill(long long count) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    insert_rows(
        cur, "INSERT INTO talvane_skills (name) VALUES", 1, SKILLS,
        [](long long i, db::Params& p) { p.emplace_back(skill_name(static_cast<int>(i))); });
    insert_rows(cur,
                "INSERT INTO talvane_candidates (name, email, phone, current_location, "
                "total_experience_years, created_at) VALUES",
                6, count, [](long long i, db::Params& p) {
                    // The unsigned copy indexes the word arrays. Dividing it by 7 or 3 before the
                    // modulo makes the last name and the city change more slowly than the first
                    // name, so the columns do not run in step: row 30 is "Emma Evans" (30 % 26 =
                    // 4, 30 / 7 = 4).
                    const auto n = static_cast<std::size_t>(i);
                    p.emplace_back(std::string(FIRST[n % std::size(FIRST)]) + " " +
                                   LAST[(n / 7) % std::size(LAST)]);
                    p.emplace_back("c" + std::to_string(i) + "@example.com");
                    p.emplace_back("+44 20 " + std::to_string(10000000 + i));
                    p.emplace_back(std::string(CITIES[(n / 3) % std::size(CITIES)]));
                    // Runs from 0.0 to 24.9 years in steps of 0.1, then starts over.
                    p.emplace_back(static_cast<double>(i % 250) / 10.0);
                    char stamp[32];
                    // Days stop at 28 so that the date exists in every month, February included.
                    // Row 100 gives "2015-05-17 04:40:00". Neighbouring rows lie in different
                    // years, so the order of creation differs from the order of ids.
                    std::snprintf(stamp, sizeof stamp, "20%02lld-%02lld-%02lld %02lld:%02lld:00",
                                  15 + i % 10, 1 + i % 12, 1 + i % 28, i % 24, i % 60);
                    p.emplace_back(std::string(stamp));
                });
    insert_rows(cur, "INSERT INTO talvane_candidate_skills (candidate_id, skill_id) VALUES", 2,
                count * 10, [](long long i, db::Params& p) {
                    // Ten rows in a row belong to one candidate: i = 0 to 9 go to candidate 1, i =
                    // 10 to 19 to candidate 2.
                    const long long candidate = i / 10 + 1;
                    p.emplace_back(candidate);
                    // The ten skills of one candidate are always distinct: they lie 31 apart, and
                    // the widest distance, 9 * 31 = 279, is below SKILLS, so the modulo cannot
                    // bring two together. Candidate 1 gets ids 8, 39 and so on up to 287. The + 1
                    // turns the remainder 0-319 into the ids 1-320.
                    p.emplace_back((candidate * 7 + (i % 10) * 31) % SKILLS + 1);
                });
    insert_rows(
        cur,
        "INSERT INTO talvane_candidate_experiences (candidate_id, job_title, "
        "company_name, start_date, end_date, currently_working, description) VALUES",
        7, count * 3, [](long long i, db::Params& p) {
            const long long candidate = i / 3 + 1;
            // Counts back in time: 0 is the current job, 1 and 2 the ones before it.
            const long long k = i % 3;
            const auto n = static_cast<std::size_t>(candidate + k);
            p.emplace_back(candidate);
            p.emplace_back(std::string(TITLES[n % std::size(TITLES)]));
            p.emplace_back(std::string(COMPANIES[(n / 2) % std::size(COMPANIES)]));
            // The three jobs join without a gap: k = 2 runs from 2010 to 2014, k = 1 from 2014 to
            // 2018, and k = 0 starts in 2018 and has an empty end date to go with its
            // currently_working flag.
            p.emplace_back("20" + std::to_string(10 + 4 * (2 - k)) + "-01-01");
            p.emplace_back(k == 0 ? db::Value{}
                                  : db::Value{"20" + std::to_string(14 + 4 * (2 - k)) + "-01-01"});
            p.emplace_back(k == 0);
            p.emplace_back(std::string("Built and ran services for the team."));
        });
    insert_rows(
        cur,
        "INSERT INTO talvane_candidate_educations (candidate_id, degree, "
        "field_of_study, college_name, start_year, end_year) VALUES",
        6, count, [](long long i, db::Params& p) {
            p.emplace_back(i + 1);
            p.emplace_back(std::string(i % 2 == 0 ? "Bachelor of Science" : "Master of Arts"));
            p.emplace_back(std::string(i % 3 == 0 ? "Computer Science" : "Economics"));
            p.emplace_back(std::string("University of ") +
                           CITIES[static_cast<std::size_t>(i) % std::size(CITIES)]);
            p.emplace_back(2005 + i % 10);
            p.emplace_back(2009 + i % 10);
        });
    // One commit covers all five tables, so a fill that fails halfway has not committed a part of
    // the data set.
    conn.commit();
    cur.close();
    conn.close();
}

// The longest gap between the ticks of a 1 ms timer: how long the GUI thread
// was kept from its event loop, and how much of that gap the GUI thread
// spent on the CPU (the rest is the machine running other work).
class StallMeter {
public:
    // The slot captures `this`, which stays valid because the timer is a member and its connection
    // ends with it. Ticks arrive only while the owning thread runs an event loop, so a stall is
    // recorded by the first tick after it.
    StallMeter() {
        _timer.setInterval(1);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            const double cpu = console_bench::thread_cpu_ms();
            const double gap = ms_between(_last, now);
            if (gap > _longest) {
                _longest = gap;
                // Kept for the same gap as _longest, not as a maximum of its own, so the two
                // printed figures describe one stall. A gap of 40 ms with 5 ms of CPU was mostly
                // spent waiting.
                _longest_cpu = cpu - _last_cpu;
            }
            _last = now;
            _last_cpu = cpu;
        });
    }
    void start() {
        _longest = 0;
        _longest_cpu = 0;
        // Both baselines are taken anew, otherwise the pause since the previous stop() would count
        // as the first gap.
        _last = Clock::now();
        _last_cpu = console_bench::thread_cpu_ms();
        _timer.start();
    }
    // "X ms (Y ms of CPU)".
    std::string stop() {
        _timer.stop();
        char text[64];
        std::snprintf(text, sizeof text, "%.1f ms (%.1f ms of it on the CPU)", _longest,
                      _longest_cpu);
        return text;
    }

private:
    QTimer _timer;
    Clock::time_point _last;
    double _last_cpu = 0;
    double _longest = 0;
    double _longest_cpu = 0;
};

// Runs the stages in a fixed order on one window: fill, build the search, idle floor, open, type,
// scroll. It returns false only when the first page fails to appear. The later waits also end
// after 60 s, but they do not fail the run; a count that has not arrived prints as -1.
bool measure(long long count) {
    const auto filling = Clock::now();
    fill(count);
    const auto built = Clock::now();
    db::ensure_candidate_search();
    std::printf("  %lld candidates written in %.1f s; ensure_candidate_search %.1f s\n", count,
                ms_between(filling, built) / 1000, ms_between(built, Clock::now()) / 1000);

    // Declared before the app that is given its address, so it is destroyed after it.
    QWidget root;
    gui_app::ResumeAutomationApp app(&root);
    root.show();
    // Lets the work queued by showing the window run first, so that it does not count towards the
    // floor.
    console_bench::run_for(std::chrono::milliseconds(300));
    StallMeter stalls;
    // The floor: the same meter over an idle event loop, which a loaded
    // machine alone stalls.
    stalls.start();
    console_bench::run_for(std::chrono::seconds(2));
    std::printf("  idle event loop 2 s (the floor): longest stall %s\n", stalls.stop().c_str());

    // Opening.
    stalls.start();
    const auto opened = Clock::now();
    app.open_candidates();
    gui_app::CandidatesView* view = app.candidates_view();
    // Longer than all the waits below together, so a periodic refresh does not fall into a
    // measured stretch.
    view->set_refresh_interval(std::chrono::hours(1));
    if (!console_bench::run_until([&] { return view->model->rowCount() > 0; },
                                  std::chrono::seconds(60))) {
        std::printf("  no first page within 60 s\n");
        return false;
    }
    const double first_page = ms_between(opened, Clock::now());
    // The total is an optional that stays empty until the count is known, so it is awaited apart
    // from the first page.
    console_bench::run_until([&] { return view->model->total().has_value(); },
                             std::chrono::seconds(60));
    const double counted = ms_between(opened, Clock::now());
    // Stalls are still metered here, so work that follows the count is included, and the typing
    // stage starts on a view at rest.
    console_bench::run_until([&] { return !view->busy(); }, std::chrono::seconds(60));
    const std::string open_stall = stalls.stop();
    std::printf("  open: first page %.1f ms, count %.1f ms (%lld), longest stall %s\n", first_page,
                counted, view->model->total().value_or(-1), open_stall.c_str());

    // Typing a two-word search, a key every 80 ms.
    const QString typed = QStringLiteral("python engineer");
    stalls.start();
    for (const QChar c : typed) {
        // Goes through the line edit one character at a time, so the view sees 15 separate changes
        // of its text, as from a keyboard, instead of one.
        view->search_edit->insert(QString(c));
        console_bench::run_for(std::chrono::milliseconds(80));
    }
    const auto last_key = Clock::now();
    // Both halves are needed: before the new search starts no rows are loading either, so the
    // second test alone could pass on the old list.
    console_bench::run_until(
        [&] { return view->model->search().words == typed && !view->model->rows_loading(); },
        std::chrono::seconds(60));
    const double typed_page = ms_between(last_key, Clock::now());
    console_bench::run_until([&] { return !view->busy(); }, std::chrono::seconds(60));
    const double typed_count = ms_between(last_key, Clock::now());
    const std::string typing_stall = stalls.stop();
    std::printf(
        "  typing \"%s\" (a key every 80 ms): after the last key the first page in "
        "%.1f ms, the count in %.1f ms (%lld match; both include the 150 ms pause the "
        "view waits for), longest stall %s\n",
        typed.toUtf8().constData(), typed_page, typed_count, view->model->total().value_or(-1),
        typing_stall.c_str());

    // Scrolling the whole list fast: a page of the view every 16 ms for 3 s.
    view->search_edit->clear();
    console_bench::run_until([&] { return !view->busy(); }, std::chrono::seconds(60));
    QScrollBar* bar = view->table->verticalScrollBar();
    stalls.start();
    const auto scrolling = Clock::now();
    while (ms_between(scrolling, Clock::now()) < 3000) {
        // Qt clamps the value to the bar's range, so at the bottom a step has no effect until
        // further rows have extended the list. In 3 s there are at most about 187 steps, fewer
        // when the GUI thread stalls.
        bar->setValue(bar->value() + bar->pageStep());
        console_bench::run_for(std::chrono::milliseconds(16));
    }
    const std::string scroll_stall = stalls.stop();
    std::printf("  scrolling 3 s: %d rows fetched, longest stall %s\n", view->model->rowCount(),
                scroll_stall.c_str());
    // Outside the metered stretch: the view finishes its loading before it and the window are
    // destroyed on return.
    console_bench::run_until([&] { return !view->busy(); }, std::chrono::seconds(60));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the QApplication is built, because Qt picks its platform plugin there.
    console_bench::use_offscreen_platform();
    const long long count = console_bench::positive_arg(argc, argv, 1, 100000);
    // The process id keeps runs that overlap from sharing, and at the end deleting, one folder.
    const auto log_dir = std::filesystem::temp_directory_path() /
                         ("candidates_view_bench_log_" + std::to_string(::getpid()));
    std::filesystem::create_directories(log_dir);
    watcher::setup_activity_log((log_dir / "resume_watcher.log").string());
    // Qt gets an argument list of its own, so it does not see the candidate count. It keeps
    // references to both, so they have to live as long as the application, and the name is a
    // writable array because argv is not const.
    int qt_argc = 1;
    char name[] = "candidates_view_bench";
    char* qt_argv[] = {name, nullptr};
    QApplication application(qt_argc, qt_argv);
    gui_app::init_resource_paths();
    bool ok = store_bench::on_sqlite("candidates-view-bench", [&] { return measure(count); });
    // The call stands to the left of && so that MariaDB is measured even when the SQLite run
    // failed; the exit code still reports either failure.
    ok = store_bench::on_mariadb("candidates_view_bench", [&] { return measure(count); }) && ok;
    std::error_code ignored;
    std::filesystem::remove_all(log_dir, ignored);
    // quick_exit runs no destructors, neither for statics nor for the application above, and need
    // not write out buffered output, so the streams are flushed by hand first.
    std::fflush(nullptr);
    std::quick_exit(ok ? 0 : 1);
}

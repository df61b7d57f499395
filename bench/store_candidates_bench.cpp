// The candidate list at scale: a store of N candidates (10 skills, 3
// experiences and 1 education each) is written by plain statements without
// the search, the search is then built for it as on the first start of an
// older store, and the list is timed: the first page and the count of
// two-word searches, the first page of everyone (the view opening) and an
// export of 100,000 matches.
//
//   store_candidates_bench [sqlite_candidates [mariadb_candidates]] [--cache FILE]
//
// Defaults: 1,000,000 on SQLite, 100,000 on MariaDB (RESUME_TEST_MYSQL_*;
// skipped without it). Every figure is the median of five runs.
//
// --cache FILE keeps the SQLite store once written and built: a later run
// of the same size starts from a copy of FILE (and then times neither the
// writing nor the build), so that the searches can be timed again without
// building a large store each time.
//
// --keep-mariadb NAME does the same on MariaDB with the database NAME, kept
// after the run: a later run finds its rows written (of the same size) and
// times the build again on them, or with --searches-only neither the
// writing nor the build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "candidates.h"
#include "db.h"
#include "save_to_db.h"
#include "store_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Works on a steady clock, so a change of the system time during a run can't distort a figure. The
// double keeps fractions of a millisecond.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 35 first and 35 last names give 1,225 full names, so in a store of a million each one is shared
// by roughly 800 candidates. "john smith", one of the timed searches, needs John here and Smith in
// LAST; renaming either changes what that search finds.
const char* FIRST[] = {"James", "Mary",   "Robert", "Patricia", "John", "Jennifer", "Michael",
                       "Linda", "David",  "Elena",  "William",  "José", "Richard",  "Zoë",
                       "Aarav", "Mei",    "Lukas",  "Fatima",   "Sven", "Ana",      "Omar",
                       "Yuki",  "Chloé",  "Mateo",  "Priya",    "Noah", "Ingrid",   "Kofi",
                       "Sara",  "Thomas", "Leila",  "Pavel",    "Hana", "Diego",    "Amara"};
const char* LAST[] = {"Smith",   "Johnson",  "Williams", "Brown",  "Jones",   "García",   "Miller",
                      "Davis",   "Álvarez",  "Wilson",   "Moore",  "Taylor",  "Nakamura", "Müller",
                      "Silva",   "Kowalski", "Okafor",   "Novak",  "Rossi",   "Dubois",   "Haddad",
                      "Larsen",  "Kim",      "Chen",     "Patel",  "Schmidt", "Nguyen",   "Ivanova",
                      "Fischer", "Costa",    "Sato",     "Hansen", "Murphy",  "Weber",    "Lopez"};
const char* CITIES[] = {"London",    "Berlin",    "San Francisco", "São Paulo", "Toronto",
                        "Madrid",    "Paris",     "New York",      "Bangalore", "Tokyo",
                        "Amsterdam", "Stockholm", "Lisbon",        "Warsaw",    "Dublin",
                        "Zürich",    "Austin",    "Seattle",       "Singapore", "Sydney"};
const char* TITLES[] = {"Software Engineer",
                        "Senior Software Engineer",
                        "Data Scientist",
                        "Product Manager",
                        "DevOps Engineer",
                        "Backend Developer",
                        "Frontend Developer",
                        "QA Analyst",
                        "Engineering Manager",
                        "Data Engineer",
                        "Site Reliability Engineer",
                        "Mobile Developer",
                        "Security Analyst",
                        "Technical Writer",
                        "Designer",
                        "Consultant",
                        "Architect",
                        "Team Lead",
                        "Intern",
                        "Researcher"};
const char* COMPANY_A[] = {"Acme",      "Globex", "Initech",  "Umbrella",  "Stark",
                           "Wayne",     "Hooli",  "Vandelay", "Soylent",   "Tyrell",
                           "Cyberdyne", "Wonka",  "Aperture", "Gringotts", "Monarch",
                           "Oscorp",    "Pied",   "Massive",  "Dunder",    "Nakatomi"};
const char* COMPANY_B[] = {"Labs",     "Systems", "Corp",  "Industries", "Software",
                           "Dynamics", "Group",   "Media", "Analytics",  "Networks"};
const char* DEGREES[] = {"BSc", "MSc", "PhD", "BA", "MBA"};
const char* FIELDS[] = {
    "Computer Science",       "Mathematics", "Physics", "Economics", "Design",
    "Electrical Engineering", "Statistics",  "Biology", "History",   "Chemistry"};
// The position fixes the skill's id, which is the index plus one: Python is 1, Java 2, Go 5. The
// timed skill filters use these names, so they must stay in the list.
const char* BASE_SKILLS[] = {"Python",     "Java",    "JavaScript", "C++",        "Go",
                             "Rust",       "SQL",     "Kubernetes", "Docker",     "AWS",
                             "React",      "Linux",   "Terraform",  "TypeScript", "Kotlin",
                             "Swift",      "Spark",   "Kafka",      "PostgreSQL", "Redis",
                             "TensorFlow", "PyTorch", "Pandas",     "Git",        "Qt"};

// The array length is deduced from the argument and the index is taken modulo that length, so
// every n gives a valid entry and a list can grow without changes here.
template <typename T, std::size_t N>
const char* pick(T (&list)[N], unsigned long long n) {
    return list[n % N];
}

// Scrambles a counter into well spread bits without a random generator, so the same input gives
// the same store on each run and engine. Each step can be undone, so different inputs give
// different results; the multiplications wrap, which is defined for unsigned types. Zero stays
// zero, which is why rows_of passes n + 1 for the main fields.
unsigned long long mix(unsigned long long x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb93fe53ec88dULL;
    x ^= x >> 33;
    return x;
}

// Used both for the number of skill rows fill writes and for the modulus in rows_of, so a link
// can't name a skill id outside 1 to 300.
constexpr int SKILLS = 300;

// k counts from 0. The 25 real names come first, then made-up ones: 24 gives "Qt" and 25 gives
// "Skill25".
std::string skill_name(int k) {
    const int bases = static_cast<int>(sizeof(BASE_SKILLS) / sizeof(BASE_SKILLS[0]));
    return k < bases ? BASE_SKILLS[k] : "Skill" + std::to_string(k);
}

std::string stamp(long long i) {
    // One candidate a minute from 2020 on, newest last.
    const long long minutes = i;
    // A year is taken as 12 months of 28 days, 336 in all, so every result is a valid date without
    // calendar rules and the text sorts in the order of i. For i = 999,999 the day is 694 with 639
    // minutes left: 694 / 336 = 2 gives 2022, the remaining 22 gives January 23, and the stamp is
    // "2022-01-23 10:39:00".
    const long long day = minutes / 1440;
    const int year = 2020 + static_cast<int>(day / 336);
    const int month = 1 + static_cast<int>((day % 336) / 28);
    const int dom = 1 + static_cast<int>(day % 28);
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02lld:%02lld:00", year, month, dom,
                  (minutes % 1440) / 60, minutes % 60);
    return text;
}

// The rows of candidate i as parameter lists of the five statements.
struct Rows {
    db::Params candidate;
    std::vector<db::Params> experiences;
    db::Params education;
    // Ids into talvane_skills without repeats. Only the ids are held; fill adds the candidate's id
    // when it writes the links.
    std::vector<long long> skills;
};

// Depends on i alone, so SQLite and MariaDB get the same candidates and a kept store matches a
// newly written one of the same size. i counts from 0 while the stored ids start at 1, hence i + 1
// in each row.
Rows rows_of(long long i) {
    const auto n = static_cast<unsigned long long>(i);
    // One hash serves the whole candidate: each field shifts it by a different amount, so city and
    // name, for example, don't move in step.
    const unsigned long long r = mix(n + 1);
    Rows rows;
    const std::string first = pick(FIRST, r);
    const std::string last = pick(LAST, r >> 8);
    // The values stand in the column order of INSERT_CANDIDATE. About one candidate in ten gets a
    // null for the years of experience, the others 0 to 29. Every summary starts with "Engineer
    // who builds", so the word "engineer" occurs in each candidate's row whatever the job titles
    // are.
    rows.candidate = {
        i + 1,
        first + " " + last,
        "c" + std::to_string(i) + "@example.com",
        "+1 555 " + std::to_string(1000000 + i),
        std::string(pick(CITIES, r >> 16)),
        (r >> 24) % 10 == 0 ? db::Value() : db::Value(static_cast<double>((r >> 28) % 30)),
        std::string("Engineer who builds ") + pick(FIELDS, r >> 32) + " tools",
        stamp(i)};
    for (int k = 0; k < 3; ++k) {
        // n * 3 + k is different for each job in the store, so the three jobs of a candidate are
        // drawn independently. They start in 2010, 2013 and 2016, and only the last is marked as
        // current.
        const unsigned long long e = mix(n * 3 + static_cast<unsigned long long>(k) + 7);
        rows.experiences.push_back(
            {i + 1, std::string(pick(TITLES, e)),
             std::string(pick(COMPANY_A, e >> 8)) + " " + pick(COMPANY_B, e >> 16),
             std::to_string(2010 + 3 * k) + "-01-01", k == 2});
    }
    rows.education = {i + 1, std::string(pick(DEGREES, r >> 36)),
                      std::string(pick(FIELDS, r >> 40)),
                      "University of " + std::string(pick(CITIES, r >> 44))};
    // Ten draws from 300 skills can repeat, and a repeat is left out so that no candidate and
    // skill pair is written twice. A candidate therefore has at most ten skills, about 9.85 on
    // average, which is the "~10" that measure prints.
    for (int k = 0; k < 10; ++k) {
        const auto s =
            static_cast<long long>(mix(n * 10 + static_cast<unsigned long long>(k)) % SKILLS);
        if (std::find(rows.skills.begin(), rows.skills.end(), s + 1) == rows.skills.end()) {
            rows.skills.push_back(s + 1);
        }
    }
    return rows;
}

// Each head ends in VALUES, and Batch appends the placeholder groups to it. The column order here
// has to match the parameter lists built in rows_of, and the number of columns has to match the
// width given to the Batch in fill.
constexpr const char* INSERT_CANDIDATE =
    "INSERT INTO talvane_candidates (id, name, email, phone, current_location, "
    "total_experience_years, profile_summary, created_at) VALUES ";
constexpr const char* INSERT_EXPERIENCE =
    "INSERT INTO talvane_candidate_experiences (candidate_id, job_title, company_name, "
    "start_date, currently_working) VALUES ";
constexpr const char* INSERT_EDUCATION =
    "INSERT INTO talvane_candidate_educations (candidate_id, degree, field_of_study, "
    "college_name) VALUES ";
constexpr const char* INSERT_LINK =
    "INSERT INTO talvane_candidate_skills (candidate_id, skill_id) VALUES ";

// Builds the placeholder group for one row: a width of 2 gives "(%s, %s)".
std::string tuple(std::size_t n) {
    std::string text = "(";
    for (std::size_t i = 0; i < n; ++i) {
        text += i == 0 ? "%s" : ", %s";
    }
    return text + ")";
}

// Many rows per statement through the store's adapters, so both engines
// are filled the same way.
class Batch {
public:
    // Keeps a reference to the cursor, which must stay open until the last flush. The width has to
    // equal the length of every row passed to add, since nothing here compares the two.
    Batch(db::UniversalCursor& cur, const char* head, std::size_t width)
        : _cur(cur), _head(head), _tuple(tuple(width)) {}
    void add(const db::Params& row) {
        // Values of all waiting rows lie end to end in one list, and only the placeholder groups
        // in flush divide them into rows again.
        _params.insert(_params.end(), row.begin(), row.end());
        // Caps a statement at 200 rows, so the widest batch here, the candidates with 8 columns,
        // sends at most 1,600 parameters at once. Rows short of 200 stay in memory until flush is
        // called, so the caller has to finish with one.
        if (++_rows == 200) {
            flush();
        }
    }
    void flush() {
        // A flush with nothing waiting is normal, for example after exactly 200 rows. Without this
        // return the statement would end at VALUES and be invalid SQL.
        if (_rows == 0) {
            return;
        }
        std::string sql = _head;
        for (std::size_t i = 0; i < _rows; ++i) {
            sql += (i == 0 ? "" : ", ") + _tuple;
        }
        _cur.execute(sql, _params);
        // Values and row count are reset together; if only one were, the next statement's
        // placeholders would no longer match its parameters.
        _params.clear();
        _rows = 0;
    }

private:
    db::UniversalCursor& _cur;
    std::string _head;
    std::string _tuple;
    db::Params _params;
    std::size_t _rows = 0;
};

// Expects a store with empty tables, as all ids of skills and candidates are set explicitly from 1
// on.
void fill(long long candidates) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    // Skills are written first, with fixed ids, because rows_of computes the link ids without
    // reading the table.
    for (int k = 0; k < SKILLS; ++k) {
        cur.execute("INSERT INTO talvane_skills (id, name) VALUES (%s, %s)",
                    {static_cast<long long>(k + 1), skill_name(k)});
    }
    Batch people(cur, INSERT_CANDIDATE, 8);
    Batch jobs(cur, INSERT_EXPERIENCE, 5);
    Batch schools(cur, INSERT_EDUCATION, 4);
    Batch links(cur, INSERT_LINK, 2);
    for (long long i = 0; i < candidates; ++i) {
        const Rows rows = rows_of(i);
        people.add(rows.candidate);
        for (const auto& e : rows.experiences) {
            jobs.add(e);
        }
        schools.add(rows.education);
        for (const long long s : rows.skills) {
            links.add({i + 1, s});
        }
        // Commits every 50,000 candidates to bound the size of a transaction. All four batches are
        // flushed before it, so a commit never holds a candidate without its jobs, education or
        // skills.
        if ((i + 1) % 50000 == 0) {
            people.flush();
            jobs.flush();
            schools.flush();
            links.flush();
            conn.commit();
        }
    }
    // Writes the rows left over since the last full batch and commits them. For 100,000 candidates
    // the batches are already empty here and the flushes do nothing.
    people.flush();
    jobs.flush();
    schools.flush();
    links.flush();
    conn.commit();
    cur.close();
    conn.close();
}

// Runs the work five times and returns the middle time, so one slow run, such as the first on cold
// caches, doesn't set the figure: 9, 3, 4, 3 and 5 ms give 4. The index 2 goes with the five runs;
// change both together.
template <typename Work>
double median_ms(Work&& work) {
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        work();
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

// The SQLite store kept by --cache, with its size in its name.
std::string cache_file;
// The MariaDB database kept by --keep-mariadb, and whether its build is
// timed again.
std::string kept_database;
// Matters only when the kept database already holds the requested number of candidates. In the
// other cases measure doesn't look at it.
bool searches_only = false;

// Lets measure tell an empty kept database from a filled one. A missing row counts as 0, the same
// as an empty table.
long long stored_candidates() {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute("SELECT COUNT(*) FROM talvane_candidates");
    const db::Row row = cur.fetchone().value_or(db::Row{});
    cur.close();
    conn.close();
    return row.empty() ? 0 : std::get<long long>(row.at(0));
}

// The size is part of the file name, so stores of different sizes can share one --cache value:
// "store" with 1,000,000 candidates becomes "store.1000000".
std::filesystem::path cached_store(long long candidates) {
    return cache_file + "." + std::to_string(candidates);
}

void write_store(const char* engine, long long candidates) {
    // The search has to go before the rows are written. Otherwise its triggers would run for each
    // insert, the writing time would include search upkeep, and the build timed below would have
    // little left to do.
    store_bench::drop_candidate_search();
    const auto fill_start = Clock::now();
    fill(candidates);
    std::printf("%-8s written without the search in %.1f s\n", engine,
                ms_since(fill_start) / 1000.0);
    const auto build_start = Clock::now();
    store_bench::rebuild_store();
    std::printf("%-8s search and the list's indexes made for the existing store in %.1f s\n",
                engine, ms_since(build_start) / 1000.0);
}

// First gets a store of the right size in place, by reusing a kept one or writing it, then times
// the searches on it. Returns false when the kept database holds a different number of candidates
// or when a save fails. Needs the db globals set by one of the runners in store_bench.
bool measure(const char* engine, long long candidates, bool sqlite) {
    std::printf("%-8s %lld candidates, 3 experiences, 1 education, ~10 of %d skills each\n", engine,
                candidates, SKILLS);
    const bool cached = sqlite && !cache_file.empty();
    std::error_code error;
    if (!sqlite && !kept_database.empty() && stored_candidates() == candidates) {
        if (searches_only) {
            // The set-up still runs, but untimed, so the searches find the store as a program's
            // start leaves it.
            store_bench::rebuild_store();
            std::printf("%-8s store kept in %s (writing and build not timed)\n", engine,
                        kept_database.c_str());
        } else {
            store_bench::drop_candidate_search();
            const auto build_start = Clock::now();
            store_bench::rebuild_store();
            std::printf(
                "%-8s store kept in %s, search and the list's indexes made again in %.1f s\n",
                engine, kept_database.c_str(), ms_since(build_start) / 1000.0);
        }
    } else if (!sqlite && !kept_database.empty() && stored_candidates() != 0) {
        // Stops here since the rows present have another count and filling on top would collide
        // with their ids. An empty kept database passes this test and is written in the last
        // branch.
        std::fprintf(stderr, "MariaDB: %s holds another store; drop it first\n",
                     kept_database.c_str());
        return false;
    } else if (cached && std::filesystem::is_regular_file(cached_store(candidates), error)) {
        // These files belong to the new store that the copy is about to replace. A leftover -wal
        // could be applied to the copied file and damage it, so both go first; the error argument
        // makes a missing file harmless.
        for (const char* side : {"-wal", "-shm"}) {
            std::filesystem::remove(db::SQLITE_PATH + side, error);
        }
        std::filesystem::copy_file(cached_store(candidates), db::SQLITE_PATH,
                                   std::filesystem::copy_options::overwrite_existing);
        store_bench::rebuild_store();
        std::printf("%-8s store copied from %s (writing and build not timed)\n", engine,
                    cached_store(candidates).c_str());
    } else {
        write_store(engine, candidates);
        if (cached) {
            auto conn = db::get_connection();
            auto cur = conn.cursor();
            // Moves everything in the write-ahead log into the main file, because only that one
            // file is copied. Without it the cached copy could lack the latest commits.
            cur.execute("PRAGMA wal_checkpoint(TRUNCATE)");
            cur.close();
            conn.close();
            // Copied before the 63 extra saves below, so the cached file holds exactly the number
            // of candidates in its name and later runs don't pile up extra ones.
            std::filesystem::copy_file(db::SQLITE_PATH, cached_store(candidates),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }

    // As in a store in use, the latest saves' documents wait beside the
    // others on SQLite (63 of them here). MariaDB has nothing of the kind,
    // and a store kept there stays as it was written.
    for (int i = 0; sqlite && i < 63; ++i) {
        // The number goes into the name, email, company, path and last argument, so no two of
        // these records are alike. They go through save_parsed_resume and not through fill, as a
        // program's own saves would.
        const std::string n = std::to_string(i);
        const nlohmann::json record = {
            {"name", "Latest Saved" + n},
            {"email", "latest" + n + "@example.net"},
            {"current_location", "London"},
            {"experiences", {{{"job_title", "Engineer"}, {"company_name", "Recent" + n}}}},
            {"skills", {"Python", "Go"}}};
        if (!save_to_db::save_parsed_resume(record, "l.pdf", "/in/l" + n + ".pdf", "latest-" + n)) {
            std::fprintf(stderr, "%s: save %d failed\n", engine, i);
            return false;
        }
    }
    // The words come from the lists above: "pyth" is an unfinished Python, and London is both a
    // city in CITIES and the location of the 63 late saves.
    for (const char* words : {"senior pyth", "john smith", "data kafka", "london engineer"}) {
        db::CandidateQuery query;
        query.words = words;
        std::size_t rows = 0;
        long long count = 0;
        // Both lambdas store their result outside, so the row count and the total printed below
        // are those of the last of the five runs.
        const double page = median_ms([&] { rows = db::search_candidates(query).size(); });
        const double counted = median_ms([&] { count = db::count_candidates(query); });
        std::printf("%-8s \"%s\": first page (%zu rows) %.1f ms, count (%lld) %.1f ms\n", engine,
                    words, rows, page, count, counted);
    }
    struct SkillCase {
        const char* label;
        const char* words;
        std::vector<std::string> skills;
    };
    // Empty words leave the skills as the only condition, and the last case combines both. The
    // names must match the stored skills, here Python, Java and Go from BASE_SKILLS.
    const std::vector<SkillCase> skill_cases = {
        {"skill Python", "", {"Python"}},
        {"skills Java and Go", "", {"Java", "Go"}},
        {"\"london engineer\" with skill Python", "london engineer", {"Python"}},
    };
    for (const SkillCase& c : skill_cases) {
        db::CandidateQuery query;
        query.words = c.words;
        query.skills = c.skills;
        std::size_t rows = 0;
        long long count = 0;
        const double page = median_ms([&] { rows = db::search_candidates(query).size(); });
        const double counted = median_ms([&] { count = db::count_candidates(query); });
        std::printf("%-8s %s: first page (%zu rows) %.1f ms, count (%lld) %.1f ms\n", engine,
                    c.label, rows, page, count, counted);
    }
    // A query left at its defaults, with no words and no skills, stands for the whole list.
    db::CandidateQuery everyone;
    const double first = median_ms([&] { db::search_candidates(everyone); });
    const double all = median_ms([&] { db::count_candidates(everyone); });
    std::printf("%-8s everyone: first page %.1f ms, count %.1f ms\n", engine, first, all);

    db::CandidateQuery export_query;
    // Never asks for more than the store was written with: 20,000 candidates give a limit of
    // 20,000. The template argument is needed because the literal is an int and std::min wants
    // both sides of one type.
    export_query.limit = std::min<long long>(100000, candidates);
    const auto export_start = Clock::now();
    // Output to /dev/null leaves the speed of a disk out of the figure. The export is timed once,
    // not through median_ms.
    std::ofstream sink("/dev/null", std::ios::binary);
    const long long written = db::export_candidates_csv(export_query, sink);
    std::printf("%-8s export of %lld matches: %.2f s\n", engine, written,
                ms_since(export_start) / 1000.0);
    return true;
}

}  // namespace

// Options may stand anywhere among the arguments; what isn't recognised is taken as a size, the
// first for SQLite and the second for MariaDB. Exits with 2 for wrong usage, 1 when a run failed
// and 0 otherwise.
int main(int argc, char** argv) {
    std::vector<std::string> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cache" && i + 1 < argc) {
            cache_file = argv[++i];
        } else if (arg == "--keep-mariadb" && i + 1 < argc) {
            kept_database = argv[++i];
        } else if (arg == "--searches-only") {
            searches_only = true;
        } else {
            sizes.push_back(arg);
        }
    }
    // These locals hide nothing that is needed, as the runners of the same names are called with
    // store_bench:: in front. atoll turns text that isn't a number into 0, which the check below
    // refuses for SQLite.
    const long long on_sqlite = sizes.size() > 0 ? std::atoll(sizes[0].c_str()) : 1000000;
    const long long on_mariadb = sizes.size() > 1 ? std::atoll(sizes[1].c_str()) : 100000;
    // The limits differ on purpose: SQLite needs at least one candidate, while 0 for MariaDB is
    // allowed and leaves that engine out.
    if (on_sqlite < 1 || on_mariadb < 0 || sizes.size() > 2) {
        std::fprintf(stderr,
                     "usage: %s [sqlite_candidates [mariadb_candidates]] [--cache FILE] "
                     "[--keep-mariadb NAME [--searches-only]]\n",
                     argv[0]);
        return 2;
    }
    bool ok = store_bench::on_sqlite("resume_candidates_bench",
                                     [&] { return measure("SQLite", on_sqlite, true); });
    if (on_mariadb > 0) {
        // The call stands left of &&, so MariaDB is measured even if SQLite failed, and the
        // earlier failure still reaches the exit code. Written as "ok && on_mariadb(...)" the
        // second run would be skipped.
        ok = store_bench::on_mariadb(
                 "resume_candidates_bench", [&] { return measure("MariaDB", on_mariadb, false); },
                 kept_database) &&
             ok;
    }
    return ok ? 0 : 1;
}

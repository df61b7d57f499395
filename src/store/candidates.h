// The stored candidates as a list: search, count, the whole record of one,
// delete and CSV export. The desktop program's Candidates view and the
// resume-candidates command line call these and write no SQL of their own.
//
// A search matches words against a search index that the store keeps beside
// the eight tables (an FTS5 table on SQLite, a word table on MySQL, both kept
// by triggers, so rows written by another program are found too). Both
// engines give the same matches: every word of the text must be a whole word
// of the candidate's name, e-mail, phone, location, summary, skills, job
// titles, employers, schools, degrees, fields of study, projects or
// certifications, the last word also a word's beginning; case and accents are
// folded, composed and decomposed forms alike. Quotes, operators and words
// such as NEAR or OR are plain words.
//
// Every function takes its own connection and closes it before it returns,
// so all of them may run on any thread (the view runs them off the GUI
// thread). A store that cannot answer (unreachable, locked by another writer)
// throws db::CandidatesError with a message fit to show; a query value out of
// range throws db::QueryError.
#pragma once

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace db {

// The list's columns, in the order the list shows them.
enum class SortColumn {
    NAME,
    CURRENT_TITLE,  // with the employer after it
    LOCATION,
    YEARS,
    SKILLS,  // the first skill, then the next
    EMAIL,
    PHONE,
    CREATED_AT,
};

// One search. Empty texts and unset values filter nothing; an empty query
// lists everyone, newest first.
struct CandidateQuery {
    // Free text, split into words (see the opening paragraph).
    std::string words;
    // Skill names the candidate must all have, each by its whole name, case
    // and accents folded ("java" is Java, never JavaScript).
    std::vector<std::string> skills;
    // Words that must all lie within the candidate's location (folded, the
    // last one also as a word's beginning): "san fran" finds San Francisco.
    std::string location;
    // Candidates without a figure never pass.
    std::optional<double> min_years;
    // Added on or after this day, "YYYY-MM-DD"; anything else is a QueryError.
    std::optional<std::string> since;
    SortColumn sort = SortColumn::CREATED_AT;
    bool descending = true;
    // Rows of one page; 0 means all. Negative values are a QueryError.
    long long limit = 50;
    long long offset = 0;
};

// One candidate as the list shows it.
struct CandidateRow {
    long long id = 0;
    std::string name;
    // From the current experience, else from the one that started last.
    std::string current_title;
    std::string current_employer;
    std::string location;
    std::optional<double> years;
    // Every skill name, in the order the store keeps them; the list shows the
    // first five, the CSV all of them.
    std::vector<std::string> skills;
    std::string email;
    std::string phone;
    // "YYYY-MM-DD HH:MM:SS" as the store keeps it (UTC on SQLite, the
    // server's time on MySQL).
    std::string created_at;

    friend bool operator==(const CandidateRow&, const CandidateRow&) = default;
};

// The store could not answer: unreachable, locked, or a statement failed.
// what() names the reason in words for the window or the terminal.
class CandidatesError : public std::runtime_error {
public:
    enum class Kind {
        UNREACHABLE,  // no connection (server down, file not openable)
        LOCKED,       // another writer holds the store longer than we wait
        FAILED,       // any other failure of a statement
    };
    CandidatesError(Kind kind, const std::string& message);
    Kind kind() const noexcept;

private:
    Kind _kind;
};

// A value of a query that cannot be searched for (a date that is not a date,
// a negative limit). Thrown before the store is asked.
class QueryError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// True for a "YYYY-MM-DD" text that names a day of the calendar.
bool is_calendar_date(const std::string& text);

// One page of matches, ordered by `query.sort` (ties by id, in the same
// direction) and cut by limit and offset.
std::vector<CandidateRow> search_candidates(const CandidateQuery& query);
// How many candidates match; sort, limit and offset play no part.
long long count_candidates(const CandidateQuery& query);
// Every stored skill name, folded-alphabetical, for completion.
std::vector<std::string> skill_names();

// The whole record of one candidate, or nothing when the id is not stored:
// the keys of a parsed resume record (name, email, phone, current_location,
// total_experience_years, linkedin_url, github_url, portfolio_url,
// profile_summary, notice_period, experiences, educations, projects,
// certifications, skills), plus "id", "created_at" and "resumes", a list of
// {"file_name", "file_path", "file_hash", "parsed_at"}. Missing values are
// null; dates are "YYYY-MM-DD" texts.
std::optional<nlohmann::json> candidate_detail(long long id);

struct DeleteResult {
    std::vector<long long> deleted;
    // Ids that were not stored; nothing was done for them.
    std::vector<long long> missing;
    // Stored resume files that lay on this machine and were removed.
    std::vector<std::string> removed_files;
};

// Deletes each candidate in a transaction of its own: the candidate and every
// row of it in every table (resumes, experiences, educations, projects,
// certifications, skill links; the skills themselves stay, also when no one
// else has them), then the stored resume files of the candidate where they
// lie on this machine. A file that cannot be removed is reported on the "db"
// channel and does not undo the delete.
DeleteResult delete_candidates(const std::vector<long long>& ids);

// Writes every match of `query` (its limit and offset applied when the limit
// is not 0) as CSV to `out`: RFC 4180, UTF-8 with a byte-order mark, lines
// ending in CRLF, a header line, then one line per candidate with the list's
// columns and all skills. A cell that begins with '=', '+', '-' or '@' gets a
// leading "'" so that a spreadsheet never runs it as a formula. Returns the
// number of candidates written. Rows are read and written in batches, so an
// export of many candidates holds only one batch in memory.
long long export_candidates_csv(const CandidateQuery& query, std::ostream& out);

// The CSV header's cells, in order.
const std::vector<std::string>& csv_columns();

// Creates the search index beside the eight tables when it is missing and
// fills it from the stored rows, with one line on the "db" channel saying so
// and how long it took. The store's set-up calls it; nothing else needs to.
// Throws db::Error on failure.
void ensure_candidate_search();

}  // namespace db

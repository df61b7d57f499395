// The store's operations on candidates and resumes: statistics, the duplicate
// test by file hash, saving one parsed resume record into the schema, and the
// date normaliser used by the save. Each operation takes a connection from
// db::get_connection() (the statistics from db::get_stats_connection()) and
// closes it before it returns; all of them may run on any thread.
//
// Failures inside an operation are reported on the "save_to_db" channel
// (db::channel) and turned into a neutral result; only taking the connection
// or its cursor, and a failing rollback after a failed save, reach the caller.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace save_to_db {

struct DbStats {
    long long candidates = 0;
    long long resumes = 0;

    friend bool operator==(const DbStats&, const DbStats&) = default;
};

// A value of a parsed resume record that the save cannot store where it
// belongs: a list or record where a single value is expected, a list key that
// holds something other than a list, an element of the wrong kind, or a whole
// number too large to bind. type_name() is "TypeError", or "OverflowError"
// for the too-large number.
class RecordError : public std::runtime_error {
public:
    RecordError(std::string type_name, const std::string& message);
    const std::string& type_name() const noexcept;

private:
    std::string _type_name;
};

// The two counts, read by one statement (so from one snapshot), or the zero
// record when the query fails. Cheap enough to call after every console
// line: on SQLite it reads through kept connections (see
// db::get_stats_connection), never through a cache of counts.
DbStats get_db_stats();
// True when a resume row with exactly this hash exists; false otherwise or
// when the query fails.
bool is_duplicate_resume(const std::string& file_hash);
// The same question with a failing query told apart: nothing when the query
// failed (logged as for is_duplicate_resume). Taking the connection may
// throw, as there.
std::optional<bool> duplicate_resume_answer(const std::string& file_hash);
// The candidate's id, or nothing when the save failed.
//
// A save is one transaction: the record is stored whole (resume row,
// candidate, experiences, educations, projects, certifications, skills and
// links) or nothing of it is. The resume row is written first, so of two
// saves of the same file running at once the later waits for the earlier and
// then fails on the stored file_hash, and is_duplicate_resume then says true.
// Of saves running at once, one that meets another's new skill or e-mail
// (a duplicate key or a deadlock on MySQL) is tried again whole, a few
// times. The file name is stored as storable_file_name() makes it; every
// other text is cut to the width of its MySQL column (255 characters for a
// name, title or address, 50 for a phone or grade, 100 for a notice period or
// employment type, 65,535 bytes for a summary, description or tech stack),
// on SQLite too, so that one long line never fails the save.
// A record nested more than 64 levels deep is refused with the failure line.
// An email that is empty or blank counts as missing: it is stored as NULL and
// never matches another candidate.
std::optional<long long> save_parsed_resume(const nlohmann::json& parsed_info,
                                            const std::string& file_name,
                                            const std::string& file_path,
                                            const std::string& file_hash);
// The file_name a save stores for `name`: valid UTF-8 (each byte outside a
// well-formed sequence becomes U+FFFD) of at most 255 characters, which
// MySQL's column takes. The file itself is kept by its hash, so nothing is
// lost but the shown name's tail.
std::string storable_file_name(std::string_view name);
// The file_url of the resume row with this hash; nothing when no row has it
// or the query fails. Taking the connection may throw, as for the save.
std::optional<std::string> stored_file_url(const std::string& file_hash);
// A YYYY-MM-DD text, or nothing.
std::optional<std::string> clean_date(const nlohmann::json& val);

// The failure whose error line is being written. A sink attached to the
// "save_to_db" channel may call this from its log call to print the failure's
// details (for a db::Error its type name and engine code) below the line; it
// is set only on the writing thread and only during that call, and is empty
// at every other time.
std::exception_ptr logged_failure() noexcept;

}  // namespace save_to_db

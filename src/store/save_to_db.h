// The store's operations on candidates and resumes: statistics, the duplicate
// test by file hash, saving one parsed resume record into the schema, and the
// date normaliser used by the save. Each operation takes a fresh connection
// from db::get_connection() and closes it before it returns.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace save_to_db {

struct DbStats {
    long long candidates = 0;
    long long resumes = 0;
};

// The two counts, or the zero record when a query fails.
DbStats get_db_stats();
// True when a resume row with exactly this hash exists; false otherwise or
// when the query fails.
bool is_duplicate_resume(const std::string& file_hash);
// The candidate's id, or nothing when the save failed.
std::optional<long long> save_parsed_resume(const nlohmann::json& parsed_info,
                                            const std::string& file_name,
                                            const std::string& file_path,
                                            const std::string& file_hash);
// A YYYY-MM-DD text, or nothing.
std::optional<std::string> clean_date(const nlohmann::json& val);

}  // namespace save_to_db

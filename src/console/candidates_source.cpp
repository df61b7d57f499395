// The Candidates view's side of the store's candidates interface: the
// view's search to the store's query, the store's rows and records to text.
#include "candidates_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "candidates.h"

namespace gui_app {

namespace {

QString text_of(const std::string& text) {
    return QString::fromStdString(text);
}

// The default takes in the Added column as well as a value outside the cases, so there is an order
// for every input.
db::SortColumn sort_column(CandidateColumn column) {
    switch (column) {
        case COLUMN_NAME:
            return db::SortColumn::NAME;
        case COLUMN_POSITION:
            return db::SortColumn::CURRENT_TITLE;
        case COLUMN_LOCATION:
            return db::SortColumn::LOCATION;
        case COLUMN_YEARS:
            return db::SortColumn::YEARS;
        case COLUMN_SKILLS:
            return db::SortColumn::SKILLS;
        case COLUMN_EMAIL:
            return db::SortColumn::EMAIL;
        case COLUMN_PHONE:
            return db::SortColumn::PHONE;
        default:
            return db::SortColumn::CREATED_AT;
    }
}

// Skills and location are trimmed and blank skills dropped: " Qt " becomes "Qt", while "  " adds
// no condition. The words go through as typed. Offset and limit are left to the caller.
db::CandidateQuery store_query(const CandidateSearch& search) {
    db::CandidateQuery query;
    query.words = search.words.toStdString();
    for (const QString& skill : search.skills) {
        if (!skill.trimmed().isEmpty()) {
            query.skills.push_back(skill.trimmed().toStdString());
        }
    }
    query.location = search.location.trimmed().toStdString();
    query.min_years = search.min_years;
    // An unset or invalid date sets no lower bound. A valid one is passed as ISO text, year first.
    if (search.since && search.since->isValid()) {
        query.since = search.since->toString(Qt::ISODate).toStdString();
    }
    query.sort = sort_column(search.sort_column);
    query.descending = search.descending;
    return query;
}

// Runs one store call; its failures reach the view as SourceError with the
// store's own words.
template <typename Call>
auto guarded(Call&& call) -> decltype(call()) {
    // SourceError is caught first so that it passes through unchanged instead of gaining a second
    // prefix from a later clause. Anything not derived from std::exception, and not named here,
    // goes through untouched.
    try {
        return call();
    } catch (const SourceError&) {
        throw;
    } catch (const db::CandidatesError& error) {
        throw SourceError(error.what());
    } catch (const db::QueryError& error) {
        throw SourceError(std::string("The search cannot be run: ") + error.what());
    } catch (const std::exception& error) {
        throw SourceError(std::string("The store cannot be reached: ") + error.what());
    }
}

// Turns whatever type the record holds into text: a missing key or null gives an empty string, and
// a value that is neither text nor number appears as its JSON form, such as ["C++","Qt"].
QString json_text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    if (it->is_string()) {
        return text_of(it->get<std::string>());
    }
    // Tested before is_number(), which is true for integers too. As a double, 1234567 would be
    // printed with six digits, as "1.23457e+06".
    if (it->is_number_integer()) {
        return QString::number(it->get<long long>());
    }
    if (it->is_number()) {
        return QString::number(it->get<double>());
    }
    return text_of(it->dump());
}

// Only JSON numbers count; a number stored as the text "3.5" yields nothing.
std::optional<double> json_real(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->get<double>();
}

std::optional<long long> json_whole(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    // Reads through double so that a year stored as 2019.0 is accepted as 2019; a fraction is cut
    // off, not rounded.
    return static_cast<long long>(it->get<double>());
}

// Accepts true and false as well as numbers, where nonzero means true. Null, text and a missing
// key all read as false.
bool json_flag(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return false;
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    return it->is_number() && it->get<double>() != 0;
}

// Returns a reference into the record, so the record must outlive its use. The empty array is
// static for the same reason: a local one would be gone by the time the caller loops over it.
const nlohmann::json& json_list(const nlohmann::json& object, const char* key) {
    static const nlohmann::json EMPTY = nlohmann::json::array();
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : EMPTY;
}

CandidateDetail detail_of(const nlohmann::json& record) {
    CandidateDetail d;
    // The 0 is only a fallback; candidate_detail() overwrites it with the id that was asked for.
    d.id = json_whole(record, "id").value_or(0);
    d.name = json_text(record, "name");
    d.email = json_text(record, "email");
    d.phone = json_text(record, "phone");
    d.location = json_text(record, "current_location");
    d.years = json_real(record, "total_experience_years");
    d.linkedin_url = json_text(record, "linkedin_url");
    d.github_url = json_text(record, "github_url");
    d.portfolio_url = json_text(record, "portfolio_url");
    d.summary = json_text(record, "profile_summary");
    d.notice_period = json_text(record, "notice_period");
    d.added = json_text(record, "created_at");
    // Entries that aren't objects are skipped here and in the lists below. The braces fill the
    // fields by position, so their order must match the struct's.
    for (const auto& e : json_list(record, "experiences")) {
        if (e.is_object()) {
            d.experiences.push_back({json_text(e, "job_title"), json_text(e, "company_name"),
                                     json_text(e, "employment_type"), json_text(e, "start_date"),
                                     json_text(e, "end_date"), json_flag(e, "currently_working"),
                                     json_text(e, "description")});
        }
    }
    for (const auto& e : json_list(record, "educations")) {
        if (e.is_object()) {
            d.educations.push_back({json_text(e, "degree"), json_text(e, "field_of_study"),
                                    json_text(e, "college_name"), json_whole(e, "start_year"),
                                    json_whole(e, "end_year"), json_text(e, "grade")});
        }
    }
    for (const auto& p : json_list(record, "projects")) {
        if (p.is_object()) {
            d.projects.push_back({json_text(p, "project_name"), json_text(p, "description"),
                                  json_text(p, "tech_stack"), json_text(p, "project_url")});
        }
    }
    for (const auto& c : json_list(record, "certifications")) {
        if (c.is_object()) {
            d.certifications.push_back({json_text(c, "certificate_name"),
                                        json_text(c, "issuing_organization"),
                                        json_text(c, "issue_date"), json_text(c, "expiry_date"),
                                        json_text(c, "credential_url")});
        }
    }
    // Skills may be plain strings or objects with a name; both forms end up in the one list.
    for (const auto& s : json_list(record, "skills")) {
        if (s.is_string()) {
            d.skills << text_of(s.get<std::string>());
        } else if (s.is_object()) {
            d.skills << json_text(s, "name");
        }
    }
    // The sort that follows compares parsed_at as text, which gives time order when the text
    // starts with the largest unit. A file without one is empty and goes last, and equal ones keep
    // the record's order.
    for (const auto& r : json_list(record, "resumes")) {
        if (r.is_object()) {
            d.files.push_back(
                {json_text(r, "file_name"), json_text(r, "file_path"), json_text(r, "parsed_at")});
        }
    }
    // Newest first: "Open resume" opens the newest file.
    std::stable_sort(
        d.files.begin(), d.files.end(),
        [](const CandidateFile& a, const CandidateFile& b) { return a.parsed_at > b.parsed_at; });
    return d;
}

}  // namespace

// Runs one page of the search and converts each match to display text. The store's failures come
// out as SourceError through guarded().
std::vector<CandidateListRow> search_candidates(const CandidateSearch& search, long long offset,
                                                long long limit) {
    return guarded([&] {
        db::CandidateQuery query = store_query(search);
        query.offset = offset;
        query.limit = limit;
        std::vector<CandidateListRow> rows;
        for (const db::CandidateRow& found : db::search_candidates(query)) {
            CandidateListRow row;
            row.id = found.id;
            row.name = text_of(found.name);
            row.title = text_of(found.current_title);
            row.employer = text_of(found.current_employer);
            row.location = text_of(found.location);
            row.years = found.years;
            // The list shows at most five skills: of eight found, the first five are kept in the
            // store's order.
            for (std::size_t i = 0; i < found.skills.size() && i < 5; ++i) {
                row.skills << text_of(found.skills[i]);
            }
            row.email = text_of(found.email);
            row.phone = text_of(found.phone);
            row.added = text_of(found.created_at);
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

// Builds its query with the same store_query() as the rows, so the total and the list follow the
// same conditions.
long long count_candidates(const CandidateSearch& search) {
    return guarded([&] { return db::count_candidates(store_query(search)); });
}

QStringList stored_skill_names() {
    return guarded([] {
        QStringList names;
        for (const std::string& name : db::skill_names()) {
            names << text_of(name);
        }
        return names;
    });
}

std::optional<CandidateDetail> candidate_detail(long long id) {
    return guarded([&]() -> std::optional<CandidateDetail> {
        const std::optional<nlohmann::json> record = db::candidate_detail(id);
        // No record, or one that isn't an object, means no candidate; that is an empty result, not
        // an error.
        if (!record || !record->is_object()) {
            return std::nullopt;
        }
        CandidateDetail detail = detail_of(*record);
        detail.id = id;
        return detail;
    });
}

long long export_candidates(const CandidateSearch& search, const QString& file) {
    namespace fs = std::filesystem;
    const fs::path target = file.toStdString();
    // Written beside the target and renamed over it once whole, so that a
    // failed export never leaves half a list under the chosen name.
    fs::path partial = target;
    // Appends to the whole name, so "list.csv" becomes "list.csv.part" in the same folder. Staying
    // in one folder lets the rename work without copying between file systems. Whatever an earlier
    // export left under that name is truncated.
    partial += ".part";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    // Nothing needs removing at this point, as the partial file could not be opened; that is why
    // the check stands outside the try block.
    if (!out) {
        throw SourceError("Cannot write " + target.string() + ": " + std::strerror(errno));
    }
    long long written = 0;
    try {
        written = guarded([&] {
            // The export uses the view's filters and sort order, but not the page's offset and
            // limit.
            db::CandidateQuery query = store_query(search);
            query.limit = 0;
            query.offset = 0;
            return db::export_candidates_csv(query, out);
        });
        // Flushed before the check, because a full disk may only show once the buffered text is
        // really written.
        out.flush();
        if (!out) {
            throw SourceError("Cannot write " + target.string());
        }
        // Closed before the rename, since Windows can refuse to rename a file that is still open.
        out.close();
        std::error_code error;
        fs::rename(partial, target, error);
        // The error_code form reports a failed rename here, so it can be reworded as a SourceError
        // naming the target; the catch block then removes the partial file.
        if (error) {
            throw SourceError("Cannot write " + target.string() + ": " + error.message());
        }
    } catch (...) {
        // Closed first so that the file can be removed on Windows too. A failure to remove it is
        // ignored, so the caller gets the error that stopped the export.
        out.close();
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
    return written;
}

bool delete_candidate(long long id) {
    return guarded([&] {
        const db::DeleteResult result = db::delete_candidates({id});
        // True only when the store lists this id among the deleted ones, so a call that ran
        // without error but deleted nothing gives false.
        return std::find(result.deleted.begin(), result.deleted.end(), id) != result.deleted.end();
    });
}

}  // namespace gui_app

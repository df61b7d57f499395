// Statistics, the duplicate test and the save of a parsed resume record. Every
// statement is written once in MySQL form and goes through the adapters of the
// db module, which rewrite it for SQLite; every value of the record is bound
// as a parameter.
#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "candidates_internal.h"
#include "db.h"
#include "save_to_db.h"
#include "save_to_db_internal.h"

namespace save_to_db {

namespace {

using nlohmann::json;

thread_local std::exception_ptr _failure_being_logged;

std::shared_ptr<spdlog::logger> _log() {
    return db::channel("save_to_db");
}

// Makes `failure` visible to the channel's sinks for the duration of one
// error line.
template <typename... Args>
void _log_failure(const std::exception_ptr& failure, spdlog::format_string_t<Args...> fmt,
                  Args&&... args) {
    struct Reset {
        ~Reset() { _failure_being_logged = nullptr; }
    } reset;
    _failure_being_logged = failure;
    _log()->error(fmt, std::forward<Args>(args)...);
}

// The class name of a failure that is neither an engine error nor a record
// error, e.g. "std::bad_alloc".
std::string _demangled_name(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    return (status == 0 && name) ? std::string(name.get()) : std::string(typeid(e).name());
}

std::string _type_name_of(const std::exception& e) {
    if (const auto* engine = dynamic_cast<const db::Error*>(&e)) {
        return engine->type_name();
    }
    if (const auto* record = dynamic_cast<const RecordError*>(&e)) {
        return record->type_name();
    }
    return _demangled_name(e);
}

// A cursor of `conn`; when taking it fails the connection is released before
// the failure goes on to the caller.
db::UniversalCursor _cursor_of(db::UniversalConnection& conn) {
    try {
        return conn.cursor();
    } catch (...) {
        conn.close();
        throw;
    }
}

// 2^63: the first real number above the range of long long.
constexpr double WHOLE_LIMIT = 9223372036854775808.0;

// A whole number read back from the engine: a count or an id.
long long _whole_number(const db::Value& value) {
    if (const auto* n = std::get_if<long long>(&value)) {
        return *n;
    }
    // A real number only when it is whole and within range: converting one
    // outside the range of long long is undefined.
    if (const auto* d = std::get_if<double>(&value);
        d != nullptr && std::trunc(*d) == *d && *d >= -WHOLE_LIMIT && *d < WHOLE_LIMIT) {
        return static_cast<long long>(*d);
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        long long n = 0;
        const char* end = s->data() + s->size();
        const auto [stop, error] = std::from_chars(s->data(), end, n);
        if (error == std::errc() && stop == end) {
            return n;
        }
    }
    throw db::Error("DatabaseError", "the engine returned a value that is not a whole number");
}

long long _first_column(const std::optional<db::Row>& row) {
    return (row && !row->empty()) ? _whole_number(row->front()) : 0;
}

// The kind of a record value as the failure messages name it.
const char* _kind_name(const json& value) {
    switch (value.type()) {
        case json::value_t::array:
            return "a list";
        case json::value_t::object:
            return "a record";
        case json::value_t::string:
            return "a text";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "a number";
        case json::value_t::binary:
            return "binary data";
        case json::value_t::null:
        case json::value_t::discarded:
            return "null";
    }
    return "a value";
}

const json& _field(const json& record, const char* key) {
    static const json ABSENT(nullptr);
    const auto it = record.find(key);
    return it == record.end() ? ABSENT : *it;
}

// A record value bound unchanged; `what` names it in the failure.
db::Value _bind(const json& value, std::string_view what) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return std::monostate{};
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<long long>();
        case json::value_t::number_unsigned: {
            const auto n = value.get<unsigned long long>();
            if (n > static_cast<unsigned long long>(LLONG_MAX)) {
                throw RecordError("OverflowError",
                                  std::string(what) + " is too large to store: " + value.dump());
            }
            return static_cast<long long>(n);
        }
        case json::value_t::number_float:
            return value.get<double>();
        case json::value_t::string:
            return value.get<std::string>();
        case json::value_t::array:
        case json::value_t::object:
        case json::value_t::binary:
            break;
    }
    throw RecordError("TypeError",
                      std::string(what) + " must be a single value, not " + _kind_name(value));
}

// The widths of MySQL's columns (db_schema.cpp): VARCHAR(N) holds N
// characters, TEXT 65,535 bytes. MySQL refuses a longer text (1406) and the
// save would fail whole for one long line of a resume; the text is cut to
// its column instead, on SQLite too, so that both stores keep the same.
struct ColumnWidth {
    std::size_t characters;
    std::size_t bytes;
};

constexpr ColumnWidth NAME_COLUMN{255, SIZE_MAX};
constexpr ColumnWidth TEXT_COLUMN{SIZE_MAX, 65535};

ColumnWidth _width_of(std::string_view key) {
    if (key == "phone" || key == "grade") {
        return {50, SIZE_MAX};
    }
    if (key == "notice_period" || key == "employment_type") {
        return {100, SIZE_MAX};
    }
    if (key == "profile_summary" || key == "description" || key == "tech_stack") {
        return TEXT_COLUMN;
    }
    return NAME_COLUMN;
}

// The text cut before the first character that passes the width; a cut
// never splits a UTF-8 sequence.
std::string _fit_text(std::string text, ColumnWidth width) {
    const auto continues = [&text](std::size_t at) {
        return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!continues(at) && ++characters > width.characters) {
            text.resize(at);
            break;
        }
    }
    if (text.size() > width.bytes) {
        std::size_t cut = width.bytes;
        while (cut > 0 && continues(cut)) {
            --cut;
        }
        text.resize(cut);
    }
    return text;
}

db::Value _fitted(db::Value value, std::string_view key) {
    if (auto* text = std::get_if<std::string>(&value)) {
        *text = _fit_text(std::move(*text), _width_of(key));
    }
    return value;
}

db::Value _bind_field(const json& record, const char* key, std::string_view where = {}) {
    return _fitted(_bind(_field(record, key),
                         where.empty() ? std::string(key) : std::string(where) + "." + key),
                   key);
}

db::Value _bind_date(const json& record, const char* key) {
    const std::optional<std::string> date = clean_date(_field(record, key));
    return date ? db::Value(*date) : db::Value(std::monostate{});
}

// The elements of one of the record's lists; a missing key is an empty list.
const json& _list(const json& record, const char* key) {
    static const json EMPTY = json::array();
    const auto it = record.find(key);
    if (it == record.end()) {
        return EMPTY;
    }
    if (!it->is_array()) {
        throw RecordError("TypeError",
                          std::string(key) + " must be a list, not " + _kind_name(*it));
    }
    return *it;
}

const json& _record_element(const json& element, const char* list, std::size_t index) {
    if (!element.is_object()) {
        throw RecordError("TypeError", std::string(list) + "[" + std::to_string(index) +
                                           "] must be a record, not " + _kind_name(element));
    }
    return element;
}

// Writing a value as JSON text recurses once per level of nesting, so the
// save refuses a deeper record before it renders or binds anything of it.
constexpr std::size_t MAX_RECORD_DEPTH = 64;

bool _deeper_than(const json& value, std::size_t limit) {
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [item, depth] = pending.back();
        pending.pop_back();
        if (!item->is_structured()) {
            continue;
        }
        if (depth > limit) {
            return true;
        }
        for (const auto& child : *item) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

void _refuse_deep(const json& record) {
    if (_deeper_than(record, MAX_RECORD_DEPTH)) {
        throw RecordError("ValueError", "the parsed resume is nested more than " +
                                            std::to_string(MAX_RECORD_DEPTH) + " levels deep");
    }
}

// The record's name as the info lines show it: a text unchanged, any other
// value as its JSON text, or by its kind when it is nested too deep to write.
std::string _display_name(const json& record) {
    const json& name = _field(record, "name");
    if (name.is_null()) {
        return "Unknown";
    }
    if (name.is_string()) {
        return name.get<std::string>();
    }
    if (_deeper_than(name, MAX_RECORD_DEPTH)) {
        return std::string("(a JSON ") + name.type_name() + " nested more than " +
               std::to_string(MAX_RECORD_DEPTH) + " levels deep)";
    }
    return name.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The email as bound for look-up and insert: an empty or blank text would
// match every other record without an address, so it counts as missing.
db::Value _email_value(const json& record) {
    const json& email = _field(record, "email");
    if (email.is_string() && _trim(email.get_ref<const std::string&>()).empty()) {
        return std::monostate{};
    }
    return _fitted(_bind(email, "email"), "email");
}

db::Value _job_title(const json& experience, std::string_view where) {
    const json& title = _field(experience, "job_title");
    if (_is_blank_value(title)) {
        return std::string("Not Specified");
    }
    return _fitted(_bind(title, std::string(where) + ".job_title"), "job_title");
}

db::Value _currently_working(const json& experience, std::string_view where) {
    if (!experience.contains("currently_working")) {
        return false;
    }
    return _bind_field(experience, "currently_working", where);
}

std::string _place(const char* list, std::size_t index) {
    return std::string(list) + "[" + std::to_string(index) + "]";
}

// file_name is VARCHAR(255) in utf8mb4 on MySQL, which refuses bytes that
// are not UTF-8 (1366) and longer texts (1406); SQLite takes anything, and
// both keep the same name. Each byte that does not belong to a well-formed
// sequence becomes U+FFFD; the text is cut after its 255th character.
constexpr std::size_t FILE_NAME_CHARACTERS = 255;

// The length of the well-formed UTF-8 sequence at the start of `text`, 0
// when there is none (overlong forms, surrogates and code points past
// U+10FFFF are not well-formed).
std::size_t _utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string storable_file_name(std::string_view name) {
    std::string out;
    out.reserve(std::min(name.size(), FILE_NAME_CHARACTERS * 4));
    std::size_t characters = 0;
    std::size_t at = 0;
    while (at < name.size() && characters < FILE_NAME_CHARACTERS) {
        const std::size_t length = _utf8_sequence(name.substr(at));
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            at += 1;
        } else {
            out.append(name.substr(at, length));
            at += length;
        }
        ++characters;
    }
    return out;
}

namespace {

// A row's searched values joined by blanks, as the search document's view
// joins them (none counts as an empty text); none when a value is not a
// text, whose text is then the engine's to make.
std::optional<std::string> _joined_texts(std::initializer_list<const db::Value*> values) {
    std::string out;
    bool first = true;
    for (const db::Value* value : values) {
        if (!first) {
            out += ' ';
        }
        first = false;
        if (const auto* text = std::get_if<std::string>(value)) {
            out += *text;
        } else if (!std::holds_alternative<std::monostate>(*value)) {
            return std::nullopt;
        }
    }
    return out;
}

// The search document of a new candidate, gathered from the values its rows
// get as the save writes them; `whole` stays true while every value was a
// text or none.
struct DocumentTexts {
    db::SearchDocument document;
    bool whole = true;

    void person(std::initializer_list<const db::Value*> values) {
        std::optional<std::string> joined = _joined_texts(values);
        whole = whole && joined.has_value();
        document.person = joined.value_or(std::string());
    }
    void location(const db::Value& value) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            document.current_location = *text;
        } else if (!std::holds_alternative<std::monostate>(value)) {
            whole = false;
        }
    }
    void row(std::optional<std::string>& column, std::initializer_list<const db::Value*> values) {
        std::optional<std::string> joined = _joined_texts(values);
        if (!joined) {
            whole = false;
            return;
        }
        if (column) {
            *column += ' ';
            *column += *joined;
        } else {
            column = std::move(joined);
        }
    }
};

// How often a save is tried in all when a concurrent save got in its way.
constexpr int SAVE_ATTEMPTS = 8;

// Two saves that add the same new skill (or the same new e-mail) at once:
// MySQL answers the later one with a duplicate key (1062) once the earlier
// commits, or ends one of two that wait for each other (1213, deadlock).
// The whole transaction tried again sees the other's rows. A duplicate on
// the resume row itself is the same file stored by another save, which no
// retry changes.
bool _worth_retrying(const db::UniversalConnection& conn, const std::exception& e,
                     bool file_claimed) {
    const auto* engine = dynamic_cast<const db::Error*>(&e);
    if (engine == nullptr || conn.is_sqlite) {
        return false;
    }
    return engine->code() == 1213 || (engine->code() == 1062 && file_claimed);
}

// Steps 2 to 11 of a save, in one transaction that only the final commit
// ends: a save is stored whole or not at all, so a save that dies half-way
// never leaves a resume row that blocks the retry of its file. Any failure
// leaves by exception and the caller rolls back.
//
// The resume row comes first: its unique file_hash claims the file before
// anything else is written, so of two saves of one file racing each other the
// later one waits for the earlier one's commit and then fails on that hash,
// with nothing of it stored. Its candidate_id is filled in once the candidate
// is known.
//
// `file_claimed` is set once the resume row is written.
long long _save(db::UniversalConnection& conn, db::SaveSearch search, db::UniversalCursor& cur,
                const json& info, const std::string& file_name, const std::string& file_path,
                const std::string& file_hash, bool& file_claimed) {
    if (!info.is_object()) {
        throw RecordError("TypeError", std::string("the parsed resume must be a record, not ") +
                                           _kind_name(info));
    }
    _refuse_deep(info);
    const std::string name = _display_name(info);
    const db::Value email = _email_value(info);

    cur.execute(
        "INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, file_hash, "
        "status, parsed_at) VALUES (%s, %s, %s, %s, %s, NOW())",
        {std::monostate{}, file_name, file_path, file_hash, std::string("processed")});
    const long long resume_id = cur.lastrowid();
    file_claimed = true;

    // On SQLite the candidate's search document is made once, at the end:
    // from the values the rows get, or for a candidate stored before from
    // its rows.
    const db::SearchDeferral deferral =
        db::sqlite_search_deferral(search == db::SaveSearch::deferred);
    DocumentTexts texts;
    texts.whole = search == db::SaveSearch::document_at_end;

    cur.execute("SELECT id FROM talvane_candidates WHERE email = %s", {email});
    const std::optional<db::Row> found = cur.fetchone();
    long long candidate_id = 0;

    if (found) {
        candidate_id = _first_column(found);
        texts.whole = false;
        _log()->info("Candidate already exists: {} (id={})", name, candidate_id);
        for (const std::string& sql : deferral.before) {
            cur.execute(sql, {candidate_id});
        }
        for (const char* sql : {
                 "DELETE FROM talvane_candidate_experiences WHERE candidate_id = %s",
                 "DELETE FROM talvane_candidate_educations WHERE candidate_id = %s",
                 "DELETE FROM talvane_candidate_projects WHERE candidate_id = %s",
                 "DELETE FROM talvane_candidate_certifications WHERE candidate_id = %s",
                 "DELETE FROM talvane_candidate_skills WHERE candidate_id = %s",
             }) {
            cur.execute(sql, {candidate_id});
        }
    } else {
        const db::Value person = _bind_field(info, "name");
        const db::Value phone = _bind_field(info, "phone");
        const db::Value location = _bind_field(info, "current_location");
        const db::Value summary = _bind_field(info, "profile_summary");
        cur.execute(
            "INSERT INTO talvane_candidates (name, email, phone, current_location, "
            "total_experience_years, linkedin_url, github_url, portfolio_url, profile_summary, "
            "notice_period) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s)",
            {person, email, phone, location, _bind_field(info, "total_experience_years"),
             _bind_field(info, "linkedin_url"), _bind_field(info, "github_url"),
             _bind_field(info, "portfolio_url"), summary, _bind_field(info, "notice_period")});
        texts.person({&person, &email, &phone, &summary});
        texts.location(location);
        candidate_id = cur.lastrowid();
        _log()->info("Inserted candidate: {} (id={})", name, candidate_id);
        for (const std::string& sql : deferral.before) {
            cur.execute(sql, {candidate_id});
        }
    }

    cur.execute("UPDATE talvane_candidate_resumes SET candidate_id = %s WHERE id = %s",
                {candidate_id, resume_id});

    const json& experiences = _list(info, "experiences");
    for (std::size_t i = 0; i < experiences.size(); ++i) {
        const std::string where = _place("experiences", i);
        const json& exp = _record_element(experiences[i], "experiences", i);
        const db::Value title = _job_title(exp, where);
        const db::Value company = _bind_field(exp, "company_name", where);
        cur.execute(
            "INSERT INTO talvane_candidate_experiences (candidate_id, job_title, company_name, "
            "employment_type, start_date, end_date, currently_working, description) VALUES "
            "(%s, %s, %s, %s, %s, %s, %s, %s)",
            {candidate_id, title, company, _bind_field(exp, "employment_type", where),
             _bind_date(exp, "start_date"), _bind_date(exp, "end_date"),
             _currently_working(exp, where), _bind_field(exp, "description", where)});
        texts.row(texts.document.experiences, {&title, &company});
    }

    const json& educations = _list(info, "educations");
    for (std::size_t i = 0; i < educations.size(); ++i) {
        const std::string where = _place("educations", i);
        const json& edu = _record_element(educations[i], "educations", i);
        const db::Value degree = _bind_field(edu, "degree", where);
        const db::Value field = _bind_field(edu, "field_of_study", where);
        const db::Value college = _bind_field(edu, "college_name", where);
        cur.execute(
            "INSERT INTO talvane_candidate_educations (candidate_id, degree, field_of_study, "
            "college_name, start_year, end_year, grade) VALUES (%s, %s, %s, %s, %s, %s, %s)",
            {candidate_id, degree, field, college, _bind_field(edu, "start_year", where),
             _bind_field(edu, "end_year", where), _bind_field(edu, "grade", where)});
        texts.row(texts.document.educations, {&degree, &field, &college});
    }

    const json& projects = _list(info, "projects");
    for (std::size_t i = 0; i < projects.size(); ++i) {
        const std::string where = _place("projects", i);
        const json& project = _record_element(projects[i], "projects", i);
        const db::Value project_name = _bind_field(project, "project_name", where);
        const db::Value stack = _bind_field(project, "tech_stack", where);
        cur.execute(
            "INSERT INTO talvane_candidate_projects (candidate_id, project_name, description, "
            "tech_stack, project_url) VALUES (%s, %s, %s, %s, %s)",
            {candidate_id, project_name, _bind_field(project, "description", where), stack,
             _bind_field(project, "project_url", where)});
        texts.row(texts.document.projects, {&project_name, &stack});
    }

    const json& certifications = _list(info, "certifications");
    for (std::size_t i = 0; i < certifications.size(); ++i) {
        const std::string where = _place("certifications", i);
        const json& cert = _record_element(certifications[i], "certifications", i);
        const db::Value certificate = _bind_field(cert, "certificate_name", where);
        const db::Value issuer = _bind_field(cert, "issuing_organization", where);
        cur.execute(
            "INSERT INTO talvane_candidate_certifications (candidate_id, certificate_name, "
            "issuing_organization, issue_date, expiry_date, credential_url) VALUES "
            "(%s, %s, %s, %s, %s, %s)",
            {candidate_id, certificate, issuer, _bind_date(cert, "issue_date"),
             _bind_date(cert, "expiry_date"), _bind_field(cert, "credential_url", where)});
        texts.row(texts.document.certifications, {&certificate, &issuer});
    }

    const json& skills = _list(info, "skills");
    for (std::size_t i = 0; i < skills.size(); ++i) {
        const json& skill = skills[i];
        if (!skill.is_string()) {
            throw RecordError("TypeError",
                              _place("skills", i) + " must be a text, not " + _kind_name(skill));
        }
        const std::string skill_name =
            _fit_text(std::string(_trim(skill.get_ref<const std::string&>())), NAME_COLUMN);
        if (skill_name.empty()) {
            continue;
        }
        cur.execute("SELECT id, name FROM talvane_skills WHERE name = %s", {skill_name});
        const std::optional<db::Row> known = cur.fetchone();
        long long skill_id = 0;
        db::Value stored_name = skill_name;
        if (known) {
            skill_id = _first_column(known);
            if (known->size() > 1) {
                stored_name = known->at(1);
            }
        } else {
            cur.execute("INSERT INTO talvane_skills (name) VALUES (%s)", {skill_name});
            skill_id = cur.lastrowid();
        }
        cur.execute(
            "SELECT 1 FROM talvane_candidate_skills WHERE candidate_id = %s AND skill_id = %s",
            {candidate_id, skill_id});
        if (!cur.fetchone()) {
            cur.execute(
                "INSERT INTO talvane_candidate_skills (candidate_id, skill_id) VALUES (%s, %s)",
                {candidate_id, skill_id});
            texts.row(texts.document.skills, {&stored_name});
        }
    }
    for (const std::string& sql : deferral.after) {
        cur.execute(sql, {candidate_id});
    }
    if (search == db::SaveSearch::document_at_end) {
        if (texts.whole) {
            db::write_sqlite_document(cur, candidate_id, texts.document);
        } else {
            db::rebuild_sqlite_document(cur, candidate_id);
        }
    }
    conn.commit();

    _log()->info("Fully saved: {} (candidate_id={})", name, candidate_id);
    return candidate_id;
}

}  // namespace

RecordError::RecordError(std::string type_name, const std::string& message)
    : std::runtime_error(message), _type_name(std::move(type_name)) {}

const std::string& RecordError::type_name() const noexcept {
    return _type_name;
}

std::exception_ptr logged_failure() noexcept {
    return _failure_being_logged;
}

DbStats get_db_stats() {
    db::UniversalConnection conn = db::get_stats_connection();
    db::UniversalCursor cur = _cursor_of(conn);
    DbStats stats;
    try {
        // One statement: one round trip, and both counts from the same
        // snapshot, so a save in between never shows as a resume without
        // its candidate.
        cur.execute(
            "SELECT (SELECT COUNT(*) FROM talvane_candidates), "
            "(SELECT COUNT(*) FROM talvane_candidate_resumes)");
        const std::optional<db::Row> row = cur.fetchone();
        if (row && row->size() == 2) {
            stats.candidates = _whole_number(row->at(0));
            stats.resumes = _whole_number(row->at(1));
        }
    } catch (const std::exception& e) {
        _log_failure(std::current_exception(), "Error fetching DB stats: {}", e.what());
        stats = DbStats{};
    }
    cur.close();
    conn.close();
    return stats;
}

std::optional<bool> duplicate_resume_answer(const std::string& file_hash) {
    db::UniversalConnection conn = db::get_connection();
    db::UniversalCursor cur = _cursor_of(conn);
    std::optional<bool> found;
    try {
        cur.execute("SELECT id FROM talvane_candidate_resumes WHERE file_hash = %s", {file_hash});
        found = cur.fetchone().has_value();
    } catch (const std::exception& e) {
        _log_failure(std::current_exception(), "Error checking duplicate hash {}: {}", file_hash,
                     e.what());
        found.reset();
    }
    cur.close();
    conn.close();
    return found;
}

bool is_duplicate_resume(const std::string& file_hash) {
    return duplicate_resume_answer(file_hash).value_or(false);
}

std::optional<long long> save_parsed_resume(const nlohmann::json& parsed_info,
                                            const std::string& file_name,
                                            const std::string& file_path,
                                            const std::string& file_hash) {
    const std::string stored_name = storable_file_name(file_name);
    db::SaveConnection saving = db::get_save_connection();
    db::UniversalConnection& conn = saving.conn;
    db::UniversalCursor cur = _cursor_of(conn);
    std::optional<long long> candidate_id;
    for (int attempt = 1; attempt <= SAVE_ATTEMPTS && !candidate_id; ++attempt) {
        bool file_claimed = false;
        try {
            candidate_id = _save(conn, saving.search, cur, parsed_info, stored_name, file_path,
                                 file_hash, file_claimed);
        } catch (const std::exception& e) {
            const bool again = attempt < SAVE_ATTEMPTS && _worth_retrying(conn, e, file_claimed);
            if (again) {
                _log()->info("Saving {} again (attempt {}): {}: {}", stored_name, attempt + 1,
                             _type_name_of(e), e.what());
            } else {
                _log_failure(std::current_exception(), "Error saving {}: {}: {}", stored_name,
                             _type_name_of(e), e.what());
            }
            try {
                conn.rollback();
            } catch (...) {
                cur.close();
                conn.close();
                throw;
            }
            if (!again) {
                break;
            }
            // The other save commits meanwhile; a spread of waits keeps
            // several retries from meeting again in step.
            thread_local std::minstd_rand spread(std::random_device{}());
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::uniform_int_distribution<int>(1, 10 * attempt)(spread)));
        }
    }
    cur.close();
    conn.close();
    return candidate_id;
}

std::optional<std::string> stored_file_url(const std::string& file_hash) {
    db::UniversalConnection conn = db::get_connection();
    db::UniversalCursor cur = _cursor_of(conn);
    std::optional<std::string> url;
    try {
        cur.execute("SELECT file_url FROM talvane_candidate_resumes WHERE file_hash = %s",
                    {file_hash});
        if (const auto row = cur.fetchone(); row && !row->empty()) {
            if (const auto* text = std::get_if<std::string>(&row->front())) {
                url = *text;
            }
        }
    } catch (const std::exception& e) {
        _log_failure(std::current_exception(), "Error reading the file of hash {}: {}", file_hash,
                     e.what());
        url.reset();
    }
    cur.close();
    conn.close();
    return url;
}

}  // namespace save_to_db

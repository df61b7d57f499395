// parse_fields: the record from the parts. Keys and kinds are those that the
// store's save_parsed_resume reads; a field we cannot find is null (a list is
// empty), never a guess.
#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "fields.h"
#include "internal.h"

namespace parser {

namespace {

// An empty month falls back to the current one, and so does text that does not give two numbers or
// gives a month outside 1 to 12: "2024-13" parses but is dropped. Text after the month is ignored,
// so "2024-05-17" gives year 2024, month 5.
fields::YearMonth reference_of(const std::string& month) {
    const std::string m = month.empty() ? fields::current_month() : month;
    fields::YearMonth r{0, 0};
    if (std::sscanf(m.c_str(), "%d-%d", &r.year, &r.month) != 2 || r.month < 1 || r.month > 12) {
        std::sscanf(fields::current_month().c_str(), "%d-%d", &r.year, &r.month);
    }
    return r;
}

// A resume lists tens of jobs and skills at most; past these counts the rest
// of a document is not a resume's, and would only cost the store its rows (a
// 4 MiB DOCX of one-line paragraphs under "Skills" gave 1.5 million skills).
// Each list keeps its first items, in the document's order.
struct ListLimit {
    const char* key;
    std::size_t most;
};
constexpr ListLimit LIST_LIMITS[] = {
    {"experiences", 100},   {"educations", 30}, {"projects", 60},
    {"certifications", 60}, {"skills", 250},
};

void cut_lists(nlohmann::json& record) {
    for (const ListLimit& limit : LIST_LIMITS) {
        nlohmann::json& list = record[limit.key];
        if (list.is_array() && list.size() > limit.most) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(limit.most), list.end());
        }
    }
}

}  // namespace

nlohmann::json parse_fields(const Document& document, const FieldOptions& options,
                            bool* resume_like) {
    using nlohmann::json;
    const fields::FoldCache fold_cache;
    const fields::Lines lines = fields::read_lines(document);
    const fields::Contact contact = fields::extract_contact(lines);
    json record = json::object();
    record["name"] = contact.name;
    record["email"] = contact.email;
    record["phone"] = contact.phone;
    record["current_location"] = contact.location;
    double total = -1;
    json experiences =
        fields::extract_experiences(lines, reference_of(options.reference_month), &total);
    record["total_experience_years"] = total >= 0 ? json(total) : json(nullptr);
    record["linkedin_url"] = contact.linkedin;
    record["github_url"] = contact.github;
    record["portfolio_url"] = contact.portfolio;
    record["profile_summary"] = fields::extract_summary(lines);
    record["notice_period"] = contact.notice;
    record["experiences"] = std::move(experiences);
    record["educations"] = fields::extract_educations(lines);
    record["projects"] = fields::extract_projects(lines);
    record["certifications"] = fields::extract_certifications(lines);
    record["skills"] = fields::extract_skills(lines);
    // The candidate's own name is never a skill, though a form may print it
    // where a list was expected ("Page 1 - Curriculum vitae of Mensah, Olivia").
    if (contact.name.is_string()) {
        const auto name_words = fields::words(fields::fold(contact.name.get<std::string>()));
        json kept = json::array();
        for (const auto& skill : record["skills"]) {
            const std::string f = fields::fold(skill.get<std::string>());
            if (std::find(name_words.begin(), name_words.end(), f) == name_words.end())
                kept.push_back(skill);
        }
        record["skills"] = std::move(kept);
    }
    cut_lists(record);
    if (resume_like) *resume_like = fields::looks_like_resume(lines, record);
    return record;
}

}  // namespace parser

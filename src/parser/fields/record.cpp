// parse_fields: the record from the parts. Keys and kinds are those that the
// store's save_parsed_resume reads; a field we cannot find is null (a list is
// empty), never a guess.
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

}  // namespace

nlohmann::json parse_fields(const Document& document, const FieldOptions& options) {
    using nlohmann::json;
    const fields::FoldCache fold_cache;
    // Each TextLine points at its Line inside the document, so the document must outlive these
    // lines.
    const fields::Lines lines = fields::read_lines(document);
    const fields::Contact contact = fields::extract_contact(lines);
    json record = json::object();
    record["name"] = contact.name;
    record["email"] = contact.email;
    record["phone"] = contact.phone;
    record["current_location"] = contact.location;
    // Below zero means no total was found; a total of 0 is a real value and is kept as 0, not
    // null.
    double total = -1;
    // Runs before the total is written to the record, because this call fills it through the
    // pointer.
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
    return record;
}

}  // namespace parser

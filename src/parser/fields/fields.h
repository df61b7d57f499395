#pragma once
// The field parser: a Document (lines with their looks, in reading order)
// becomes the parsed resume record, the keys that the store's
// save_parsed_resume reads. Sections are found by their headings; each field
// is chosen by scoring candidates, never by position alone.
//
// The building blocks below the main entry are used by the parser's own
// files and by its tests.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "extract/document.h"

namespace parser {

struct FieldOptions {
    // "YYYY-MM": the month that "Present" and the total experience count up
    // to; empty means the current month.
    std::string reference_month;
};

// The parsed resume record of one document. Never throws on odd text.
// With `resume_like`, it also says whether the document looks like a resume
// at all: it names a person (a name, an e-mail address or a phone number) or
// has a section that only resumes have (experience, education, skills,
// projects, certifications), and it does not read as another kind of
// document (an invoice, a letter, a paper, minutes, a recipe, a manual).
nlohmann::json parse_fields(const Document& document, const FieldOptions& options = {},
                            bool* resume_like = nullptr);

namespace fields {

// Accents dropped, case folded, compatibility forms unified (ICU): the form
// in which headings, skills and keywords are compared.
std::string fold(std::string_view text);

// A month of a year; month 0 means the text gave the year alone.
struct YearMonth {
    int year = 0;
    int month = 0;
};

// A span of time printed on one line: "Jan 2020 – Present", "03/2019 -
// 11/2021", "2018 – 2020", "2023-06 to present", "since May 2021".
struct DateRange {
    YearMonth start;
    std::optional<YearMonth> end;  // empty when current
    bool current = false;          // "Present", "Current", "Now", ...
    std::size_t begin = 0;         // where the range stands in the line, bytes
    std::size_t length = 0;
};

// The first date range in the line, if any.
std::optional<DateRange> find_date_range(std::string_view line);
// A single date ("June 2024", "06/2024", "2024-06", "2024"); the whole text
// must be a date, blanks and a leading label aside.
std::optional<YearMonth> parse_single_date(std::string_view text);
// A month as the record stores it: through the store's clean_date.
nlohmann::json date_value(const YearMonth& date);

// The current month, "YYYY-MM" in UTC.
std::string current_month();

// The skills taxonomy: canonical names with their aliases, from the data file
// compiled into the library.
class SkillTaxonomy {
public:
    static const SkillTaxonomy& instance();
    // The canonical name when the whole text is a skill or one of its aliases.
    std::optional<std::string> lookup(std::string_view text) const;
    // The skills named inside free text, each once, in order of appearance.
    // Only names that are safe in running text are matched here: never a
    // single letter, nor an ambiguous word such as "Go".
    std::vector<std::string> find_in_text(std::string_view text) const;
    std::size_t size() const;

    struct Entry;
    SkillTaxonomy();

private:
    struct Data;
    std::shared_ptr<const Data> data_;
};

// Skills of one line of a skills list: "Languages: C++, C#, Python".
std::vector<std::string> skills_in_list_line(std::string_view line);

}  // namespace fields

}  // namespace parser

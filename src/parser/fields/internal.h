#pragma once
// What the field parser's files share: the document's lines flattened with
// their folded text, the section each belongs to, and the small text tools
// the extractors of the single fields use.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "extract/document.h"
#include "fields.h"

namespace parser::fields {

enum class Section {
    top,  // before any heading: name and contact details
    contact,
    summary,
    experience,
    education,
    skills,
    projects,
    certifications,
    other,  // a heading of a section the record has no place for
};

// One line of the document as the field parser walks it.
struct TextLine {
    std::string text;    // as printed (NFKC, blanks folded)
    std::string folded;  // fold(text)
    const Line* line = nullptr;
    int block = 0;  // index of its block in the document
    BlockKind kind = BlockKind::body;
    Section section = Section::top;
    bool heading = false;  // a section heading (not content of the section)
    bool named = false;    // the value beside a form's name label ("Name / Surname")
    int order = 0;         // index in reading order
};

struct Lines {
    std::vector<TextLine> all;
    TextSource source = TextSource::pdf_text;
    double body_size = 0;
    double largest_size = 0;
};

// Flattens the document and assigns every line its section.
Lines read_lines(const Document& document);
// Reads a table laid out as columns side by side (a column of periods, one
// of roles, one of highlights) row by row again (read_lines does this).
void apply_side_columns(std::vector<TextLine>& all);
// Takes the form's labels out of a column of labels (the European CV
// formats), keeps its headings where they stand among the values and turns
// a "Surname, Given names" name round (read_lines does this).
void apply_label_columns(std::vector<TextLine>& all);
// Joins words that a narrow column hyphenated across two lines where the
// joined form is an e-mail, a known skill or a word the document prints
// whole (read_lines does this).
void join_hyphenated(std::vector<TextLine>& all);
std::vector<std::string> emails_in(std::string_view s);
// The one address a line holds once OCR's usual misreadings of its marks are
// undone ("©" or "®" for "@", a comma for the domain's dot, blanks beside
// them), when that gives a well-formed address with a known top-level domain.
std::optional<std::string> repaired_email(std::string_view line);
// The section a heading text names, if it is one (folded text expected).
std::optional<Section> heading_section(std::string_view folded);

// --- small text tools ---

// While one exists on a thread, fold() on that thread keeps what it folded
// through ICU and answers the same text again from memory: the scorers fold
// each line many times over. parse_fields holds one for its document; one
// made while another exists leaves the outer one in charge.
class FoldCache {
public:
    FoldCache();
    ~FoldCache();
    FoldCache(const FoldCache&) = delete;
    FoldCache& operator=(const FoldCache&) = delete;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Memo = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

private:
    Memo _memo;
    bool _active = false;
};

std::string trim(std::string_view text);
std::string collapse_spaces(std::string_view text);
// Drops a leading bullet glyph ("•", "-", "*", "▪", ...) and the blank after it.
std::string strip_bullet(std::string_view text, bool* had_bullet = nullptr);
// The parts of a line between separators: " | ", " — ", " – ", " - ", " · ",
// tabs, " @ "; a comma splits only when split_commas is set.
std::vector<std::string> split_fragments(std::string_view text, bool split_commas);
// Words of the folded text (letters and digits).
std::vector<std::string> words(std::string_view folded);
bool has_digit(std::string_view text);
// Only the letters of the text, everything else a single blank.
std::string letters_and_blanks(std::string_view text);
// The same, read only until it is longer than `most` bytes: a key that is
// longer than every key of a set is told apart without reading the rest.
std::string letters_and_blanks(std::string_view text, std::size_t most);
// The marks round a name taken off: quotes, bullets, dots of a layout.
std::string trim_punctuation(std::string_view text);
int count_letters(std::string_view text);
// Whether the folded text holds the word (a whole word, or a phrase of them).
bool has_word(std::string_view folded, std::string_view word);
// Each word's first letter upper case, the rest lower (ICU, any script).
std::string title_case(std::string_view text);

// --- places ---
// Whether the text is a place: "City, Country", "City, ST", a known country,
// a known city, "Remote".
bool looks_like_location(std::string_view text);
// A country, a state or province, or its code ("TX", "UK"), postal code aside.
bool is_region(std::string_view text);

// --- the record's parts ---
struct Contact {
    nlohmann::json name, email, phone, location, linkedin, github, portfolio, notice;
};
Contact extract_contact(const Lines& lines);
nlohmann::json extract_summary(const Lines& lines);
nlohmann::json extract_experiences(const Lines& lines, const YearMonth& reference,
                                   double* total_years);
nlohmann::json extract_educations(const Lines& lines);
nlohmann::json extract_projects(const Lines& lines);
nlohmann::json extract_certifications(const Lines& lines);
nlohmann::json extract_skills(const Lines& lines);
// Whether the document with this record is a resume (see parse_fields).
bool looks_like_resume(const Lines& lines, const nlohmann::json& record);

// Whether a text names a job (engineer, manager, analyst, ...).
double job_title_score(std::string_view text);
// Whether a text names an organisation (Inc., GmbH, Labs, Bank, ...).
double company_score(std::string_view text);

}  // namespace parser::fields

namespace parser::fields {

// Every single date printed in the line (years alone only when
// with_bare_years), with where each stands.
struct FoundDate {
    YearMonth date;
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::vector<FoundDate> find_dates(std::string_view line, bool with_bare_years);
// Whether a range found in a text that starts as `text` does may begin at its
// first byte: its first word is a number, a month or a word for "since".
bool may_begin_date_range(std::string_view text);

// The text with [begin, begin + length) cut out and the separators left at
// the cut tidied away.
std::string cut(std::string_view text, std::size_t begin, std::size_t length);

}  // namespace parser::fields

namespace parser::fields {

// The kind of employment a text names ("Full-time", "Contract", ...).
std::optional<std::string> employment_type_of(std::string_view text);

}  // namespace parser::fields

namespace parser::fields {

// The text of data/skills.txt, compiled into the library.
std::string_view skills_data();

}  // namespace parser::fields

namespace parser::fields {

// The lines of one section, content only, with what entries are built from.
struct SectionLine {
    const TextLine* t = nullptr;
    std::string text;  // the bullet stripped
    bool bullet = false;
    std::optional<DateRange> range;
    int row = -1;  // a key per table row (-1 outside tables)
};
std::vector<SectionLine> section_lines(const Lines& lines, Section section);
// A range that wrapped over two lines of a narrow column of dates, put back
// on the first line (section_lines does this).
void join_wrapped_ranges(std::vector<SectionLine>& lines);

// A description from its lines: bullets become sentences, wrapped lines are
// joined back.
std::string join_description(const std::vector<const SectionLine*>& lines);

// Lines of a section's entry that start with a verb of an achievement
// ("Led", "Built", "Reduced") read as description, not as a heading.
bool starts_with_action_verb(std::string_view folded);

}  // namespace parser::fields

namespace parser::fields {

// A set of folded phrases of whole words, looked up by the word sequences of
// a text rather than by scanning the text once per phrase.
class PhraseSet {
public:
    template <std::size_t N>
    explicit PhraseSet(const std::string_view (&phrases)[N]) {
        for (const auto p : phrases) add(p);
    }
    PhraseSet() = default;
    void add(std::string_view phrase);
    // The phrases among the text's word sequences, each once, in order.
    std::vector<std::string> find(const std::vector<std::string>& text_words) const;
    bool contains(const std::string& phrase) const { return set_.count(phrase) > 0; }

private:
    std::unordered_set<std::string> set_;
    // The phrases' first words short of their last: a sequence that is none
    // of these starts no longer phrase.
    std::unordered_set<std::string> beginnings_;
    std::size_t longest_ = 1;
};

}  // namespace parser::fields

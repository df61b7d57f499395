// Education items by the parts they fill: a degree, an institution, years
// and a grade. A line that brings a part the item already has starts the
// next item; table rows bound items too. The field of study follows the
// degree ("B.Sc. in Finance", "Master of Science, Physics").
#include <algorithm>

#include "internal.h"

namespace parser::fields {

namespace {

using nlohmann::json;

// Lowers only A to Z and leaves other bytes alone, so the result has the same length as the input.
// find_degree and the field parsing in extract_educations rely on that: a position found in the
// lowered copy is used directly in the original text.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Bytes from 0x80 up count as part of a word, so an accented UTF-8 letter never looks like a word
// boundary. Without this, a degree such as "licence" could match just before or after an accented
// letter inside a longer word.
bool word_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80;
}

// "bien" of a grade wrapped onto the next line: a name starts upper case.
bool starts_lower(std::string_view text) {
    return !text.empty() && text.front() >= 'a' && text.front() <= 'z';
}

// Half-open byte range into the text given to find_degree: end is one past the last matched byte,
// so end - begin is the length.
struct DegreeMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Degrees, longest first within their kind. Short forms without dots must
// be capitals in the text ("BA", not "ba").
constexpr std::string_view degree_names[] = {
    "bachelor of business administration", "master of business administration",
    "bachelor of computer applications", "master of computer applications", "doctor of philosophy",
    "doctor of medicine", "doctor of education", "bachelor of science", "bachelor of arts",
    "bachelor of engineering", "bachelor of technology", "bachelor of commerce",
    "bachelor of fine arts", "bachelor of education", "bachelor of laws", "bachelor of design",
    "bachelor of music", "master of science", "master of arts", "master of engineering",
    "master of technology", "master of fine arts", "master of public health", "master of education",
    "master of laws", "master of commerce", "master of philosophy", "master of design",
    "master of research", "associate of arts", "associate of science", "associate degree",
    "juris doctor", "higher national diploma", "high school diploma", "postgraduate diploma",
    "postgraduate certificate", "graduate certificate", "graduate diploma",
    // Degrees of other countries, in
    // their own words (lower case as
    // printed: accents kept).
    "diplôme d'ingénieur", "diplôme d’ingénieur", "diplom-ingenieur", "diplom-ingenieurin",
    "diplom-kaufmann", "diplom-kauffrau", "diplom-informatiker", "laurea magistrale",
    "laurea triennale", "master universitario", "máster universitario", "grado superior",
    "bachelor's degree", "master's degree", "bachelors degree", "masters degree", "bachelor's",
    "master's", "bachelors", "masters", "bachelor", "master", "doctorate", "ph.d.", "ph.d",
    "ph. d.", "phd", "dphil", "m.phil.", "m.phil", "mphil", "mba", "m.b.a.", "msc", "m.sc.", "m.sc",
    "m. sc.", "bsc", "b.sc.", "b.sc", "b. sc.", "b.s.", "m.s.", "b.a.", "m.a.", "b.tech.", "b.tech",
    "btech", "m.tech.", "m.tech", "mtech", "b.e.", "m.e.", "beng", "b.eng.", "b.eng", "meng",
    "m.eng.", "m.eng", "bba", "b.b.a.", "bcom", "b.com.", "b.com", "mcom", "m.com", "mca", "bca",
    "llb", "ll.b.", "llm", "ll.m.", "bfa", "mfa", "mph", "ms", "bs", "ba", "ma", "md", "diploma",
    "a levels", "a-levels", "abitur", "baccalaureat", "licenciatura", "licence", "laurea", "diplom",
    "diplôme", "máster", "grado", "maîtrise", "doctorat", "doctorado", "dottorato", "mestrado",
    "doutorado", "bacharelado", "magister", "staatsexamen", "ingeniero", "ingeniera", "hnd", "ged"};

// Names that find_degree checks for capitals. An entry has an effect only if it is also in
// degree_names, since that is the list being searched. Forms left out here, such as "phd" and
// "mphil", match in any case.
constexpr std::string_view short_forms[] = {
    "ms",  "bs",  "ba",  "ma",  "md",  "bba", "mba", "bca",  "mca",  "llb",  "llm",
    "bfa", "mfa", "mph", "hnd", "ged", "msc", "bsc", "beng", "meng", "bcom", "mcom"};

// Returns the first name in table order that matches anywhere, not the match nearest the start of
// the text. In "MBA, Bachelor of Science" the result is the bachelor, because its full name stands
// earlier in degree_names. Changing the table order therefore changes results.
std::optional<DegreeMatch> find_degree(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (const auto name : degree_names) {
        // Goes on to the next occurrence when one is refused, so "Ma" early in a line doesn't hide
        // a real "MA" later in it.
        for (std::size_t p = lower.find(name); p != std::string::npos;
             p = lower.find(name, p + 1)) {
            const std::size_t e = p + name.size();
            if (p > 0 && word_char(lower[p - 1])) continue;
            // A name ending in a dot closes itself and needs no boundary after it, so
            // "B.Sc.Physics" still matches "b.sc.". Other names must not run on into a word:
            // "master" is refused inside "mastered".
            if (name.back() != '.' && e < lower.size() && word_char(lower[e])) continue;
            const bool is_short = std::find(std::begin(short_forms), std::end(short_forms), name) !=
                                  std::end(short_forms);
            if (is_short) {
                // Capitals in the text, and not a word such as "Ma" or "Ms".
                bool caps = true;
                // The case is read from the original text, as lower has lost it; both share the
                // same positions.
                for (std::size_t k = p; k < e; ++k)
                    if (text[k] >= 'a' && text[k] <= 'z') caps = false;
                // These seven forms are accepted in mixed or lower case, as in "MSc" or "BEng".
                // The other short forms, "ms" and "ba" among them, are refused unless each letter
                // is a capital.
                if (!caps && name != "msc" && name != "bsc" && name != "mba" && name != "beng" &&
                    name != "meng" && name != "bcom" && name != "mcom")
                    continue;
                if (name == "ms" || name == "ma" || name == "ba" || name == "bs" || name == "md") {
                    if (!caps) continue;
                }
            }
            DegreeMatch m{p, e};
            // "Bachelor of Commerce", "Master of Public Policy": a plain
            // "Bachelor"/"Master" takes its "of ..." up to "in" or a mark.
            if (name == "bachelor" || name == "master" || name == "bachelor's" ||
                name == "master's") {
                if (lower.compare(e, 4, " of ") == 0) {
                    std::size_t k = e + 4;
                    std::size_t end_of = lower.size();
                    // The nearest stop wins, and without one the degree runs to the end of the
                    // text. For "Bachelor of Pharmacy, 2014" e is 8, k is 12 and the comma is at
                    // 20, so the degree is "Bachelor of Pharmacy". The hyphen needs spaces around
                    // it, which keeps hyphenated words whole.
                    for (const std::string_view stop :
                         {" in ", ",", " - ", " – ", " — ", " | ", "(", ";", " at ", " from "}) {
                        const std::size_t s = lower.find(stop, k);
                        if (s != std::string::npos) end_of = std::min(end_of, s);
                    }
                    m.end = end_of;
                }
            }
            return m;
        }
    }
    return std::nullopt;
}

// Takes folded text. The names are lower case and without accents, so a raw "École" has to go
// through fold first, as the callers do or as SectionLine's folded text provides.
bool institution_word(std::string_view folded) {
    static constexpr std::string_view names[] = {"university",   "universidad",   "universidade",
                                                 "universita",   "universitat",   "universite",
                                                 "universiteit", "univ",          "college",
                                                 "institute",    "institut",      "instituto",
                                                 "istituto",     "school",        "academy",
                                                 "akademie",     "academia",      "polytechnic",
                                                 "politecnico",  "polytechnique", "politecnica",
                                                 "ecole",        "hochschule",    "fachhochschule",
                                                 "conservatory", "conservatoire", "seminary",
                                                 "iit",          "iim",           "nit",
                                                 "bits",         "faculty",       "campus",
                                                 "tu",           "eth",           "epfl",
                                                 "kth",          "lse",           "ucl",
                                                 "mit",          "nyu",           "ucla",
                                                 "insead"};
    for (const auto n : names)
        if (has_word(folded, n)) return true;
    return false;
}

// Tests run from grade words to percentages, then fixed class marks, then fractions. The answer
// covers the whole text: it says that a grade is in there, not where, which is why push_piece and
// pieces cut the text up first.
bool grade_like(std::string_view text) {
    const std::string f = fold(text);
    for (const std::string_view w :
         {"gpa", "cgpa", "grade", "honours", "honors", "distinction", "merit", "cum laude",
          "first class", "second class", "upper second", "lower second", "percentage", "mention",
          "summa", "magna", "score", "marks", "division"})
        if (has_word(f, w)) return true;
    // A percent sign counts only with at most 12 letters around it, so "85% overall" passes while
    // a sentence that mentions a percentage does not.
    if (f.find('%') != std::string::npos && count_letters(f) <= 12) return true;
    for (const std::string_view w : {"2:1", "2:2", "2.1 honours"})
        if (f.find(w) != std::string::npos) return true;
    // "3.8/4.0", "8.6 / 10"
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '/') continue;
        std::size_t a = i;
        while (a > 0 && f[a - 1] == ' ') --a;
        std::size_t b = i + 1;
        while (b < f.size() && f[b] == ' ') ++b;
        // Needs a digit on each side once spaces are skipped. In "8.6 / 10" the slash is at 4, a
        // moves back to 3 and b forward to 6, which gives '6' and '1'. A date such as "09/2019"
        // has the same shape; the filling pass of extract_educations cuts out the dates it finds
        // before it asks about grades.
        if (a > 0 && f[a - 1] >= '0' && f[a - 1] <= '9' && b < f.size() && f[b] >= '0' &&
            f[b] <= '9' && count_letters(f) <= 12)
            return true;
    }
    return false;
}

// "1.7", "3.85": a grade when it stands alone.
bool bare_grade(std::string_view text) {
    const std::string t = trim(text);
    // Five bytes leave room for "3.85" or "10.00" but not for a longer number.
    if (t.empty() || t.size() > 5) return false;
    bool dot = false;
    for (const char c : t) {
        if (c == '.' || c == ',')
            dot = true;
        else if (c < '0' || c > '9')
            return false;
    }
    // A separator is required, so a year such as "2019" or a plain count is not taken for a grade.
    // The comma serves decimals written like "1,7".
    return dot;
}

std::string without_label(std::string text) {
    const std::string f = fold(text);
    for (const std::string_view label : {"grade:", "grade -", "result:", "classification:"}) {
        // The label is found in the folded copy but cut from the original by its length, so the
        // two must line up over those first bytes. "Grade: 3.8" becomes "3.8". One label at most
        // is removed, and a text without one, such as "GPA 3.8", comes back unchanged.
        if (f.rfind(label, 0) == 0) return trim(std::string_view(text).substr(label.size()));
    }
    return text;
}

// "King's College London, First Class Honours", "Universität Hamburg, 1,7":
// a grade after the last comma is a piece of its own; what stands before it
// stays together (a college and its town).
void push_piece(std::vector<std::string>& out, const std::string& piece) {
    std::vector<std::size_t> commas;
    // Only a comma followed by a space is a possible cut, so the decimal comma in "1,7" is never
    // split.
    for (std::size_t at = piece.find(", "); at != std::string::npos; at = piece.find(", ", at + 2))
        commas.push_back(at);
    // Works from the last comma back, to keep as much as possible in the part before the grade.
    for (auto it = commas.rbegin(); it != commas.rend(); ++it) {
        const std::size_t at = *it;
        const std::string rest = trim(std::string_view(piece).substr(at + 2));
        if (!grade_like(rest) && !bare_grade(rest)) continue;
        const std::string head = trim_punctuation(trim(std::string_view(piece).substr(0, at)));
        // A head that is itself a grade moves the cut further left, which keeps a run of grades
        // together. "King's College London, Merit, Distinction" is refused at the last comma, as
        // the head contains "Merit", and then splits into "King's College London" and "Merit,
        // Distinction".
        if (count_letters(head) == 0 || grade_like(head)) continue;
        out.push_back(head);
        out.push_back(trim_punctuation(rest));
        return;
    }
    // No comma leads to a grade: the piece goes out whole, with its commas.
    out.push_back(piece);
}

// Cuts text into candidate names and grades, in text order. Ordinary commas survive, because
// push_piece splits only before a grade; the college code in extract_educations depends on that to
// see an institution together with its place.
std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& fragment : split_fragments(text, false)) {
        std::string cur;
        for (const char c : fragment) {
            if (c == ';' || c == '(' || c == ')') {
                // The emptiness test comes before the punctuation is trimmed, so a piece made only
                // of marks can still come out empty. Callers that store pieces skip empty ones.
                if (!trim(cur).empty()) push_piece(out, trim_punctuation(trim(cur)));
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        if (!trim(cur).empty()) push_piece(out, trim_punctuation(trim(cur)));
    }
    return out;
}

// The full name of a degree written short: the record stores one spelling.
std::string full_degree_name(const std::string& degree) {
    std::string key = ascii_lower(degree);
    // Dots and spaces go, so "Ph. D.", "Ph.D" and "PhD" share the key "phd". It also makes no
    // difference whether a caller has already trimmed the final dot.
    key.erase(std::remove_if(key.begin(), key.end(), [](char c) { return c == '.' || c == ' '; }),
              key.end());
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"bsc", "Bachelor of Science"},
        {"bs", "Bachelor of Science"},
        {"msc", "Master of Science"},
        {"ms", "Master of Science"},
        {"ba", "Bachelor of Arts"},
        {"ma", "Master of Arts"},
        {"mba", "Master of Business Administration"},
        {"phd", "Doctor of Philosophy"},
        {"dphil", "Doctor of Philosophy"},
        {"beng", "Bachelor of Engineering"},
        {"be", "Bachelor of Engineering"},
        {"meng", "Master of Engineering"},
        {"me", "Master of Engineering"},
        {"btech", "Bachelor of Technology"},
        {"mtech", "Master of Technology"},
        {"bba", "Bachelor of Business Administration"},
        {"bcom", "Bachelor of Commerce"},
        {"mcom", "Master of Commerce"},
        {"llb", "Bachelor of Laws"},
        {"llm", "Master of Laws"},
        {"bca", "Bachelor of Computer Applications"},
        {"mca", "Master of Computer Applications"},
        {"bfa", "Bachelor of Fine Arts"},
        {"mfa", "Master of Fine Arts"},
        {"mph", "Master of Public Health"},
        {"mphil", "Master of Philosophy"},
        {"md", "Doctor of Medicine"}};
    for (const auto& [short_name, full] : names)
        if (key == short_name) return std::string(full);
    // The key must equal a short name in full, so a degree already written out is returned with
    // its own spelling and capitals.
    return degree;
}

// OCR reads a capital's accent as a speck and drops it: "Ecole" for
// "École". French spelling keeps it on these words, so the name gets it back.
std::string with_capital_accents(std::string name) {
    static constexpr std::pair<std::string_view, std::string_view> words[] = {
        {"Ecole", "École"}, {"ECOLE", "ÉCOLE"}, {"Etudes", "Études"}};
    for (const auto& [bare, accented] : words) {
        // The search resumes after the length of the accented form, which is one byte longer than
        // the bare one because the accented capital takes two bytes in UTF-8.
        for (std::size_t at = name.find(bare); at != std::string::npos;
             at = name.find(bare, at + accented.size())) {
            const std::size_t end = at + bare.size();
            // Whole words only: "Ecole" is changed, "Ecoles" is not.
            if ((at > 0 && word_char(name[at - 1])) || (end < name.size() && word_char(name[end])))
                continue;
            name.replace(at, bare.size(), accented);
        }
    }
    return name;
}

// The lines of one education item, with flags for the parts they have shown so far. The grouping
// pass reads the flags to decide where the next item starts.
struct Slots {
    // Pointers into the sl vector of extract_educations, so that vector must outlive the items and
    // must not be changed while they are in use.
    std::vector<const SectionLine*> lines;
    bool degree = false, institution = false, dates = false, grade = false;
};

}  // namespace

// Works in two passes. The first groups the section's lines into items by which parts each line
// carries; the second reads each group again and fills the fields. The first value found for a
// part is kept, and the weaker guesses for college and years are used only after the item's lines
// have been read.
json extract_educations(const Lines& lines) {
    const std::vector<SectionLine> sl = section_lines(lines, Section::education);
    std::vector<Slots> items;
    // The value -2 means that no line has been seen yet. It differs from the negative row of a
    // line outside a table, so the first line is not a row change, while entering a table after
    // plain text is one.
    int last_row = -2;
    for (const SectionLine& s : sl) {
        const bool degree = find_degree(s.text).has_value();
        const bool institution = institution_word(s.t->folded);
        const bool dates = s.range.has_value() || !find_dates(s.text, true).empty();
        bool grade = false;
        for (const auto& p : pieces(s.text))
            if (grade_like(p)) grade = true;
        if (!grade && bare_grade(s.text)) grade = true;
        const bool row_change = s.row >= 0 && s.row != last_row && last_row != -2;
        last_row = s.row;
        // A dates-only line opens an item when the current one is dated, and a degree below then
        // joins it. With "2012", "BSc Physics", "University of Leeds", "2015", "MSc Chemistry",
        // the line "2015" starts the second item and the master's degree fills it. A grade takes
        // no part in the test, so a second grade line stays with its item.
        const bool starts =
            items.empty() || row_change || (degree && items.back().degree) ||
            (institution && items.back().institution) ||
            (dates && items.back().dates && !degree && !institution) ||
            (dates && items.back().dates && items.back().degree && items.back().institution);
        if (starts) items.emplace_back();
        // Taken after emplace_back, which may move the items and would leave an earlier reference
        // dangling.
        Slots& it = items.back();
        it.lines.push_back(&s);
        it.degree |= degree;
        it.institution |= institution;
        it.dates |= dates;
        it.grade |= grade;
    }

    json out = json::array();
    for (const Slots& it : items) {
        // A group with only dates, a grade or loose text gives no record.
        if (!it.degree && !it.institution) continue;
        json degree = nullptr, field = nullptr, college = nullptr, grade = nullptr;
        json start_year = nullptr, end_year = nullptr;
        std::vector<int> years;
        std::optional<std::string> plain_college;
        for (const SectionLine* s : it.lines) {
            std::string text = s->text;
            if (s->range) {
                // The first range sets the years, and its end stays null when the range has none.
                // Later ranges are still cut from their text, so their digits can't end up in a
                // name or a grade.
                if (start_year.is_null() && end_year.is_null()) {
                    start_year = s->range->start.year;
                    if (s->range->end) end_year = s->range->end->year;
                }
                text = cut(text, s->range->begin, s->range->length);
            } else {
                // Years alone: "2019", "Class of 2020", "Expected May 2025".
                const auto dates = find_dates(text, true);
                // Cuts from the last date to the first, so that removing one doesn't shift the
                // offsets of those still to be cut. This relies on find_dates listing them in text
                // order.
                for (auto d = dates.rbegin(); d != dates.rend(); ++d) {
                    years.push_back(d->date.year);
                    text = cut(text, d->begin, d->end - d->begin);
                }
            }
            bool text_had_degree = false;
            if (degree.is_null()) {
                if (const auto m = find_degree(text)) {
                    text_had_degree = true;
                    degree = full_degree_name(
                        trim_punctuation(text.substr(m->begin, m->end - m->begin)));
                    // The field of study after the degree.
                    std::string rest = text.substr(m->end);
                    std::string lower = ascii_lower(rest);
                    std::size_t k = 0;
                    // Repeats until a pass removes nothing, as marks and connecting words can
                    // alternate. For "BSc (Hons) in Physics" the rest is " (Hons) in Physics": the
                    // first pass moves k to 7, past "(Hons)", the second to 11, past "in ", and
                    // the third stops at "Physics".
                    for (bool again = true; again;) {
                        again = false;
                        while (k < rest.size() &&
                               (rest[k] == ' ' || rest[k] == ',' || rest[k] == ':' ||
                                rest[k] == '-' || rest[k] == '.'))
                            ++k, again = true;
                        for (const std::string_view w :
                             {"(hons)", "(honours)", "(honors)", "hons", "degree", "in ", "of ",
                              "en ", "de ", "in der ", "im ", "en la ", "–", "—"}) {
                            // compare throws if k lies beyond the end. It can't here, because k
                            // advances only over characters that were checked or matched.
                            if (lower.compare(k, w.size(), w) == 0) {
                                k += w.size();
                                again = true;
                            }
                        }
                        // "(B.E.)" after the full name.
                        if (k < rest.size() && rest[k] == '(') {
                            const auto close = rest.find(')', k);
                            // Only a bracket holding another degree is skipped; "(Marketing)"
                            // stays for the step below, which may take it as the field.
                            if (close != std::string::npos &&
                                find_degree(rest.substr(k + 1, close - k - 1))) {
                                k = close + 1;
                                again = true;
                            }
                        }
                    }
                    rest = rest.substr(std::min(k, rest.size()));
                    // "MBA (Marketing)": the field in brackets.
                    if (!rest.empty() && rest.front() == '(') {
                        const auto close = rest.find(')');
                        if (close != std::string::npos) {
                            const std::string inside = trim(rest.substr(1, close - 1));
                            // A bracket with a grade, a digit or an institution is no field of
                            // study. It then stays in rest and is left for the piece loop.
                            if (!grade_like(inside) && !has_digit(inside) &&
                                !institution_word(fold(inside)) && count_letters(inside) >= 2) {
                                field = inside;
                                rest = rest.substr(close + 1);
                            }
                        }
                    }
                    std::size_t stop = rest.size();
                    for (const std::string_view sep :
                         {",", " — ", " – ", " | ", " - ", "(", ";", " at ", " from ", " · "}) {
                        const auto p = rest.find(sep);
                        if (p != std::string::npos) stop = std::min(stop, p);
                    }
                    std::string f = trim_punctuation(trim(rest.substr(0, stop)));
                    // For "M.Sc. in Physics, University of Leeds" the field is "Physics" and the
                    // text from the comma on goes to the pieces. For "MBA, Harvard University" the
                    // candidate is an institution, so stop returns to 0 and the name is kept for
                    // the college. The same happens when a bracket has already given the field.
                    if (field.is_null() && !f.empty() && !institution_word(fold(f)) &&
                        !looks_like_location(f) && !grade_like(f) && count_letters(f) >= 2)
                        field = f;
                    else
                        stop = 0;  // not a field: the rest is for the other parts
                    // The rest of the line may hold the institution.
                    text = m->begin > 0 ? text.substr(0, m->begin) + " | " +
                                              rest.substr(std::min(stop, rest.size()))
                                        : rest.substr(std::min(stop, rest.size()));
                }
            }
            // By now the dates are gone from text, and on the degree's line so are the degree and
            // its field. What stood before the degree comes first, so an institution printed ahead
            // of it is still found.
            for (const std::string& p : pieces(text)) {
                if (p.empty()) continue;
                const std::string pf = fold(p);
                // Tested before the college, and the continue keeps the grade from also being
                // taken as an institution's name.
                if (grade.is_null() && (grade_like(p) || bare_grade(p))) {
                    grade = without_label(p);
                    continue;
                }
                // Only remembered here, not stored: an institution word on a later line of the
                // item must still win over this guess.
                if (!plain_college && !institution_word(pf) && text_had_degree &&
                    !looks_like_location(p) && !has_digit(p) && count_letters(p) >= 3 &&
                    !starts_lower(p))
                    plain_college = p;
                if (college.is_null() && institution_word(pf)) {
                    std::vector<std::string> parts;
                    // "University of Edinburgh, Edinburgh, UK": the place goes.
                    std::string name = p;
                    const auto comma = name.find(',');
                    // Everything after the first comma is tested as one place. If it doesn't look
                    // like one, the name keeps its commas.
                    if (comma != std::string::npos &&
                        looks_like_location(trim(std::string_view(name).substr(comma + 1))))
                        name = trim(std::string_view(name).substr(0, comma));
                    college = trim_punctuation(name);
                }
            }
        }
        // No institution word: a plain piece after the degree on its line
        // ("Diplôme d'ingénieur Informatique, INSA Lyon, Mention bien"), else
        // the first plain piece of a line without the degree.
        if (college.is_null() && plain_college) college = *plain_college;
        if (college.is_null()) {
            for (const SectionLine* s : it.lines) {
                std::string text = s->text;
                if (s->range) text = cut(text, s->range->begin, s->range->length);
                // Lines are read afresh because the loop above worked on copies. The degree's line
                // is passed over, since its plain pieces have already had their chance through
                // plain_college.
                if (find_degree(text)) continue;
                for (const std::string& p : pieces(text)) {
                    // Single years were not cut from this copy, so the digit test is what keeps a
                    // piece such as "Class of 2020" from becoming the college.
                    if (p.empty() || grade_like(p) || bare_grade(p) || looks_like_location(p) ||
                        has_digit(p) || count_letters(p) < 3 || starts_lower(p))
                        continue;
                    college = p;
                    break;
                }
                if (!college.is_null()) break;
            }
        }
        // Loose years count only when no range gave any. One year is taken as the end, so "Class
        // of 2020" leaves the start null. With more, the lowest and highest are used: 2018, 2016
        // and 2020 give 2016 to 2020, and the same year found twice becomes both start and end.
        if (start_year.is_null() && end_year.is_null() && !years.empty()) {
            std::sort(years.begin(), years.end());
            if (years.size() == 1) {
                end_year = years.front();
            } else {
                start_year = years.front();
                end_year = years.back();
            }
        }
        // Limited to OCR text, so a name from another source keeps its spelling. It runs last,
        // when the college has been settled by whichever route.
        if (lines.source == TextSource::ocr && college.is_string())
            college = with_capital_accents(college.get<std::string>());
        json e = json::object();
        // All six keys are written for each item, with null for a part that was not found, so
        // readers can rely on the keys being there.
        e["degree"] = degree;
        e["field_of_study"] = field;
        e["college_name"] = college;
        e["start_year"] = start_year;
        e["end_year"] = end_year;
        e["grade"] = grade;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace parser::fields

// Skills: a curated taxonomy (data/skills.txt) with aliases, matched on
// tokens that keep the symbols of names such as C++, C#, .NET, CI/CD and
// Node.js. Names that are single letters or common words match only as a
// whole item of a list.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"

namespace parser::fields {

namespace {

// The text with every mark of a rating (dots, stars, squares, diamonds) made
// a blank.
std::string without_rating_marks(const std::string& text) {
    static constexpr std::string_view MARKS[] = {"●", "○", "◉", "◯", "⬤", "⚫", "⚪", "★", "☆",
                                                 "✩", "✪", "■", "□", "▪", "▫", "◼", "◻", "◾",
                                                 "◽", "▰", "▱", "◆", "◇", "❖", "⬛", "⬜"};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t taken = 0;
        if (static_cast<unsigned char>(text[i]) >= 0xE2)
            for (const std::string_view mark : MARKS)
                if (text.compare(i, mark.size(), mark) == 0) {
                    taken = mark.size();
                    break;
                }
        if (taken > 0) {
            out.push_back(' ');
            i += taken;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// A skill as the resume prints it: the taxonomy tells that a text is a
// skill, not how to write it ("Illustrator" stays "Illustrator", "GCP"
// stays "GCP", which on a clinical resume is Good Clinical Practice). Only
// the case of a name written otherwise than its own is the taxonomy's
// ("python" is "Python").
std::string printed_or_known(const std::string& printed, const std::string& known) {
    std::string out = trim(printed);
    // "Excel." at a sentence's end; ".NET" keeps its dot.
    if (!out.empty() && out.back() == '.' && (known.empty() || known.back() != '.')) out.pop_back();
    return fold(out) == fold(known) ? known : out;
}

bool token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c >= 0x80 || c == '+' || c == '#' || c == '.' || c == '/' || c == '&' || c == '-' ||
           c == '\'' || c == '_';
}

// Folded tokens of a text; a token's final period (end of a sentence) is
// dropped unless the token is a known name with it.
std::vector<std::string> tokens_of(std::string_view folded) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        while (!cur.empty() && (cur.back() == '.' || cur.back() == '-' || cur.back() == '/' ||
                                cur.back() == '\'' || cur.back() == '&'))
            cur.pop_back();
        while (!cur.empty() && (cur.front() == '-' || cur.front() == '/' || cur.front() == '\'' ||
                                cur.front() == '&'))
            cur.erase(cur.begin());
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    };
    for (std::size_t i = 0; i < folded.size(); ++i) {
        const auto c = static_cast<unsigned char>(folded[i]);
        // Bullets and dashes of the punctuation block end a token.
        if (c == 0xE2) {
            flush();
            i += 2;
            continue;
        }
        if (token_char(c))
            cur.push_back(static_cast<char>(c));
        else
            flush();
    }
    flush();
    return out;
}

std::string join(const std::vector<std::string>& tokens) {
    std::string s;
    for (const auto& t : tokens) {
        if (!s.empty()) s += ' ';
        s += t;
    }
    return s;
}

}  // namespace

struct SkillTaxonomy::Entry {
    std::string canonical;
};

struct SkillTaxonomy::Data {
    std::vector<Entry> entries;
    // Whole items: the folded key of every name and alias.
    std::unordered_map<std::string, std::size_t> by_key;
    // Running text: first token -> (tokens of the name, entry), longest first.
    std::unordered_map<std::string, std::vector<std::pair<std::vector<std::string>, std::size_t>>>
        by_first;
};

SkillTaxonomy::SkillTaxonomy() {
    auto data = std::make_shared<Data>();
    std::string_view text = skills_data();
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const std::string l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        std::vector<std::string> names;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= l.size(); ++i) {
            if (i == l.size() || l.compare(i, 3, " | ") == 0) {
                names.push_back(trim(std::string_view(l).substr(start, i - start)));
                start = i + 3;
                i += 2;
            }
        }
        const std::size_t index = data->entries.size();
        std::string canonical = names.front();
        if (!canonical.empty() && canonical.front() == '~') canonical.erase(0, 1);
        data->entries.push_back({canonical});
        for (std::string name : names) {
            bool list_only = false;
            if (!name.empty() && name.front() == '~') {
                list_only = true;
                name.erase(0, 1);
            }
            const auto toks = tokens_of(fold(name));
            if (toks.empty()) continue;
            const std::string key = join(toks);
            data->by_key.emplace(key, index);
            if (key.size() <= 2) list_only = true;
            if (!list_only) data->by_first[toks.front()].emplace_back(toks, index);
        }
    }
    for (auto& [first, list] : data->by_first)
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return a.first.size() > b.first.size();
        });
    data_ = std::move(data);
}

const SkillTaxonomy& SkillTaxonomy::instance() {
    static const SkillTaxonomy taxonomy;
    return taxonomy;
}

std::size_t SkillTaxonomy::size() const {
    return data_->entries.size();
}

std::optional<std::string> SkillTaxonomy::lookup(std::string_view text) const {
    const std::string key = join(tokens_of(fold(text)));
    if (key.empty()) return std::nullopt;
    const auto it = data_->by_key.find(key);
    if (it == data_->by_key.end()) return std::nullopt;
    return data_->entries[it->second].canonical;
}

std::vector<std::string> SkillTaxonomy::find_in_text(std::string_view text) const {
    std::vector<std::string> toks = tokens_of(fold(text));
    std::vector<std::string> out;
    std::unordered_set<std::size_t> seen;
    for (std::size_t i = 0; i < toks.size();) {
        std::size_t advance = 1;
        auto try_at = [&](const std::vector<std::string>& seq, std::size_t at) -> std::size_t {
            const auto it = data_->by_first.find(seq[at]);
            if (it == data_->by_first.end()) return 0;
            for (const auto& [name, index] : it->second) {
                if (at + name.size() > seq.size()) continue;
                if (!std::equal(name.begin(), name.end(), seq.begin() + static_cast<long>(at)))
                    continue;
                if (seen.insert(index).second) out.push_back(data_->entries[index].canonical);
                return name.size();
            }
            return 0;
        };
        if (const std::size_t n = try_at(toks, i)) {
            advance = n;
        } else if (toks[i].find_first_of("/-") != std::string::npos) {
            // "Python/Django", "AWS-certified": the parts on their own.
            std::vector<std::string> parts;
            std::string cur;
            for (const char c : toks[i]) {
                if (c == '/' || c == '-') {
                    if (!cur.empty()) parts.push_back(cur);
                    cur.clear();
                } else {
                    cur.push_back(c);
                }
            }
            if (!cur.empty()) parts.push_back(cur);
            for (std::size_t p = 0; p < parts.size(); ++p) try_at(parts, p);
        }
        i += advance;
    }
    return out;
}

std::vector<std::string> skills_in_list_line(std::string_view line) {
    const SkillTaxonomy& taxonomy = SkillTaxonomy::instance();
    std::string text = strip_bullet(line);
    // "Languages: C++, Python": the label names a group, not a skill. Under
    // "Languages" only known names count: English and Spanish are spoken
    // ones.
    bool known_only = false;
    if (const auto colon = text.find(':'); colon != std::string::npos && colon + 1 < text.size()) {
        const std::string label = text.substr(0, colon);
        const std::string folded_label = fold(trim(label));
        if (words(folded_label).size() <= 4 && !taxonomy.lookup(label)) {
            text = trim(std::string_view(text).substr(colon + 1));
            known_only = folded_label == "languages" || folded_label == "language" ||
                         folded_label == "spoken languages" || folded_label == "language skills";
        }
    }
    // A date, a place or a sentence (a job's lines where a list was
    // expected) holds only the skills the taxonomy knows.
    {
        const std::string whole = trim(text);
        const std::string folded_whole = fold(whole);
        if (find_date_range(whole) || parse_single_date(whole) || looks_like_location(whole) ||
            (starts_with_action_verb(folded_whole) && words(folded_whole).size() >= 3) ||
            (!whole.empty() && whole.back() == '.' && words(folded_whole).size() >= 3 &&
             whole.find(',') == std::string::npos))
            known_only = true;
    }
    // Items: split on commas, semicolons, bars, bullets and middle dots;
    // brackets hold items too ("Python (pandas, NumPy)").
    std::vector<std::string> items;
    std::string cur;
    auto flush = [&] {
        // Rating bars, dots and stars beside a skill ("Python ●●●●○",
        // "Excel ★★★★☆", "SQL ■■■□□") tell its level; they are no part of
        // its name, and alone they are no skill.
        cur = without_rating_marks(cur);
        std::string item = trim(cur);
        while (!item.empty() && (item.back() == '.' || item.back() == ':')) {
            // ".NET" keeps its dot; "Excel." at a sentence's end does not.
            if (item.back() == '.' && taxonomy.lookup(item)) break;
            item.pop_back();
        }
        item = trim(item);
        if (!item.empty()) items.push_back(item);
        cur.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ',' || c == ';' || c == '|' || c == '(' || c == ')' || c == '[' || c == ']' ||
            c == '\t') {
            flush();
        } else if (text.compare(i, 3, "•") == 0 || text.compare(i, 2, "·") == 0 ||
                   text.compare(i, 3, "▪") == 0 || text.compare(i, 3, "◦") == 0) {
            flush();
            i += (text.compare(i, 2, "·") == 0) ? 1u : 2u;
        } else {
            cur.push_back(c);
        }
    }
    flush();

    std::vector<std::string> out;
    for (std::string item : items) {
        // "and Docker" at a list's end.
        if (fold(item).rfind("and ", 0) == 0) item = trim(std::string_view(item).substr(4));
        if (auto known = taxonomy.lookup(item)) {
            out.push_back(printed_or_known(item, *known));
            continue;
        }
        // "Python / Django", "Git & GitHub", "Advanced SQL": the known names
        // inside.
        std::vector<std::string> inside;
        for (const std::string_view sep : {" / ", "/", " & ", " and ", " - "}) {
            if (item.find(sep) == std::string::npos) continue;
            std::vector<std::string> parts;
            std::size_t start = 0;
            for (std::size_t p; (p = item.find(sep, start)) != std::string::npos;
                 start = p + sep.size())
                parts.push_back(trim(std::string_view(item).substr(start, p - start)));
            parts.push_back(trim(std::string_view(item).substr(start)));
            bool all_known = true;
            std::vector<std::string> found;
            for (const auto& p : parts) {
                if (auto k = taxonomy.lookup(p))
                    found.push_back(printed_or_known(p, *k));
                else
                    all_known = false;
            }
            if (all_known && !found.empty()) {
                inside = found;
                break;
            }
        }
        if (inside.empty()) inside = taxonomy.find_in_text(item);
        if (!inside.empty()) {
            out.insert(out.end(), inside.begin(), inside.end());
            continue;
        }
        if (known_only) continue;
        if (find_date_range(item) || parse_single_date(item) || looks_like_location(item) ||
            (starts_with_action_verb(fold(item)) && words(fold(item)).size() >= 3))
            continue;
        // "a tool for banks": running text, not a name.
        if (const auto ws = words(fold(item));
            !ws.empty() && (ws.front() == "a" || ws.front() == "an" || ws.front() == "the"))
            continue;
        // Levels and years said of a skill are no skills ("Python (Expert)",
        // "SQL - 5 years").
        const std::string folded_item = fold(item);
        bool level = false;
        for (const std::string_view w :
             {"expert",     "advanced",  "intermediate", "beginner", "basic",
              "proficient", "fluent",    "native",       "familiar", "working knowledge",
              "good",       "excellent", "strong",       "years",    "year",
              "yrs",        "months",    "etc",          "others",   "and more",
              "level"})
            if (has_word(folded_item, w)) level = true;
        if (level) continue;
        // An item the taxonomy does not know is still a skill when it is set
        // like one: a few words, no sentence.
        const auto n_words = words(folded_item).size();
        if (n_words >= 1 && n_words <= 4 && item.size() <= 40 && count_letters(item) >= 2 &&
            item.find(". ") == std::string::npos && item.find('@') == std::string::npos &&
            item.find("://") == std::string::npos)
            out.push_back(item);
    }
    return out;
}

nlohmann::json extract_skills(const Lines& lines) {
    std::vector<std::string> skills;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& s) {
        if (seen.insert(fold(s)).second) skills.push_back(s);
    };
    bool section = false;
    const std::vector<SectionLine> listed = section_lines(lines, Section::skills);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const SectionLine& s = listed[i];
        section = true;
        // A group's own label above its items ("Programming:", a bold
        // "Design tools") is no skill.
        const std::string text = trim(s.text);
        if (!text.empty() && text.back() == ':') continue;
        const bool label_look = s.t->line->bold || s.t->line->all_caps;
        if (label_look && i + 1 < listed.size() && !listed[i + 1].t->line->bold &&
            words(s.t->folded).size() <= 3 && text.find(',') == std::string::npos &&
            text.find('|') == std::string::npos && !SkillTaxonomy::instance().lookup(text) &&
            listed[i + 1].text.find_first_of(",|•;") != std::string::npos)
            continue;
        for (const auto& skill : skills_in_list_line(s.text)) add(skill);
    }
    for (const TextLine& t : lines.all)
        if (t.section == Section::skills) section = true;
    // A line "Skills: Python, SQL" outside any skills section.
    for (const TextLine& t : lines.all) {
        if (t.section == Section::skills) continue;
        const auto colon = t.text.find(':');
        if (colon == std::string::npos) continue;
        const auto head = heading_section(fold(t.text.substr(0, colon)));
        if (head && *head == Section::skills) {
            section = true;
            for (const auto& s : skills_in_list_line(t.text.substr(colon + 1))) add(s);
        }
    }
    if (!section) {
        // No list anywhere: the names that are safe in running text.
        for (const TextLine& t : lines.all)
            for (const auto& s : SkillTaxonomy::instance().find_in_text(t.text)) add(s);
    }
    return skills;
}

}  // namespace parser::fields

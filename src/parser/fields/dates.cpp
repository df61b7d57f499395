// Dates as resumes print them. Month names in English, German, French,
// Spanish, Italian, Portuguese and Dutch, in full or cut short ("Sept.",
// "janv.", "Mrz"), with the year right after or after "de" ("enero de 2019");
// numeric months either side of the year; ranges joined by dashes or words,
// ended by a date or by a word for "now" ("heute", "aujourd'hui", "a la
// fecha"); "since", "seit", "depuis", "desde" before a date as a span that
// still runs.
#include <array>
#include <cstdio>
#include <unordered_map>

#include "internal.h"
#include "save_to_db.h"

namespace parser::fields {

namespace {

enum class Kind { number, word, punct };

struct Token {
    Kind kind;
    std::string text;  // words lower case and folded
    std::size_t begin;
    std::size_t end;
};

bool is_ascii_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == ',' || c == '(' || c == ')' || c == '[' || c == ']') {
            ++i;
            continue;
        }
        const std::size_t b = i;
        if (c >= '0' && c <= '9') {
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            out.push_back({Kind::number, std::string(s.substr(b, i - b)), b, i});
            continue;
        }
        if (is_ascii_letter(c) || (c >= 0xC0 && c != 0xE2)) {
            bool ascii = true;
            while (i < s.size()) {
                const auto d = static_cast<unsigned char>(s[i]);
                if (is_ascii_letter(d)) {
                    ++i;
                } else if (d >= 0x80) {
                    // Letters outside ASCII, but not the dashes and quotes of
                    // the punctuation block (E2 80 xx).
                    if (d == 0xE2) break;
                    ascii = false;
                    ++i;
                } else {
                    break;
                }
            }
            if (i == b) {  // a lone lead byte we do not read as a letter
                ++i;
                continue;
            }
            std::string w(s.substr(b, i - b));
            if (ascii) {
                for (auto& ch : w)
                    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            } else {
                w = fold(w);
            }
            out.push_back({Kind::word, std::move(w), b, i});
            continue;
        }
        // Punctuation: one UTF-8 character.
        std::size_t len = 1;
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        len = std::min(len, s.size() - i);
        i += len;
        std::string p(s.substr(b, len));
        out.push_back({Kind::punct, std::move(p), b, i});
    }
    return out;
}

constexpr std::array<std::pair<std::string_view, int>, 71> month_names = {{
    {"january", 1},
    {"february", 2},
    {"march", 3},
    {"april", 4},
    {"may", 5},
    {"june", 6},
    {"july", 7},
    {"august", 8},
    {"september", 9},
    {"october", 10},
    {"november", 11},
    {"december", 12},
    {"januar", 1},
    {"februar", 2},
    {"marz", 3},
    {"mai", 5},
    {"juni", 6},
    {"juli", 7},
    {"oktober", 10},
    {"dezember", 12},
    {"janvier", 1},
    {"fevrier", 2},
    {"mars", 3},
    {"avril", 4},
    {"juin", 6},
    {"juillet", 7},
    {"aout", 8},
    {"septembre", 9},
    {"octobre", 10},
    {"novembre", 11},
    {"decembre", 12},
    {"enero", 1},
    {"febrero", 2},
    {"marzo", 3},
    {"abril", 4},
    {"mayo", 5},
    {"junio", 6},
    {"julio", 7},
    {"agosto", 8},
    {"septiembre", 9},
    {"octubre", 10},
    {"noviembre", 11},
    {"diciembre", 12},
    {"setembro", 9},
    {"maart", 3},
    {"mei", 5},
    {"okt", 10},
    {"sept", 9},
    // Italian, Portuguese, Dutch
    {"gennaio", 1},
    {"febbraio", 2},
    {"aprile", 4},
    {"maggio", 5},
    {"giugno", 6},
    {"luglio", 7},
    {"settembre", 9},
    {"ottobre", 10},
    {"dicembre", 12},
    {"janeiro", 1},
    {"fevereiro", 2},
    {"marco", 3},
    {"maio", 5},
    {"junho", 6},
    {"julho", 7},
    {"outubro", 10},
    {"novembro", 11},
    {"dezembro", 12},
    {"januari", 1},
    {"februari", 2},
    {"augustus", 8},
    // Cuts that are not the start of the name: German "Mrz", Dutch "mrt".
    {"mrz", 3},
    {"mrt", 3},
}};

int month_of(std::string_view w) {
    // Every name and every cut of it from three letters on, the full names
    // first so that "mars" is March in French, not a cut of "marzo".
    static const std::unordered_map<std::string_view, int> months = [] {
        std::unordered_map<std::string_view, int> m;
        for (const auto& [name, number] : month_names) m.emplace(name, number);
        for (const auto& [name, number] : month_names)
            for (std::size_t n = 3; n < name.size(); ++n) m.emplace(name.substr(0, n), number);
        return m;
    }();
    if (w.size() < 3) return 0;
    const auto it = months.find(w);
    return it == months.end() ? 0 : it->second;
}

int near_month(std::string_view w) {
    static constexpr std::string_view shorts[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    int found = 0;
    for (int k = 0; k < 12; ++k) {
        const auto m = shorts[k];
        const int differ = (m[0] != w[0]) + (m[1] != w[1]) + (m[2] != w[2]);
        // The first letter must be right: "day 2020" is no "May".
        if (differ == 1 && m[0] == w[0]) {
            if (found) return 0;  // two months one letter away: no guess
            found = k + 1;
        }
    }
    return found;
}

bool is_present_word(std::string_view w) {
    static constexpr std::string_view words_for_now[] = {
        "present", "current", "currently",  "now",        "today",       "ongoing", "heute",
        "actual",  "actuel",  "presente",   "actualidad", "aujourd",     "hoy",     "date",
        "jetzt",   "attuale", "oggi",       "atual",      "actualmente", "aktuell", "derzeit",
        "heden",   "nu",      "hoje",       "momento",    "maintenant",  "dato",    "fecha",
        "corso",   "cours",   "aujourdhui", "atualmente", "attualmente", "huidig",  "jour"};
    for (const auto p : words_for_now)
        if (w == p) return true;
    return false;
}

// Words that stand between a range's dash and its word for now.
bool is_filler(std::string_view w) {
    static constexpr std::string_view fillers[] = {
        "till", "to", "until", "til", "a",   "la", "ad",    "bis", "ate",  "o",
        "al",   "en", "in",    "op",  "tot", "ce", "hasta", "au",  "jusqu"};
    for (const auto f : fillers)
        if (w == f) return true;
    return false;
}

// Words before a date that make it the start of a span still running.
bool is_since_word(std::string_view w) {
    static constexpr std::string_view since_words[] = {"since", "seit", "depuis", "desde",
                                                       "sinds", "dal",  "dall",   "ab"};
    for (const auto s : since_words)
        if (w == s) return true;
    return false;
}

bool is_range_separator(const Token& t) {
    if (t.kind == Kind::punct) {
        return t.text == "-" || t.text == "–" || t.text == "—" || t.text == "‒" || t.text == "―" ||
               t.text == "~" || t.text == "→" || t.text == "−" || t.text == "/";
    }
    if (t.kind == Kind::word) {
        return t.text == "to" || t.text == "till" || t.text == "until" || t.text == "bis" ||
               t.text == "au" || t.text == "a" || t.text == "hasta" || t.text == "through" ||
               t.text == "thru" || t.text == "tot";
    }
    return false;
}

// Marks that OCR and layouts leave between a date and its dash.
bool is_junk(const Token& t) {
    if (t.kind != Kind::punct) return false;
    for (const std::string_view j : {":", ".", "'", "‘", "’", "“", "”", "«", "»", "*", "°", "\""})
        if (t.text == j) return true;
    return false;
}

bool valid_year(int y) {
    return y >= 1950 && y <= 2100;
}

int to_int(const std::string& digits) {
    int v = 0;
    for (const char c : digits) v = v * 10 + (c - '0');
    return v;
}

struct Parsed {
    YearMonth date;
    std::size_t next;  // token index after the date
    bool bare_year;
};

// A date starting at token i.
std::optional<Parsed> date_at(const std::vector<Token>& t, std::size_t i) {
    if (i >= t.size()) return std::nullopt;
    const Token& a = t[i];
    if (a.kind == Kind::word) {
        int m = month_of(a.text);
        // A scan's "Noy 2023" or "Ju1y": a three-letter word one letter off
        // a month's short name, right before a year.
        if (!m && a.text.size() == 3 && i + 1 < t.size() && t[i + 1].kind == Kind::number &&
            t[i + 1].text.size() == 4)
            m = near_month(a.text);
        if (!m) return std::nullopt;
        std::size_t j = i + 1;
        if (j < t.size() && t[j].kind == Kind::punct &&
            (t[j].text == "." || ((t[j].text == "-" || t[j].text == "/") && t[j].begin == a.end)))
            ++j;
        // "enero de 2019", "março de 2020", "agosto del 2018"
        if (j + 1 < t.size() && t[j].kind == Kind::word &&
            (t[j].text == "de" || t[j].text == "del") && t[j + 1].kind == Kind::number &&
            t[j + 1].text.size() == 4)
            ++j;
        if (j < t.size() && t[j].kind == Kind::number && t[j].text.size() == 4) {
            const int y = to_int(t[j].text);
            if (valid_year(y)) return Parsed{{y, m}, j + 1, false};
        }
        if (j + 1 < t.size() && t[j].kind == Kind::punct &&
            (t[j].text == "'" || t[j].text == "’") && t[j + 1].kind == Kind::number &&
            t[j + 1].text.size() == 2) {
            const int yy = to_int(t[j + 1].text);
            return Parsed{{yy < 50 ? 2000 + yy : 1900 + yy, m}, j + 2, false};
        }
        return std::nullopt;
    }
    if (a.kind != Kind::number) return std::nullopt;
    const auto sep_at = [&](std::size_t k) {
        return k < t.size() && t[k].kind == Kind::punct &&
               (t[k].text == "/" || t[k].text == "." || t[k].text == "-");
    };
    const auto adjacent = [&](std::size_t k) { return t[k].begin == t[k - 1].end; };
    if (a.text.size() <= 2) {
        // A day before a month's name: "1. März 2019", "15 janvier 2019",
        // "1 de enero de 2019", "1er juin 2020".
        {
            std::size_t k = i + 1;
            if (k < t.size() && t[k].kind == Kind::punct && t[k].text == "." && adjacent(k)) ++k;
            if (k < t.size() && t[k].kind == Kind::word &&
                (t[k].text == "de" || t[k].text == "er" || t[k].text == "st" || t[k].text == "nd" ||
                 t[k].text == "rd" || t[k].text == "th"))
                ++k;
            const int day = to_int(a.text);
            if (day >= 1 && day <= 31 && k < t.size() && t[k].kind == Kind::word &&
                month_of(t[k].text)) {
                if (auto d = date_at(t, k)) return d;
            }
        }
        // MM/YYYY, MM.YYYY, MM-YYYY, DD/MM/YYYY
        if (sep_at(i + 1) && i + 2 < t.size() && t[i + 2].kind == Kind::number && adjacent(i + 1) &&
            adjacent(i + 2)) {
            const Token& b = t[i + 2];
            if (b.text.size() == 4) {
                const int m = to_int(a.text), y = to_int(b.text);
                if (m >= 1 && m <= 12 && valid_year(y)) return Parsed{{y, m}, i + 3, false};
            } else if (b.text.size() <= 2 && sep_at(i + 3) && i + 4 < t.size() &&
                       t[i + 4].kind == Kind::number && t[i + 4].text.size() == 4 &&
                       adjacent(i + 3) && adjacent(i + 4)) {
                const int x = to_int(a.text), m2 = to_int(b.text), y = to_int(t[i + 4].text);
                const int m = m2 <= 12 ? m2 : x;
                if (m >= 1 && m <= 12 && valid_year(y)) return Parsed{{y, m}, i + 5, false};
            }
        }
        return std::nullopt;
    }
    if (a.text.size() != 4) return std::nullopt;
    const int y = to_int(a.text);
    if (!valid_year(y)) return std::nullopt;
    // YYYY-MM, YYYY/MM, YYYY.MM, YYYY-MM-DD
    if (sep_at(i + 1) && i + 2 < t.size() && t[i + 2].kind == Kind::number &&
        t[i + 2].text.size() <= 2 && adjacent(i + 1) && adjacent(i + 2)) {
        const int m = to_int(t[i + 2].text);
        if (m >= 1 && m <= 12) {
            std::size_t next = i + 3;
            if (sep_at(next) && next + 1 < t.size() && t[next + 1].kind == Kind::number &&
                t[next + 1].text.size() <= 2 && adjacent(next) && adjacent(next + 1))
                next += 2;
            return Parsed{{y, m}, next, false};
        }
    }
    return Parsed{{y, 0}, i + 1, true};
}

bool before(const YearMonth& a, const YearMonth& b) {
    return a.year < b.year || (a.year == b.year && a.month < b.month);
}

}  // namespace

std::optional<DateRange> find_date_range(std::string_view line) {
    // Every date has a number in it; most lines have none.
    if (!has_digit(line)) return std::nullopt;
    const std::vector<Token> t = tokenize(line);
    for (std::size_t i = 0; i < t.size(); ++i) {
        // "since May 2021", "seit 2020", "depuis 2019": a current span.
        const bool since = t[i].kind == Kind::word && is_since_word(t[i].text);
        std::size_t at = since ? i + 1 : i;
        // "dall'aprile 2019", "desde el 1 de marzo"
        while (since && at < t.size() && at < i + 3 &&
               (t[at].text == "'" || t[at].text == "’" || t[at].text == "el" ||
                t[at].text == "le" || t[at].text == "il"))
            ++at;
        const auto first = date_at(t, at);
        if (!first) continue;
        if (since) {
            DateRange r;
            r.start = first->date;
            r.current = true;
            r.begin = t[i].begin;
            r.length = t[first->next - 1].end - r.begin;
            return r;
        }
        std::size_t j = first->next;
        while (j < t.size() && is_junk(t[j])) ++j;
        if (j < t.size() && t[j].kind == Kind::word && (t[j].text == "to" || t[j].text == "till") &&
            j + 1 < t.size() && t[j + 1].kind == Kind::word && t[j + 1].text == "date") {
            DateRange r{first->date, std::nullopt, true, t[at].begin, t[j + 1].end - t[at].begin};
            return r;
        }
        if (j >= t.size() || !is_range_separator(t[j])) {
            continue;
        }
        ++j;
        while (j < t.size() &&
               ((is_range_separator(t[j]) && t[j].kind == Kind::punct) || is_junk(t[j])))
            ++j;
        // "– Till Date", "- to date", "– until now", "– a la fecha", "- bis
        // dato", "– ad oggi", "– até o momento", "– en cours": small words
        // before the word for now.
        {
            std::size_t k = j;
            while (k < t.size() && k < j + 4 &&
                   ((t[k].kind == Kind::word && is_filler(t[k].text)) ||
                    (k > j && (t[k].text == "'" || t[k].text == "’"))))
                ++k;
            if (k > j && k < t.size() && t[k].kind == Kind::word && is_present_word(t[k].text))
                j = k;
        }
        if (j < t.size() && t[j].kind == Kind::word && is_present_word(t[j].text)) {
            std::size_t end = j;
            // "aujourd'hui": the elided word is one with its tail.
            if (t[j].text == "aujourd" && j + 2 < t.size() && t[j + 1].begin == t[j].end &&
                (t[j + 1].text == "'" || t[j + 1].text == "’") && t[j + 2].text == "hui")
                end = j + 2;
            // "till date", "to date": the word "date" was the end already.
            DateRange r{first->date, std::nullopt, true, t[at].begin, t[end].end - t[at].begin};
            return r;
        }
        const auto second = date_at(t, j);
        if (second && !before(second->date, first->date)) {
            YearMonth start = first->date;
            // "Jan – Mar 2020" never reaches here (the first has no year), but
            // "2019 – Mar 2020" does: keep the start as printed.
            DateRange r{start, second->date, false, t[at].begin,
                        t[second->next - 1].end - t[at].begin};
            return r;
        }
        if (!second && !first->bare_year && j >= t.size()) {
            // "Jan 2021 –" with nothing after: still running.
            DateRange r{first->date, std::nullopt, true, t[at].begin, t[j - 1].end - t[at].begin};
            return r;
        }
    }
    return std::nullopt;
}

bool may_begin_date_range(std::string_view text) {
    const std::vector<Token> t = tokenize(text.substr(0, std::min(text.find(' '), text.size())));
    if (t.empty() || t[0].begin != 0) return false;
    if (t[0].kind == Kind::number) return true;
    if (t[0].kind != Kind::word) return false;
    return is_since_word(t[0].text) || month_of(t[0].text) != 0 ||
           (t[0].text.size() == 3 && near_month(t[0].text) != 0);
}

std::vector<FoundDate> find_dates(std::string_view line, bool with_bare_years) {
    if (!has_digit(line)) return {};
    const std::vector<Token> t = tokenize(line);
    std::vector<FoundDate> out;
    for (std::size_t i = 0; i < t.size();) {
        const auto d = date_at(t, i);
        if (d && (with_bare_years || !d->bare_year)) {
            // A four-digit number inside a longer run of digits (a phone) is
            // no year.
            out.push_back({d->date, t[i].begin, t[d->next - 1].end});
            i = d->next;
        } else {
            ++i;
        }
    }
    return out;
}

std::optional<YearMonth> parse_single_date(std::string_view text) {
    const std::vector<Token> t = tokenize(text);
    std::size_t i = 0;
    while (i < t.size() &&
           (t[i].kind == Kind::punct || (t[i].kind == Kind::word && !month_of(t[i].text))))
        ++i;
    const auto d = date_at(t, i);
    if (!d) return std::nullopt;
    for (std::size_t j = d->next; j < t.size(); ++j)
        if (t[j].kind != Kind::punct) return std::nullopt;
    return d->date;
}

nlohmann::json date_value(const YearMonth& date) {
    char buf[16];
    if (date.month >= 1 && date.month <= 12)
        std::snprintf(buf, sizeof buf, "%04d-%02d", date.year, date.month);
    else
        std::snprintf(buf, sizeof buf, "%04d", date.year);
    const auto cleaned = save_to_db::clean_date(nlohmann::json(std::string(buf)));
    return cleaned ? nlohmann::json(*cleaned) : nlohmann::json(nullptr);
}

std::string cut(std::string_view text, std::size_t begin, std::size_t length) {
    std::string left = trim(text.substr(0, begin));
    std::string right = trim(text.substr(std::min(text.size(), begin + length)));
    auto tidy_end = [](std::string& s) {
        static constexpr std::string_view tails[] = {"|", "—", "–", "-", ",",
                                                     "·", "•", "(", ":", "@"};
        bool changed = true;
        while (changed && !s.empty()) {
            changed = false;
            for (const auto tail : tails) {
                if (s.size() >= tail.size() &&
                    s.compare(s.size() - tail.size(), tail.size(), tail) == 0) {
                    s = trim(std::string_view(s).substr(0, s.size() - tail.size()));
                    changed = true;
                }
            }
        }
    };
    auto tidy_start = [](std::string& s) {
        static constexpr std::string_view heads[] = {"|", "—", "–", "-", ",", "·", "•", ")", ":"};
        bool changed = true;
        while (changed && !s.empty()) {
            changed = false;
            for (const auto head : heads) {
                if (s.compare(0, head.size(), head) == 0) {
                    s = trim(std::string_view(s).substr(head.size()));
                    changed = true;
                }
            }
        }
    };
    tidy_end(left);
    tidy_start(right);
    if (left.empty()) return right;
    if (right.empty()) return left;
    return left + " | " + right;
}

}  // namespace parser::fields

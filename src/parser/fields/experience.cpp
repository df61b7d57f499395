// Experience items. Each item is anchored on its date range; the lines round
// the anchor that look like an entry's heading (a title, an employer, a
// place, a kind of employment, set apart by looks or separators) give the
// title and the company, whatever their order; the lines after them up to
// the next item are its description. Table rows bound the items of a table.
#include <algorithm>
#include <cmath>

#include "internal.h"

namespace parser::fields {

namespace {

using nlohmann::json;

double count_characters(std::string_view text) {
    double n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

bool starts_lower(const std::string& text) {
    return !text.empty() && text.front() >= 'a' && text.front() <= 'z';
}

// A letter's last byte: ASCII lower case or the tail of a multi-byte letter.
bool is_lower_ascii_or_letter(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || u >= 0x80;
}

bool has_separator(std::string_view text) {
    for (const std::string_view sep : {" — ", " | ", " – ", " @ ", " · ", " - "})
        if (text.find(sep) != std::string_view::npos) return true;
    return has_word(fold(text), "at");
}

bool ends_sentence(const std::string& text) {
    if (text.empty() || text.back() != '.') return false;
    const std::string f = fold(text);
    for (const std::string_view abbr : {"inc.", "co.", "ltd.", "corp.", "llc.", "plc.", "s.a.",
                                        "n.v.", "b.v.", "ag.", "jr.", "sr.", "st."})
        if (f.size() >= abbr.size() && f.compare(f.size() - abbr.size(), abbr.size(), abbr) == 0)
            return false;
    return true;
}

// "Lead Engineer, ...", "Test Analyst — ...": a short title at the line's
// start, though its first word is also a verb of an achievement.
bool starts_with_title(const std::string& text) {
    const auto parts = split_fragments(text, true);
    if (parts.empty()) return false;
    return words(fold(parts.front())).size() <= 4 && job_title_score(parts.front()) > 0 &&
           !ends_sentence(text);
}

bool ends_with_legal_form(std::string_view text);

// How much a line looks like part of an entry's heading.
double header_score(const SectionLine& s, bool most_bold) {
    if (s.bullet) return -10;
    std::string text = s.text;
    if (s.range) text = cut(text, s.range->begin, s.range->length);
    if (text.empty()) return 1;  // a line that is a date alone
    const std::string f = fold(text);
    const auto n = words(f).size();
    if (n > 14) return -10;
    double score = 0;
    if (looks_like_location(text)) score += 2;
    if (job_title_score(text) > 0) score += 1.5;
    if (company_score(text) > 0 || ends_with_legal_form(trim_punctuation(text))) score += 1.5;
    if (employment_type_of(text)) score += 1;
    if (has_separator(text)) score += 1;
    if (s.t->line->bold && !most_bold) score += 1.5;
    if (s.t->line->all_caps && n <= 8) score += 0.5;
    if (starts_with_action_verb(f) && !starts_with_title(text)) score -= 2.5;
    if (ends_sentence(text)) score -= 1.5;
    if (n >= 9) score -= 1;
    if (text.find('%') != std::string::npos) score -= 1;
    return score;
}

std::vector<std::string> comma_pieces(const std::string& text);

// "2 yrs 3 mos", "1 year", "6 months": how long a job lasted, as some
// exports print it beside the dates.
bool is_duration(std::string_view text) {
    const auto ws = words(fold(text));
    if (ws.empty() || ws.size() > 6) return false;
    bool unit = false;
    for (const auto& w : ws) {
        if (w == "yr" || w == "yrs" || w == "year" || w == "years" || w == "mo" || w == "mos" ||
            w == "month" || w == "months" || w == "less" || w == "than")
            unit = true;
        else if (!std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    return unit;
}

struct Fragment {
    std::string text;
    int line = 0;  // index of its line within the item's heading
};

// The parts of an item's heading that may be a title or a company: dates,
// places and kinds of employment taken out.
std::vector<Fragment> heading_fragments(const std::vector<const SectionLine*>& heading,
                                        std::optional<std::string>& employment) {
    std::vector<Fragment> out;
    std::vector<std::pair<std::vector<std::string>, int>> pieces;
    int index = 0;
    for (const SectionLine* s : heading) {
        std::string text = s->text;
        if (s->range) text = cut(text, s->range->begin, s->range->length);
        // "(Full-time)", "(Contract)"
        for (std::size_t open = text.find('('); open != std::string::npos;
             open = text.find('(', open + 1)) {
            const std::size_t close = text.find(')', open);
            if (close == std::string::npos) break;
            const std::string inside = text.substr(open + 1, close - open - 1);
            if (auto type = employment_type_of(inside)) {
                if (!employment) employment = type;
                text = trim(text.substr(0, open)) + " " + trim(text.substr(close + 1));
                text = trim(text);
                open = 0;
            } else if (looks_like_location(inside) || fold(inside) == "remote" ||
                       is_duration(inside)) {
                text = trim(text.substr(0, open)) + " " + trim(text.substr(close + 1));
                text = trim(text);
                open = 0;
            }
            if (text.empty()) break;
        }
        for (std::string part : split_fragments(text, false)) {
            // "Engineer at Google"
            const std::string pf = fold(part);
            if (const auto at = part.find(" at ");
                at != std::string::npos && job_title_score(part.substr(0, at)) > 0) {
                pieces.push_back({{trim(part.substr(0, at))}, index});
                part = trim(part.substr(at + 4));
            }
            if (auto type = employment_type_of(part); type && words(fold(part)).size() <= 2) {
                if (!employment) employment = type;
                continue;
            }
            part = trim_punctuation(part);
            if (is_duration(part)) continue;
            // "Airbnb, San Francisco, CA" is a company and a place: with
            // commas, the pieces are judged one by one below.
            if (part.find(',') == std::string::npos && looks_like_location(part)) continue;
            // "Orion Telecom, London, UK": the place after a comma goes;
            // "Data Scientist, Orion Telecom": a comma between two parts.
            std::vector<std::string> kept;
            for (const std::string& piece : comma_pieces(part)) {
                if (looks_like_location(piece) || fold(piece) == "remote") continue;
                if (count_letters(piece) == 0) continue;
                kept.push_back(piece);
            }
            if (!kept.empty()) pieces.push_back({std::move(kept), index});
        }
        ++index;
    }
    // Commas part a title from its company only when nothing else does:
    // "Auditor, Meridian Bank" alone, but "DBS Bank — Vice President, Equity
    // Research" keeps its title whole.
    for (auto& [kept, line] : pieces) {
        if (pieces.size() >= 2) {
            std::string joined;
            for (const auto& k : kept) joined += (joined.empty() ? "" : ", ") + k;
            out.push_back({joined, line});
        } else {
            for (auto& k : kept) out.push_back({k, line});
        }
    }
    return out;
}

bool company_suffix(std::string_view text) {
    std::string f = fold(trim(text));
    f.erase(std::remove(f.begin(), f.end(), '.'), f.end());
    for (const std::string_view w :
         {"inc", "ltd",  "llc", "llp",  "plc",     "gmbh",    "ag",      "sa", "sl",
          "sas", "sarl", "co",  "corp", "limited", "pty ltd", "pvt ltd", "bv", "nv",
          "srl", "spa",  "ab",  "as",   "oy",      "kg",      "ohg",     "se", "lp"})
        if (f == w) return true;
    return false;
}

// "Bergmann Maschinenbau GmbH", "Groupe Altéa SA", "Acme Ltd.".
bool ends_with_legal_form(std::string_view text) {
    const auto blank = text.rfind(' ');
    return blank != std::string_view::npos && company_suffix(text.substr(blank + 1));
}

// The parts of a text between commas, a company's legal suffix kept with
// its name ("Acme, Inc.") and places joined back ("London, UK").
std::vector<std::string> comma_pieces(const std::string& text) {
    std::vector<std::string> raw;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',') {
            std::string piece = trim(std::string_view(text).substr(start, i - start));
            if (!piece.empty()) raw.push_back(piece);
            start = i + 1;
        }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (!out.empty() && company_suffix(raw[i])) {
            out.back() += ", " + raw[i];
            continue;
        }
        // A place over two pieces, a city and its region ("Springfield,
        // IL", "Montréal, Canada"): together.
        if (i + 1 < raw.size() && is_region(raw[i + 1]) && !is_region(raw[i]) &&
            job_title_score(raw[i]) == 0 && company_score(raw[i]) == 0) {
            out.push_back(raw[i] + ", " + raw[i + 1]);
            ++i;
            continue;
        }
        out.push_back(raw[i]);
    }
    return out;
}

struct Item {
    std::vector<const SectionLine*> heading;
    std::vector<const SectionLine*> description;
    std::optional<DateRange> range;
};

}  // namespace

bool starts_with_action_verb(std::string_view folded) {
    const auto ws = words(folded);
    if (ws.empty()) return false;
    const std::string& w = ws.front();
    static constexpr std::string_view verbs[] = {
        "led",         "built",     "ran",        "grew",        "drove",       "won",
        "cut",         "set",       "made",       "wrote",       "oversaw",     "forecast",
        "took",        "sold",      "saved",      "raised",      "brought",     "helped",
        "owned",       "leading",   "building",   "managing",    "developing",  "designing",
        "responsible", "worked",    "working",    "spearheaded", "shipped",     "own",
        "lead",        "build",     "manage",     "develop",     "design",      "create",
        "implement",   "improve",   "increase",   "reduce",      "deliver",     "support",
        "analyse",     "analyze",   "automate",   "optimise",    "optimize",    "migrate",
        "prepare",     "plan",      "coordinate", "maintain",    "collaborate", "conduct",
        "streamline",  "mentor",    "train",      "deploy",      "test",        "audit",
        "handle",      "perform",   "produce",    "generate",    "organise",    "organize",
        "execute",     "introduce", "direct",     "partner",     "achieved",    "established"};
    for (const auto v : verbs)
        if (w == v) return true;
    // Past tense: "Managed", "Reduced", "Analysed".
    return w.size() >= 5 && w.compare(w.size() - 2, 2, "ed") == 0 && ws.size() >= 3;
}

namespace {

// The start of a range whose end wrapped onto the next line: a date and a
// dash (or "to", "bis", ...) at the head of the line. Gives where the dash
// ends, 0 when the line does not open that way.
std::size_t open_range_end(std::string_view text) {
    if (!may_begin_date_range(text)) return 0;
    const auto dates = find_dates(text, true);
    if (dates.empty() || dates.front().begin != 0) return 0;
    std::size_t at = dates.front().end;
    while (at < text.size() && text[at] == ' ') ++at;
    for (const std::string_view dash : {"–", "—", "-", "to ", "bis ", "au ", "a ", "hasta "}) {
        if (text.substr(at, dash.size()) != dash) continue;
        const std::size_t end = at + (dash.back() == ' ' ? dash.size() - 1 : dash.size());
        // "2019-2021" is a range of its own; a dash right before a letter
        // joins words.
        if (end < text.size() && text[end] != ' ') return 0;
        return end;
    }
    return 0;
}

// Where the first `count` words of a text end.
std::size_t words_end(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t k = 0; k < count; ++k) {
        while (at < text.size() && text[at] == ' ') ++at;
        if (at == text.size()) return std::string::npos;
        at = std::min(text.find(' ', at), text.size());
    }
    return at;
}

// A column of dates so narrow that a range takes three lines ("agosto 2019
// –" / "noviembre" / "2022", or "noviembre" / "2017 – agosto" / "2019"), or
// whose "since" stands alone over its date ("depuis" / "06/2025"), each
// piece at the head of a line of the entry beside it. The leading words of
// two or three lines that together read as a whole range, and as nothing
// less, are put back together on the first line.
void join_ranges_over_lines(std::vector<SectionLine>& lines) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        SectionLine& a = lines[i];
        if (a.range && a.range->begin == 0) continue;
        if (!may_begin_date_range(a.text)) continue;
        // The lines that may hold the pieces: the next two, on the same
        // page and in the same table row, no bullets.
        std::size_t last = i + 1;
        while (last < std::min(lines.size(), i + 3) &&
               lines[last].t->line->page == a.t->line->page && lines[last].row == a.row &&
               !lines[last].bullet)
            ++last;
        if (last == i + 1) continue;
        // Every range has a year, so lines whose heads hold no digit are
        // passed over at once (most lines of a long resume).
        const auto head_has_digit = [&](std::size_t line, std::size_t words) {
            const std::string& text = lines[line].text;
            const std::size_t end = words_end(text, words);
            return has_digit(std::string_view(text).substr(0, std::min(end, text.size())));
        };
        const bool digit_in_two = head_has_digit(i, 3) || head_has_digit(i + 1, 4);
        if (!digit_in_two && (last - i < 3 || !head_has_digit(i + 2, 2))) continue;
        struct Take {
            std::size_t a = 0, b = 0, c = 0;  // bytes taken from each line
            std::string text;
        };
        std::optional<Take> found;
        const auto whole = [](const std::string& candidate) {
            // "noviembre 2017 –" reads as current on its own: a range here
            // has its end.
            if (open_range_end(candidate) >= candidate.size()) return false;
            const auto r = find_date_range(candidate);
            return r && r->begin == 0 && r->length + 1 >= candidate.size() &&
                   (r->current || r->end);
        };
        for (std::size_t lines_used = 2; lines_used <= last - i && !found; ++lines_used) {
            for (std::size_t ka = 1; ka <= 3 && !found; ++ka) {
                const std::size_t ea = words_end(a.text, ka);
                if (ea == std::string::npos) break;
                for (std::size_t kb = 1; kb <= 4 && !found; ++kb) {
                    const std::string& tb = lines[i + 1].text;
                    const std::size_t eb = words_end(tb, kb);
                    if (eb == std::string::npos) break;
                    const std::string two = a.text.substr(0, ea) + " " + tb.substr(0, eb);
                    if (lines_used == 2) {
                        if (digit_in_two && whole(two)) found = Take{ea, eb, 0, two};
                        continue;
                    }
                    for (std::size_t kc = 1; kc <= 2 && !found; ++kc) {
                        const std::string& tc = lines[i + 2].text;
                        const std::size_t ec = words_end(tc, kc);
                        if (ec == std::string::npos) break;
                        const std::string three = two + " " + tc.substr(0, ec);
                        if (whole(three) && !whole(two)) found = Take{ea, eb, ec, three};
                    }
                }
            }
        }
        if (!found) continue;
        a.text =
            found->text + (found->a < a.text.size() ? " " + trim(a.text.substr(found->a)) : "");
        a.text = trim(a.text);
        a.range = find_date_range(a.text);
        std::vector<std::size_t> emptied;
        const std::size_t takes[] = {found->b, found->c};
        for (std::size_t k = 0; k < 2; ++k) {
            if (takes[k] == 0) continue;
            SectionLine& s = lines[i + 1 + k];
            s.text = trim(s.text.substr(takes[k]));
            s.range = find_date_range(s.text);
            if (s.text.empty()) emptied.push_back(i + 1 + k);
        }
        for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*it));
    }
}

}  // namespace

// A range in a narrow column of dates wraps over two lines ("Jul 2021 –" /
// "Jun 2024", "März 2019 –" / "heute"); when that column shares its rows
// with the entries beside it, each half heads a line of its own entry
// ("Apr. 2022 – Teamleiterin, Helix AG" / "Feb. 2026 Betreuung von ...").
// The halves are put back together on the first line.
void join_wrapped_ranges(std::vector<SectionLine>& lines) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        SectionLine& a = lines[i];
        SectionLine& b = lines[i + 1];
        if (b.range && b.range->begin == 0) continue;
        if (a.t->line->page != b.t->line->page || a.row != b.row) continue;
        const std::size_t open = open_range_end(a.text);
        // An open range may read as current on its own ("Jul 2021 –"); one
        // that goes on past its dash is whole.
        if (open == 0 || (a.range && a.range->begin + a.range->length > open)) continue;
        // The end is the next line's first one to three words.
        std::vector<std::size_t> cuts;
        for (std::size_t at = b.text.find(' '); cuts.size() < 2 && at != std::string::npos;
             at = b.text.find(' ', at + 1))
            cuts.push_back(at);
        cuts.push_back(b.text.size());
        // The end's month may stay on the first line ("Juli 2022 – Jan." /
        // "2025"): the range is tried with the word after the dash first.
        std::vector<std::size_t> heads;
        {
            std::size_t w = open;
            while (w < a.text.size() && a.text[w] == ' ') ++w;
            const std::size_t e = std::min(a.text.find(' ', w), a.text.size());
            if (e > w && !has_digit(std::string_view(a.text).substr(w, e - w))) heads.push_back(e);
        }
        heads.push_back(open);
        std::optional<std::string> range_text;
        std::size_t used = 0, head = open;
        for (const std::size_t h : heads) {
            // A month hyphenated at the wrap ("diciem-" / "bre 2023") is
            // one word again.
            const bool hyphenated = h > open && a.text[h - 1] == '-' && !b.text.empty() &&
                                    is_lower_ascii_or_letter(b.text.front());
            const std::string start =
                hyphenated ? a.text.substr(0, h - 1) : a.text.substr(0, h) + " ";
            for (auto it = cuts.rbegin(); it != cuts.rend() && !range_text; ++it) {
                const std::string candidate = start + b.text.substr(0, *it);
                const auto r = find_date_range(candidate);
                // The range must take the whole candidate, but for the tail of
                // its last word ("aujourd'hui").
                if (r && r->begin == 0 && r->length > start.size() &&
                    candidate.find(' ', r->length) == std::string::npos) {
                    range_text = candidate;
                    used = *it;
                    head = h;
                }
            }
            if (range_text) break;
        }
        if (!range_text) continue;
        const std::string rest_a = trim(a.text.substr(head));
        const std::string rest_b = trim(b.text.substr(used));
        a.text = *range_text + (rest_a.empty() ? "" : " " + rest_a);
        a.range = find_date_range(a.text);
        if (rest_b.empty()) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i + 1));
        } else {
            b.text = rest_b;
            b.range = find_date_range(b.text);
        }
    }
    join_ranges_over_lines(lines);
}

std::vector<SectionLine> section_lines(const Lines& lines, Section section) {
    std::vector<SectionLine> out;
    int table = 0;
    int last_row = -1;
    bool in_table = false;
    for (const TextLine& t : lines.all) {
        if (t.section != section || t.heading) continue;
        SectionLine s;
        s.t = &t;
        s.text = strip_bullet(t.text, &s.bullet);
        if (s.text.empty()) continue;
        s.range = find_date_range(s.text);
        const int row = t.line->table_row;
        if (row >= 0) {
            if (!in_table || row < last_row) ++table;
            in_table = true;
            last_row = row;
            s.row = table * 100000 + row;
        } else {
            in_table = false;
        }
        out.push_back(std::move(s));
    }

    join_wrapped_ranges(out);

    // A line that runs to its column's right edge wraps onto the next one:
    // join them back ("... Software Engineer at Ashford" / "Energy ·
    // Seville, Spain"). Only laid-out text has the edges to tell.
    std::vector<double> right_edge(64, 0);
    for (const TextLine& t : lines.all) {
        const auto b = static_cast<std::size_t>(t.block);
        if (b >= right_edge.size()) right_edge.resize(b + 1, 0);
        right_edge[b] = std::max(right_edge[b], t.line->x1);
    }
    std::vector<SectionLine> merged;
    const Line* tail = nullptr;  // the last physical line of merged.back()
    std::string tail_text;
    for (auto& s : out) {
        if (!merged.empty() && tail) {
            SectionLine& prev = merged.back();
            const Line& a = *tail;
            const Line& b = *s.t->line;
            const double size = std::max(a.font_size, 6.0);
            const double edge = right_edge[static_cast<std::size_t>(prev.t->block)];
            const std::size_t first_word = std::min(s.text.find(' '), s.text.size());
            const double word_width =
                ((count_characters(s.text.substr(0, first_word))) + 1.0) * 0.5 * size;
            // A line that ends with a date, a bracket or a full stop ends its
            // item unless the next one goes on in lower case.
            bool closed =
                !tail_text.empty() && (tail_text.back() == ')' || tail_text.back() == '.' ||
                                       tail_text.back() == '!' || tail_text.back() == '?');
            if (!closed) {
                const auto dates = find_dates(tail_text, true);
                closed = !dates.empty() && dates.back().end >= tail_text.size();
            }
            // A wrapped line keeps its font: a bold employer over a plain
            // title line is two lines.
            const bool same_font = a.bold == b.bold && std::abs(a.font_size - b.font_size) < 0.6;
            const bool wraps = same_font && a.x1 > 0 && b.x1 > 0 && prev.t->block == s.t->block &&
                               a.page == b.page && a.table_row < 0 &&
                               a.x1 + word_width >= edge - 0.5 * size && b.y0 - a.y1 < size &&
                               b.x0 >= a.x0 - 2 && !s.bullet && !(s.range && s.range->begin == 0) &&
                               !(closed && !starts_lower(s.text)) &&
                               // "Built the ..." opens a sentence of its own.
                               !(starts_with_action_verb(s.t->folded) && !starts_lower(s.text));
            // A line that ends with a link goes on only with the rest of the
            // link, cut at the edge: a piece without blanks, joined without one.
            const auto last_blank = prev.text.rfind(' ');
            const std::string last_token =
                prev.text.substr(last_blank == std::string::npos ? 0 : last_blank + 1);
            const bool ends_with_link = last_token.find('/') != std::string::npos &&
                                        last_token.find('.') != std::string::npos;
            const bool url_goes_on = ends_with_link && s.text.find(' ') == std::string::npos;
            if (wraps && (!ends_with_link || url_goes_on)) {
                // A word hyphenated at the edge ("Stromver-" / "brauch") is
                // one word again.
                const bool hyphenated = prev.text.size() >= 2 && prev.text.back() == '-' &&
                                        is_lower_ascii_or_letter(prev.text[prev.text.size() - 2]) &&
                                        starts_lower(s.text);
                if (hyphenated) prev.text.pop_back();
                prev.text += (url_goes_on || hyphenated ? "" : " ") + s.text;
                prev.range = find_date_range(prev.text);
                tail = s.t->line;
                tail_text = s.text;
                continue;
            }
        }
        tail = s.t->line;
        tail_text = s.text;
        merged.push_back(std::move(s));
    }
    return merged;
}

std::string join_description(const std::vector<const SectionLine*>& lines) {
    std::string out;
    bool open = false;  // the last piece did not end its sentence
    for (const SectionLine* s : lines) {
        const std::string text = trim(s->text);
        if (text.empty()) continue;
        const auto first = static_cast<unsigned char>(text.front());
        const bool continues = !s->bullet && open && first >= 'a' && first <= 'z';
        if (!out.empty()) {
            if (!continues && open) out += '.';
            out += ' ';
        }
        out += text;
        const char last = text.back();
        open = !(last == '.' || last == '!' || last == '?' || last == ';' || last == ':');
    }
    if (open && !out.empty()) out += '.';
    return out;
}

json extract_experiences(const Lines& lines, const YearMonth& reference, double* total_years) {
    const std::vector<SectionLine> sl = section_lines(lines, Section::experience);
    json items = json::array();
    if (total_years) *total_years = -1;
    if (sl.empty()) return items;
    int bold = 0;
    for (const auto& s : sl)
        if (s.t->line->bold) ++bold;
    const bool most_bold = bold * 2 > static_cast<int>(sl.size());
    // Each line's heading score is asked for by every item round it: it is
    // worked out (folded, split into words, scored) once.
    std::vector<std::optional<double>> scores(sl.size());
    const auto score_of = [&](std::size_t i) {
        if (!scores[i]) scores[i] = header_score(sl[i], most_bold);
        return *scores[i];
    };

    std::vector<std::size_t> anchors;
    for (std::size_t i = 0; i < sl.size(); ++i)
        if (sl[i].range && !sl[i].bullet) anchors.push_back(i);
    if (anchors.empty()) {
        // No dates at all: the lines set like an entry's heading start items.
        for (std::size_t i = 0; i < sl.size(); ++i)
            if (score_of(i) >= 2.5 && (anchors.empty() || anchors.back() + 1 < i))
                anchors.push_back(i);
    }
    if (anchors.empty()) return items;

    // Heading lines of each item: the anchor, up to two lines before it and
    // up to three after it, never crossing another item or a table row.
    const std::size_t n = anchors.size();
    std::vector<std::size_t> first(n), last(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t a = anchors[k];
        const std::size_t floor = k == 0 ? 0 : anchors[k - 1] + 1;
        std::size_t b = a;
        while (b > floor && a - (b - 1) <= 2) {
            const SectionLine& prev = sl[b - 1];
            if (prev.row != sl[a].row) break;
            const double sc = score_of(b - 1);
            const bool right_above = b == a;
            const bool set_apart = prev.t->line->bold || prev.t->line->all_caps;
            if (sc >= 1 || (set_apart && sc >= 0.5 && !prev.range) ||
                (right_above && sc >= 0 && !prev.range && (set_apart || prev.row >= 0)))
                --b;
            else
                break;
        }
        // "Recruiter" (bold) over "Indra" over the dates: a plain short line
        // between the dates and a line that is plainly a heading belongs to
        // the heading too.
        if (b == a && a >= floor + 2 && a >= 2) {
            const SectionLine& near = sl[a - 1];
            const SectionLine& far = sl[a - 2];
            const bool plain_short = !near.bullet && !near.range &&
                                     words(near.t->folded).size() <= 5 &&
                                     !starts_with_action_verb(near.t->folded) &&
                                     !ends_sentence(near.text) && score_of(a - 1) >= 0;
            if (plain_short && near.row == sl[a].row && far.row == sl[a].row && !far.range &&
                score_of(a - 2) >= 2.5)
                b = a - 2;
        }
        first[k] = b;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t a = anchors[k];
        const std::size_t ceiling = k + 1 < n ? first[k + 1] : sl.size();
        std::size_t e = a;
        // How many heading parts the item has so far.
        while (e + 1 < ceiling && e + 1 - a <= 3) {
            const SectionLine& next = sl[e + 1];
            if (next.row != sl[a].row || next.range) break;
            std::vector<const SectionLine*> so_far;
            for (std::size_t i = first[k]; i <= e; ++i) so_far.push_back(&sl[i]);
            std::optional<std::string> type;
            const auto parts = heading_fragments(so_far, type);
            const double sc = score_of(e + 1);
            const bool in_row = next.row >= 0 && !next.bullet &&
                                !starts_with_action_verb(next.t->folded) &&
                                words(next.t->folded).size() <= 8;
            if (parts.size() >= 2 &&
                !(looks_like_location(next.text) || employment_type_of(next.text)))
                break;
            // "2019 – 2021" / "Software Engineer" / "Acme" / "• Built ...": a
            // plain short line that the description follows.
            const bool then_description = e + 2 >= ceiling || sl[e + 2].bullet ||
                                          starts_with_action_verb(sl[e + 2].t->folded);
            const bool plain_short = !next.bullet && words(next.t->folded).size() <= 5 &&
                                     !starts_with_action_verb(next.t->folded) &&
                                     !ends_sentence(next.text) && sc >= 0;
            // Dates on a line of their own with nothing taken above them
            // head their entry: the short lines after them are its title and
            // employer (the European CV formats: dates, position, employer).
            const bool after_dates_alone =
                first[k] == a && e + 1 - a <= 2 && sl[a].range &&
                cut(sl[a].text, sl[a].range->begin, sl[a].range->length).empty();
            if (sc >= 1.5 || (in_row && sc >= 0) ||
                (parts.size() < 2 && plain_short && (then_description || after_dates_alone)))
                ++e;
            else
                break;
        }
        last[k] = e;
    }

    std::vector<std::pair<long, long>> spans;
    std::string employer_above;
    // Which of an item's two heading parts came first, and whether their
    // words told the title from the employer.
    struct Order {
        bool decided = false, title_first = false;
        bool open = false;  // neither part has a title's or an employer's word
        std::size_t item = 0;
    };
    std::vector<Order> orders;
    for (std::size_t k = 0; k < n; ++k) {
        Item item;
        for (std::size_t i = first[k]; i <= last[k]; ++i) {
            item.heading.push_back(&sl[i]);
            if (sl[i].range && !item.range) item.range = sl[i].range;
        }
        const std::size_t end = k + 1 < n ? first[k + 1] : sl.size();
        for (std::size_t i = last[k] + 1; i < end; ++i) {
            // Lines of another table row belong to no one here.
            if (sl[anchors[k]].row >= 0 && sl[i].row != sl[anchors[k]].row) continue;
            item.description.push_back(&sl[i]);
        }
        std::optional<std::string> employment;
        const auto parts = heading_fragments(item.heading, employment);
        Order order;
        json title = nullptr, company = nullptr;
        if (!parts.empty()) {
            std::size_t ti = 0;
            double best = -1e9;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                // A name that ends in a legal form ("Vogel & Partner KG") is
                // the employer, whatever title words it holds.
                const double s =
                    job_title_score(parts[i].text) - 0.5 * company_score(parts[i].text) -
                    (ends_with_legal_form(parts[i].text) ? 2 : 0) - 0.01 * static_cast<double>(i);
                if (s > best) {
                    best = s;
                    ti = i;
                }
            }
            // Without any sign either way the first part is the title, unless
            // it ends in a legal form ("Vogel & Partner KG | Teamleiterin
            // Konstruktion | Stuttgart"): then the best of the others.
            if (best <= 0 && parts.size() >= 2 && !ends_with_legal_form(parts[0].text)) ti = 0;
            title = parts[ti].text;
            double best_c = -1e9;
            std::optional<std::size_t> ci;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i == ti) continue;
                const double s =
                    company_score(parts[i].text) - 0.5 * job_title_score(parts[i].text) +
                    (ends_with_legal_form(parts[i].text) ? 2 : 0) - 0.01 * static_cast<double>(i);
                if (s > best_c) {
                    best_c = s;
                    ci = i;
                }
            }
            if (ci) {
                company = parts[*ci].text;
                // How plainly the two parts tell which is which: their title
                // words, organisation's words and legal forms.
                const auto sign = [](const std::string& text) {
                    return job_title_score(text) - company_score(text) -
                           (ends_with_legal_form(text) ? 2 : 0);
                };
                const auto plain = [](const std::string& text) {
                    return job_title_score(text) == 0 && company_score(text) == 0 &&
                           !ends_with_legal_form(text);
                };
                if (parts.size() == 2) {
                    order.title_first = ti < *ci;
                    order.decided = sign(parts[ti].text) - sign(parts[*ci].text) > 0.5;
                    order.open = plain(parts[ti].text) && plain(parts[*ci].text);
                }
                // An employer on a line of its own, over its first job,
                // may head the jobs that follow it without one.
                const SectionLine* line = item.heading[static_cast<std::size_t>(parts[*ci].line)];
                int on_line = 0;
                for (const auto& p : parts)
                    if (p.line == parts[*ci].line) ++on_line;
                employer_above = on_line == 1 && !line->range && parts[*ci].line < parts[ti].line
                                     ? parts[*ci].text
                                     : "";
            } else if (!employer_above.empty() && !title.is_null()) {
                company = employer_above;
            }
        }
        json e = json::object();
        e["job_title"] = title;
        e["company_name"] = company;
        e["employment_type"] = employment ? json(*employment) : json(nullptr);
        e["start_date"] = nullptr;
        e["end_date"] = nullptr;
        e["currently_working"] = false;
        if (item.range) {
            e["start_date"] = date_value(item.range->start);
            if (item.range->current) {
                e["currently_working"] = true;
            } else if (item.range->end) {
                e["end_date"] = date_value(*item.range->end);
            }
            const auto index = [](const YearMonth& d) {
                return static_cast<long>(d.year) * 12 + (d.month >= 1 ? d.month - 1 : 0);
            };
            const long ref = index(reference);
            long s = index(item.range->start);
            long t = item.range->current ? ref : (item.range->end ? index(*item.range->end) : s);
            t = std::min(t, ref);
            if (t > s) spans.emplace_back(s, t);
        }
        const std::string description = join_description(item.description);
        e["description"] = description.empty() ? json(nullptr) : json(description);
        if (e["job_title"].is_null() && e["company_name"].is_null() && !item.range) continue;
        items.push_back(std::move(e));
        order.item = items.size() - 1;
        orders.push_back(order);
    }

    // A document sets its entries one way: where the words of an entry's
    // title and employer tell nothing ("Stadtwerke Kiel | Softwareentwicklerin"),
    // the order of the entries whose words do decides.
    int title_first = 0, company_first = 0;
    for (const Order& o : orders)
        if (o.decided) ++(o.title_first ? title_first : company_first);
    if (title_first != company_first)
        for (const Order& o : orders)
            if (o.open && o.title_first != (title_first > company_first)) {
                json& e = items[o.item];
                std::swap(e["job_title"], e["company_name"]);
            }

    // The total counts each month once, however many jobs overlap in it.
    if (total_years && !spans.empty()) {
        std::sort(spans.begin(), spans.end());
        long months = 0;
        long cur_s = spans.front().first, cur_e = spans.front().second;
        for (const auto& [s, e] : spans) {
            if (s > cur_e) {
                months += cur_e - cur_s;
                cur_s = s;
                cur_e = e;
            } else {
                cur_e = std::max(cur_e, e);
            }
        }
        months += cur_e - cur_s;
        // Tenths of a year, a half rounded to the even tenth (7.25 -> 7.2,
        // 5.75 -> 5.8), as the records people compare with are rounded.
        const long num = months * 10, den = 12;
        long tenths = num / den;
        const long rest = num % den;
        if (2 * rest > den || (2 * rest == den && tenths % 2 == 1)) ++tenths;
        *total_years = static_cast<double>(tenths) / 10.0;
    }
    return items;
}

}  // namespace parser::fields

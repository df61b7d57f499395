// The candidate's own details: name, email, phone, profile links, location,
// notice period and the summary. Each is chosen among candidates by scores:
// where the line stands (top of the page, a sidebar, a page header, the
// contact section), how it is set, what it says and what it is not.
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <algorithm>
#include <cmath>

#include "internal.h"

namespace parser::fields {

namespace {

using nlohmann::json;

// Where page 1's first heading of a section other than the contact details
// starts: what stands above it is the head of the page (a block of contact
// details set flush right beside the name is read after the column that
// holds the first heading, yet belongs to the top).
double top_end(const Lines& lines) {
    double end = -1;
    for (const TextLine& t : lines.all)
        if (t.heading && t.section != Section::contact && t.line && t.line->page == 0 &&
            (end < 0 || t.line->y0 < end))
            end = t.line->y0;
    return end;
}

bool contact_area(const TextLine& t, double top) {
    return t.section == Section::top || t.section == Section::contact ||
           t.kind == BlockKind::page_header || t.kind == BlockKind::page_footer ||
           (t.line && t.line->page == 0 && !t.heading && t.line->y0 < top && t.line->y1 <= top + 1);
}

bool is_email_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '%' || c == '+' || c == '-';
}

}  // namespace

// Every address in the text, in order.
std::vector<std::string> emails_in(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
        std::size_t b = at;
        while (b > 0 && is_email_char(s[b - 1])) --b;
        // OCR may set a blank before the "@" ("s.munoz1 @example.com"): a
        // local part with a dot, digit or underscore right before it counts.
        std::size_t local_end = at;
        if (b == at && at >= 2 && s[at - 1] == ' ' && at + 1 < s.size() && s[at + 1] != ' ') {
            std::size_t k = at - 1;
            while (k > 0 && is_email_char(s[k - 1])) --k;
            const std::string_view token = s.substr(k, at - 1 - k);
            if (!token.empty() && token.find_first_of("._0123456789") != std::string_view::npos) {
                b = k;
                local_end = at - 1;
            }
        }
        std::size_t e = at + 1;
        while (e < s.size() && (is_email_char(s[e]) && s[e] != '+' && s[e] != '%')) ++e;
        std::string local(s.substr(b, local_end - b));
        std::string domain(s.substr(at + 1, e - at - 1));
        while (!local.empty() && local.front() == '.') local.erase(local.begin());
        while (!domain.empty() && (domain.back() == '.' || domain.back() == '-')) domain.pop_back();
        const auto dot = domain.rfind('.');
        if (local.empty() || dot == std::string::npos || dot == 0 || domain.size() - dot - 1 < 2)
            continue;
        bool tld_letters = true;
        for (std::size_t k = dot + 1; k < domain.size(); ++k)
            if (!((domain[k] >= 'a' && domain[k] <= 'z') || (domain[k] >= 'A' && domain[k] <= 'Z')))
                tld_letters = false;
        if (!tld_letters) continue;
        // "mailto:" glued before the address.
        if (local.rfind("mailto:", 0) == 0) local.erase(0, 7);
        out.push_back(local + "@" + domain);
    }
    return out;
}

namespace {

// --- profile links ---

struct Url {
    std::string text;
    std::string lower;
};

bool known_tld(std::string_view t) {
    static constexpr std::string_view tlds[] = {
        "com",    "org",   "net",    "io",        "dev",     "me",   "co", "ai",     "app",
        "design", "info",  "page",   "site",      "xyz",     "tech", "in", "uk",     "de",
        "fr",     "es",    "ca",     "au",        "nl",      "eu",   "us", "studio", "art",
        "blog",   "cloud", "online", "portfolio", "website", "ch",   "se", "no",     "dk",
        "fi",     "it",    "pl",     "pt",        "be",      "at",   "ie", "nz",     "sg",
        "id",     "works", "codes",  "tv",        "ly",      "to",   "sh", "pro",    "name",
        "biz",    "space", "digital"};
    for (const auto tld : tlds)
        if (t == tld) return true;
    return false;
}

}  // namespace

std::optional<std::string> repaired_email(std::string_view line) {
    // What OCR makes of an address's marks: the "@" read as a copyright or
    // registered sign, the dot before the top-level domain as a comma, or a
    // blank on either side of either mark.
    std::string text(line);
    const auto replace_all = [&](std::string_view from, std::string_view to) {
        std::string out;
        out.reserve(text.size());
        std::size_t start = 0;
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, start)) {
            out.append(text, start, at - start);
            out.append(to);
            start = at + from.size();
        }
        out.append(text, start, std::string::npos);
        text = std::move(out);
    };
    replace_all(" @ ", "@");
    replace_all("@ ", "@");
    replace_all(" @", "@");
    // A sign standing for the mark has letters on both sides ("Acme® Widgets"
    // keeps its blank, and so stays no address).
    replace_all("\u00A9", "@");
    replace_all("\u00AE", "@");
    const auto at = text.find('@');
    if (at == std::string::npos || text.find('@', at + 1) != std::string::npos) return std::nullopt;
    // Within the domain only: a comma or a blank beside a dot.
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != ' ') ++end;
    if (end + 1 < text.size() && text[end - 1] == '.') {
        // "example. org": the blank after the dot goes
        text.erase(end, 1);
        while (end < text.size() && text[end] != ' ') ++end;
    }
    for (std::size_t k = at + 1; k < end; ++k)
        if (text[k] == ',') text[k] = '.';
    const auto found = emails_in(text.substr(0, end));
    if (found.size() != 1) return std::nullopt;
    const std::string& address = found.front();
    const auto local_end = address.find('@');
    const auto dot = address.rfind('.');
    if (local_end < 2 || dot == std::string::npos || dot < local_end) return std::nullopt;
    if (!known_tld(address.substr(dot + 1))) return std::nullopt;
    // The local part must end right at the mark: "Copyright © 2020 Acme.com"
    // has a blank there, which no address has.
    if (text.find(address) == std::string::npos) return std::nullopt;
    return address;
}

namespace {

std::vector<Url> urls_in(std::string_view s) {
    std::vector<Url> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '|' || s[i] == ',' || s[i] == ';' ||
                                s[i] == '(' || s[i] == ')' || s[i] == '<' || s[i] == '>'))
            ++i;
        std::size_t e = i;
        while (e < s.size() && s[e] != ' ' && s[e] != '|' && s[e] != ',' && s[e] != ';' &&
               s[e] != '(' && s[e] != ')' && s[e] != '<' && s[e] != '>')
            ++e;
        std::string token(s.substr(i, e - i));
        i = e;
        // Labels glued to the link: "LinkedIn:linkedin.com/in/x".
        if (const auto colon = token.find(':'); colon != std::string::npos &&
                                                token.compare(colon, 3, "://") != 0 &&
                                                colon + 1 < token.size())
            token.erase(0, colon + 1);
        while (!token.empty() && (token.back() == '.' || token.back() == ':')) token.pop_back();
        if (token.size() < 4 || token.find('@') != std::string::npos) continue;
        std::string lower = token;
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string host = lower;
        const bool scheme = host.rfind("http://", 0) == 0 || host.rfind("https://", 0) == 0;
        if (scheme) host.erase(0, host.find("://") + 3);
        const bool www = host.rfind("www.", 0) == 0;
        const auto slash = host.find('/');
        const std::string domain = host.substr(0, slash);
        const auto dot = domain.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        bool plain = true;
        for (const char c : domain)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
                plain = false;
        if (!plain) continue;
        if (!scheme && !www && !known_tld(domain.substr(dot + 1))) continue;
        out.push_back({token, lower});
    }
    return out;
}

std::string with_scheme(const std::string& url) {
    std::string lower = url;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return url;
    return "https://" + url;
}

// The number of path parts after the host: "github.com/ann" has one.
int path_depth(const std::string& lower) {
    std::string s = lower;
    if (const auto p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return static_cast<int>(std::count(s.begin(), s.end(), '/'));
}

// --- name ---

bool name_particle(std::string_view folded_word) {
    static constexpr std::string_view particles[] = {
        "de", "da", "das", "do",    "dos", "van", "von", "der", "den", "del", "della", "di", "du",
        "la", "le", "bin", "binti", "al",  "el",  "y",   "e",   "ten", "ter", "zu",    "af", "st"};
    for (const auto p : particles)
        if (folded_word == p) return true;
    return false;
}

bool not_a_name_word(std::string_view folded) {
    static constexpr std::string_view words_of_titles[] = {
        "resume",    "curriculum", "vitae",      "cv",       "page",         "contact",
        "profile",   "phone",      "email",      "mobile",   "address",      "linkedin",
        "github",    "portfolio",  "website",    "summary",  "confidential", "references",
        "available", "request",    "lebenslauf", "europass", "bewerbung",    "curriculo"};
    for (const auto w : words_of_titles)
        if (has_word(folded, w)) return true;
    return false;
}

bool is_upper_start(std::string_view word) {
    const std::string t = title_case(word);
    // The first letter equals its title form and is a letter.
    return !word.empty() && t.substr(0, 1) == std::string(word.substr(0, 1)) &&
           count_letters(word.substr(0, std::min<std::size_t>(word.size(), 4))) > 0;
}

// How much a text looks like a person's name, or nothing.
std::optional<double> name_shape(std::string_view text) {
    const std::string t = trim(text);
    if (t.empty() || t.size() > 60) return std::nullopt;
    for (const char c : t) {
        if ((c >= '0' && c <= '9') || c == '@' || c == '/' || c == ':' || c == '|' || c == '(' ||
            c == '&' || c == '+' || c == '#' || c == ',' || c == ';')
            return std::nullopt;
    }
    const std::string folded = fold(t);
    if (not_a_name_word(folded)) return std::nullopt;
    // Split on blanks; words may hold hyphens, apostrophes and a final period.
    std::vector<std::string> ws;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == ' ') {
            if (i > start) ws.push_back(t.substr(start, i - start));
            start = i + 1;
        }
    }
    if (ws.size() < 2 || ws.size() > 5) return std::nullopt;
    int capitalised = 0;
    for (const auto& w : ws) {
        const std::string fw = fold(w);
        if (name_particle(fw)) continue;
        if (count_letters(w) == 0) return std::nullopt;
        if (!is_upper_start(w)) return std::nullopt;
        ++capitalised;
    }
    if (capitalised < 2) return std::nullopt;
    double score = 1.0;
    if (ws.size() <= 4) score += 0.5;
    if (t.find('.') != std::string::npos && t.find(". ") == std::string::npos && t.back() == '.')
        score -= 1.0;  // a sentence, not "J. Smith"
    return score;
}

// "Jane Doe, MBA, PMP" or "Dr. Jane Doe": the name alone.
std::string strip_credentials(std::string text) {
    static constexpr std::string_view credentials[] = {
        "mba", "phd", "ph d", "cpa",   "cfa",  "pmp",  "msc", "bsc", "ma",
        "ba",  "pe",  "md",   "cissp", "acca", "cima", "frm", "mph", "jd",
        "llm", "rn",  "ms",   "meng",  "beng", "ceng", "aca"};
    for (;;) {
        const auto comma = text.rfind(',');
        if (comma == std::string::npos) break;
        std::string tail = fold(trim(std::string_view(text).substr(comma + 1)));
        tail.erase(std::remove(tail.begin(), tail.end(), '.'), tail.end());
        bool known = false;
        for (const auto c : credentials)
            if (tail == c) known = true;
        if (!known) break;
        text = trim(std::string_view(text).substr(0, comma));
    }
    for (const std::string_view title : {"Dr. ", "Mr. ", "Ms. ", "Mrs. ", "Prof. ", "Dr "}) {
        if (text.rfind(title, 0) == 0) text = trim(std::string_view(text).substr(title.size()));
    }
    return text;
}

json choose_name(const Lines& lines) {
    const double top = top_end(lines);
    double best_score = 0;
    std::string best;
    int seen = 0;
    for (std::size_t index = 0; index < lines.all.size(); ++index) {
        const TextLine& t = lines.all[index];
        if (t.heading) continue;
        const bool area = contact_area(t, top);
        if (!area) continue;
        if (++seen > 40) break;
        std::string text = t.text;
        bool labelled = false;
        if (const std::string lf = fold(text);
            lf.rfind("name:", 0) == 0 || lf.rfind("name :", 0) == 0) {
            text = trim(std::string_view(text).substr(text.find(':') + 1));
            labelled = true;
        }
        std::vector<std::string> candidates = split_fragments(text, false);
        // A name and a phone on one line, parted by a tab stop's white
        // space only: "Olivia Whitfield      +44 7700 900123".
        if (const auto p = text.find_first_of("+0123456789"); p != std::string::npos && p > 0) {
            const std::string rest = text.substr(p);
            if (std::count_if(rest.begin(), rest.end(),
                              [](char c) { return c >= '0' && c <= '9'; }) >= 7)
                candidates.push_back(trim(text.substr(0, p)));
        }
        std::string joined;
        // A name set large in a narrow column wraps: "Ștefan Ó" / "Briain".
        if (index + 1 < lines.all.size()) {
            const TextLine& n = lines.all[index + 1];
            const Line& a = *t.line;
            const Line& b = *n.line;
            if (n.block == t.block && !n.heading && std::abs(a.font_size - b.font_size) < 0.5 &&
                a.bold == b.bold && a.font_size > 0 && b.y0 - a.y1 < a.font_size && b.y0 > a.y0 &&
                words(t.folded).size() + words(n.folded).size() <= 4) {
                joined = t.text + " " + n.text;
                candidates.push_back(joined);
            }
        }
        for (std::string fragment : candidates) {
            const bool is_joined = !joined.empty() && fragment == joined;
            fragment = strip_credentials(fragment);
            const auto shape = name_shape(fragment);
            if (!shape) continue;
            double score = *shape + (is_joined ? 0.6 : 0.0);
            const Line& l = *t.line;
            if (labelled || t.named) score += 4;
            if (lines.largest_size > 0 && l.font_size >= lines.largest_size - 0.01 &&
                l.font_size > lines.body_size)
                score += 3;
            else if (lines.body_size > 0 && l.font_size >= lines.body_size * 1.3)
                score += 2;
            if (l.bold) score += 0.5;
            if (l.heading_style) score += 0.5;
            if (seen <= 1)
                score += 2;
            else if (seen <= 3)
                score += 1;
            else if (seen > 12)
                score -= 1;
            if (t.kind == BlockKind::page_header) score += 0.5;
            // Job titles, places and section words are not names.
            if (job_title_score(fragment) > 0) score -= 4;
            if (company_score(fragment) > 0) score -= 2;
            if (looks_like_location(fragment)) score -= 4;
            if (heading_section(fold(fragment))) score -= 5;
            if (SkillTaxonomy::instance().lookup(fragment)) score -= 3;
            if (score > best_score) {
                best_score = score;
                best = fragment;
            }
        }
    }
    if (best.empty()) return nullptr;
    // A name set in capitals is stored as people write it.
    bool caps = true;
    for (const char c : best)
        if (c >= 'a' && c <= 'z') caps = false;
    if (caps) {
        // Each part of a word on its own: "O'CONNOR" -> "O'Connor",
        // "GÓMEZ-RUÍZ" -> "Gómez-Ruíz" (ICU gives accented letters their
        // title form too).
        std::string out, part;
        auto flush = [&] {
            if (!part.empty()) out += title_case(part);
            part.clear();
        };
        for (std::size_t i = 0; i < best.size(); ++i) {
            const char c = best[i];
            if (c == ' ' || c == '-' || c == '\'') {
                flush();
                out.push_back(c);
            } else if (best.compare(i, 3, "’") == 0) {
                flush();
                out += "’";
                i += 2;
            } else {
                part.push_back(c);
            }
        }
        flush();
        best = out;
    }
    return best;
}

// --- phone ---

json choose_phone(const Lines& lines) {
    const double top = top_end(lines);
    using i18n::phonenumbers::PhoneNumberMatch;
    using i18n::phonenumbers::PhoneNumberMatcher;
    using i18n::phonenumbers::PhoneNumberUtil;
    const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
    double best_score = -1e9;
    std::string best;
    // The contact area first; the rest of the text only when it has none.
    for (int pass = 0; pass < 2 && best.empty(); ++pass)
        for (const TextLine& t : lines.all) {
            const bool near_contact = contact_area(t, top) || t.kind == BlockKind::sidebar;
            if (near_contact != (pass == 0)) continue;
            // A number is seven digits or more with at most blanks, dots,
            // dashes and brackets between them.
            int run = 0, longest = 0;
            for (const char c : t.text) {
                if (c >= '0' && c <= '9') {
                    longest = std::max(longest, ++run);
                } else if (!(c == ' ' || c == '-' || c == '.' || c == '(' || c == ')' ||
                             c == '/')) {
                    run = 0;
                }
            }
            if (longest < 7) continue;
            // Date ranges and years hold many digits; blank them so that
            // "2019 – 2021" is never read as a number.
            std::string text = t.text;
            for (const auto& d : find_dates(text, true))
                for (std::size_t k = d.begin; k < d.end; ++k) text[k] = ' ';
            double area = 0;
            if (contact_area(t, top))
                area = 3;
            else if (t.kind == BlockKind::sidebar)
                area = 2;
            else if (t.section == Section::summary)
                area = 0;
            else
                area = -3;
            const std::string& f = t.folded;
            double cue = 0;
            for (const std::string_view w :
                 {"phone", "tel", "mobile", "cell", "mob", "ph", "telefon", "telephone", "contact",
                  "whatsapp", "handy"})
                if (has_word(f, w)) cue = 2;
            if (t.text.find("☎") != std::string::npos || t.text.find("📞") != std::string::npos ||
                t.text.find("✆") != std::string::npos)
                cue = 2;
            // Outside the contact area only a labelled number counts.
            if (pass == 1 && cue == 0) continue;
            for (const char* region : {"US", "GB", "IN", "DE"}) {
                PhoneNumberMatcher matcher(util, text, region, PhoneNumberMatcher::POSSIBLE, 20);
                bool any = false;
                while (matcher.HasNext()) {
                    PhoneNumberMatch match;
                    if (!matcher.Next(&match)) break;
                    std::string raw = trim(match.raw_string());
                    int n = 0;
                    for (const char c : raw)
                        if (c >= '0' && c <= '9') ++n;
                    if (n < 7 || n > 15) continue;
                    any = true;
                    double score = area + cue;
                    if (!raw.empty() && raw.front() == '+') score += 1.5;
                    if (util.IsValidNumber(match.number())) score += 0.5;
                    score -= t.order * 0.001;
                    if (score > best_score) {
                        best_score = score;
                        best = raw;
                    }
                }
                if (any) break;
            }
        }
    if (best.empty() || best_score < -1) return nullptr;
    return best;
}

// --- notice period ---

json find_notice(const Lines& lines) {
    const double top = top_end(lines);
    for (const TextLine& t : lines.all) {
        const std::string& f = t.folded;
        const bool notice = f.find("notice") != std::string::npos;
        const bool available = f.find("availab") != std::string::npos ||
                               f.find("joining") != std::string::npos ||
                               f.find("can join") != std::string::npos ||
                               f.find("immediate joiner") != std::string::npos;
        if (!notice && !available) continue;
        // In a job's description "availability to 99.9% in 3 months" is no
        // notice period: there the cue must open the line, as a label does.
        const bool own_place = contact_area(t, top) || t.kind == BlockKind::sidebar ||
                               t.section == Section::summary || t.section == Section::other;
        if (!own_place) {
            const auto ws = words(f);
            bool opens = false;
            for (std::size_t i = 0; i < ws.size() && i < 1; ++i)
                if (ws[i].rfind("notice", 0) == 0 || ws[i].rfind("availab", 0) == 0) opens = true;
            if (!opens) continue;
        }
        // The value after the cue: "Notice period: 2 months", "Availability /
        // notice: 30 days", "Available immediately".
        std::string_view rest = t.text;
        const std::string_view cue = notice ? "notice" : "availab";
        // Folding may shorten the text before the cue (accents), so the cue,
        // which is ASCII, is sought in the printed text.
        std::string lower = t.text;
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const std::size_t pat = lower.find(cue);
        if (pat != std::string::npos) rest = std::string_view(t.text).substr(pat);
        const std::string rest_f = fold(rest);
        if (rest_f.find("immediate") != std::string::npos) return "Immediate";
        // A number and a unit.
        const auto ws = words(rest_f);
        static constexpr std::pair<std::string_view, int> spelled[] = {
            {"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}, {"six", 6}};
        for (std::size_t i = 0; i + 1 < ws.size(); ++i) {
            std::string number;
            if (has_digit(ws[i]) && std::all_of(ws[i].begin(), ws[i].end(),
                                                [](char c) { return c >= '0' && c <= '9'; })) {
                number = ws[i];
            } else {
                for (const auto& [w, n] : spelled)
                    if (ws[i] == w) number = std::to_string(n);
            }
            if (number.empty()) continue;
            const std::string& unit = ws[i + 1];
            const bool plural = number != "1";
            if (unit.rfind("day", 0) == 0) return number + (plural ? " days" : " day");
            if (unit.rfind("week", 0) == 0) return number + (plural ? " weeks" : " week");
            if (unit.rfind("month", 0) == 0) return number + (plural ? " months" : " month");
        }
        if (notice && (has_word(rest_f, "none") || has_word(rest_f, "no notice")))
            return "Immediate";
    }
    return nullptr;
}

// --- location ---

json choose_location(const Lines& lines) {
    const double top = top_end(lines);
    std::string best;
    double best_score = 0;
    for (const TextLine& t : lines.all) {
        const bool area = contact_area(t, top);
        if (!area || t.heading) continue;
        std::string text = t.text;
        double bonus = 0;
        const std::string& f = t.folded;
        for (const std::string_view label :
             {"location", "address", "based in", "city", "residence", "lives in", "wohnort"}) {
            if (f.rfind(label, 0) == 0) {
                bonus = 3;
                const auto colon = text.find(':');
                text = colon != std::string::npos
                           ? text.substr(colon + 1)
                           : text.substr(std::min(text.size(), label.size()));
            }
        }
        const bool with_details = !emails_in(t.text).empty() ||
                                  std::count_if(t.text.begin(), t.text.end(),
                                                [](char c) { return c >= '0' && c <= '9'; }) >= 9;
        // Marker glyphs before the place ("📍 Pune, India").
        for (std::string fragment : split_fragments(text, false)) {
            fragment = strip_bullet(fragment);
            while (!fragment.empty() && static_cast<unsigned char>(fragment.front()) >= 0xE2 &&
                   count_letters(fragment.substr(0, 4)) == 0) {
                const auto sp = fragment.find(' ');
                if (sp == std::string::npos) break;
                fragment = trim(fragment.substr(sp));
            }
            if (!emails_in(fragment).empty() || !urls_in(fragment).empty()) continue;
            if (!looks_like_location(fragment) && bonus == 0) continue;
            // An employer's line with its place ("2026 Transports Garnier SA,
            // Paris"), read above the first heading where OCR lost the
            // heading, is no place of the candidate's.
            if (bonus == 0 && (company_score(fragment) > 0 || !find_dates(fragment, true).empty()))
                continue;
            if (bonus > 0 && fragment.size() > 80) continue;
            // "12 Main St, Springfield, IL 62704": the street goes.
            if (const auto comma = fragment.find(", ");
                comma != std::string::npos && !fragment.empty() && fragment.front() >= '0' &&
                fragment.front() <= '9' && std::count(fragment.begin(), fragment.end(), ',') >= 2)
                fragment = trim(fragment.substr(comma + 2));
            double score = 1 + bonus + (t.section == Section::top ? 1 : 0) - t.order * 0.001;
            // A place on the line of the address or the number is the
            // candidate's own.
            if (with_details) score += 2;
            if (score > best_score) {
                best_score = score;
                best = fragment;
            }
        }
    }
    if (best.empty()) return nullptr;
    return best;
}

// Whether two words differ by one letter at most (one changed, added or
// left out): OCR misreads a letter of the name as it does of the address.
bool nearly(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (a.size() < 4 || b.size() < 4) return false;
    const std::string& s = a.size() <= b.size() ? a : b;
    const std::string& l = a.size() <= b.size() ? b : a;
    if (l.size() - s.size() > 1) return false;
    std::size_t i = 0;
    while (i < s.size() && s[i] == l[i]) ++i;
    if (s.size() == l.size()) return s.compare(i + 1, std::string::npos, l, i + 1) == 0;
    return s.compare(i, std::string::npos, l, i + 1) == 0;
}

// Whether every part of the local part ("anne_roy", "anne.roy") is a word
// of the name (or one letter off it), and there are two at least.
bool parts_of_name(std::string_view local, const std::vector<std::string>& name_words) {
    int n = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= local.size(); ++i) {
        if (i < local.size() && local[i] != '_' && local[i] != '.' && local[i] != '-') continue;
        const std::string part = fold(local.substr(start, i - start));
        start = i + 1;
        if (part.empty()) continue;
        if (std::none_of(name_words.begin(), name_words.end(),
                         [&](const std::string& w) { return nearly(part, w); }))
            return false;
        ++n;
    }
    return n >= 2;
}

// An address made of the candidate's name that OCR cut short: an underscore
// read as a blank ("antoine lambert@example.fr") or followed by one
// ("samuel_ whitfield@..."), a stray capital read for a blurred "@"
// ("whitfieldG@"). Repaired only when the repair's parts are all the name's
// and the address as read is not.
std::optional<std::string> with_names_parts(const std::string& address, const std::string& line,
                                            const json& name) {
    const std::vector<std::string> name_words = words(fold(name.get<std::string>()));
    const auto at = address.find('@');
    std::string local = address.substr(0, at);
    const std::string domain = address.substr(at);
    if (parts_of_name(local, name_words)) return std::nullopt;
    const auto where = line.find(address);
    if (where == std::string::npos) return std::nullopt;
    // A capital at the end of a local part in small letters.
    if (local.size() >= 3) {
        const char last = local.back();
        const char before = local[local.size() - 2];
        if (last >= 'A' && last <= 'Z' && before >= 'a' && before <= 'z') local.pop_back();
    }
    std::vector<std::string> tries{local};
    if (where >= 2 && line[where - 1] == ' ') {
        const auto start = line.rfind(' ', where - 2);
        std::string word = line.substr(start == std::string::npos ? 0 : start + 1,
                                       where - 1 - (start == std::string::npos ? 0 : start + 1));
        const bool lower = !word.empty() && std::all_of(word.begin(), word.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || ch == '_' || ch == '.';
        });
        if (lower) {
            if (word.back() == '_' || word.back() == '.')
                tries.push_back(word + local);
            else
                tries.push_back(word + "_" + local);
        }
    }
    for (const std::string& candidate : tries)
        if (parts_of_name(candidate, name_words)) return candidate + domain;
    return std::nullopt;
}

}  // namespace

Contact extract_contact(const Lines& lines) {
    const double top = top_end(lines);
    Contact c;
    c.name = choose_name(lines);
    c.phone = choose_phone(lines);
    c.notice = find_notice(lines);
    c.location = choose_location(lines);

    // The first address in the contact area wins over one in the text.
    for (int pass = 0; pass < 2 && c.email.is_null(); ++pass) {
        for (const TextLine& t : lines.all) {
            const bool area = contact_area(t, top) || t.kind == BlockKind::sidebar;
            if (pass == 0 && !area) continue;
            if (const auto found = emails_in(t.text); !found.empty()) {
                c.email = found.front();
                if (c.name.is_string())
                    if (auto whole = with_names_parts(found.front(), t.text, c.name))
                        c.email = *whole;
                break;
            }
        }
    }
    // An address that OCR misread ("anne©example.org", "anne@example,org"),
    // taken only when the repair gives a well-formed one.
    for (int pass = 0; pass < 2 && c.email.is_null(); ++pass) {
        for (const TextLine& t : lines.all) {
            if (pass == 0 && !(contact_area(t, top) || t.kind == BlockKind::sidebar)) continue;
            if (const auto repaired = repaired_email(t.text)) {
                c.email = *repaired;
                // The same repair for the name's parts, on the line with the
                // blank before the mark taken out.
                std::string mended = t.text;
                for (auto at = mended.find(" @"); at != std::string::npos; at = mended.find(" @"))
                    mended.erase(at, 1);
                if (c.name.is_string())
                    if (auto whole = with_names_parts(*repaired, mended, c.name)) c.email = *whole;
                break;
            }
        }
    }
    // An address shown only as a word or an icon: the link's mailto: target.
    for (int pass = 0; pass < 2 && c.email.is_null(); ++pass) {
        for (const TextLine& t : lines.all) {
            if (!t.line || t.line->links.empty()) continue;
            if (pass == 0 && !(contact_area(t, top) || t.kind == BlockKind::sidebar)) continue;
            for (const std::string& link : t.line->links) {
                if (link.size() < 8 || fold(link.substr(0, 7)) != "mailto:") continue;
                const std::string address = link.substr(7, link.find('?') - 7);
                if (const auto found = emails_in(address); !found.empty()) c.email = found.front();
                if (!c.email.is_null()) break;
            }
            if (!c.email.is_null()) break;
        }
    }

    std::string linkedin, github, portfolio;
    int github_depth = 99;
    for (std::size_t index = 0; index < lines.all.size(); ++index) {
        const TextLine& t = lines.all[index];
        const bool elsewhere = t.section == Section::projects ||
                               t.section == Section::certifications ||
                               t.section == Section::experience || t.section == Section::education;
        std::string text = t.text;
        // A link cut at a narrow column's edge: "linkedin.com/in/zoltan" /
        // "-barre-55".
        if (index + 1 < lines.all.size()) {
            const TextLine& n = lines.all[index + 1];
            const auto last_blank = text.rfind(' ');
            const std::string last =
                text.substr(last_blank == std::string::npos ? 0 : last_blank + 1);
            const char first = n.text.empty() ? ' ' : n.text.front();
            if (n.block == t.block && last.find('/') != std::string::npos &&
                n.text.find(' ') == std::string::npos && n.text.find('@') == std::string::npos &&
                urls_in(n.text).empty() &&
                (first == '-' || first == '_' || first == '/' || (first >= 'a' && first <= 'z') ||
                 (first >= '0' && first <= '9')))
                text += n.text;
        }
        // The links over the line: a profile printed as a handle after an
        // icon has its address only there.
        if (t.line)
            for (const std::string& link : t.line->links)
                if (fold(link.substr(0, 4)) == "http") text += " " + link;
        for (const Url& u : urls_in(text)) {
            if (u.lower.find("linkedin.com/") != std::string::npos) {
                if (linkedin.empty()) linkedin = with_scheme(u.text);
            } else if (u.lower.find("github.com/") != std::string::npos ||
                       u.lower.find("github.io") != std::string::npos) {
                const int depth = path_depth(u.lower);
                if (elsewhere && depth != 1) continue;
                if (depth < github_depth) {
                    github = with_scheme(u.text);
                    github_depth = depth;
                }
            } else if (!elsewhere && portfolio.empty()) {
                if (SkillTaxonomy::instance().lookup(u.text)) continue;
                portfolio = with_scheme(u.text);
            }
        }
    }
    if (!linkedin.empty()) c.linkedin = linkedin;
    if (!github.empty()) c.github = github;
    if (!portfolio.empty()) c.portfolio = portfolio;
    return c;
}

json extract_summary(const Lines& lines) {
    std::string text;
    for (const TextLine& t : lines.all) {
        if (t.section != Section::summary || t.heading) continue;
        const std::string& f = t.folded;
        if (f.find("notice") != std::string::npos || f.rfind("availab", 0) == 0) continue;
        if (!emails_in(t.text).empty()) continue;
        if (!text.empty()) text += ' ';
        text += strip_bullet(t.text);
    }
    if (text.empty()) {
        // No heading: the first paragraph of running text above the first
        // section, when there is one.
        for (const TextLine& t : lines.all) {
            if (t.section != Section::top) continue;
            // Running text, not a line of contact details.
            const bool details = !emails_in(t.text).empty() || !urls_in(t.text).empty() ||
                                 std::count(t.text.begin(), t.text.end(), '|') >= 2 ||
                                 t.text.find(" • ") != std::string::npos;
            if (words(t.folded).size() >= 12 && !details) {
                text = t.text;
                break;
            }
        }
    }
    if (text.empty()) return nullptr;
    return text;
}

}  // namespace parser::fields

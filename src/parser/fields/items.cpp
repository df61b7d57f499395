// Projects and certifications. A project starts at a short line that names
// it (with its link and tools, maybe); its description and its "Tech:" line
// follow. A certification is mostly one line: name, issuer, dates (an
// "expires" date apart) and a credential link; lines that only carry a link,
// a date or a label belong to the one above.
#include <algorithm>

#include "internal.h"

namespace parser::fields {

namespace {

using nlohmann::json;

bool is_url_token(std::string_view token) {
    std::string lower(token);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 ||
        lower.rfind("www.", 0) == 0)
        return true;
    const auto slash = lower.find('/');
    const std::string host = lower.substr(0, slash);
    const auto dot = host.rfind('.');
    // A dot at position 0 leaves no host name before it, which keeps ".NET/C#" from being read as
    // a link.
    if (dot == std::string::npos || dot == 0 || slash == std::string::npos) return false;
    for (const std::string_view tld : {"com", "org", "net", "io", "dev", "me", "co", "app", "ai"})
        if (host.compare(dot + 1, std::string::npos, tld) == 0) return true;
    return false;
}

// The link in a text, and the text without it.
std::optional<std::string> take_url(std::string& text) {
    // Walks the blank-separated tokens and stops at the first link. The text changes only when a
    // link is found; any further links stay in it, and a caller that wants them must call again.
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t e = i;
        while (e < text.size() && text[e] != ' ') ++e;
        std::string token = text.substr(i, e - i);
        std::string bare = token;
        while (!bare.empty() && (bare.back() == ')' || bare.back() == ',' || bare.back() == '.' ||
                                 bare.back() == ';'))
            bare.pop_back();
        while (!bare.empty() && (bare.front() == '(' || bare.front() == '<'))
            bare.erase(bare.begin());
        if (const auto colon = bare.find(':');
            colon != std::string::npos && bare.compare(colon, 3, "://") != 0)
            bare.erase(0, colon + 1);
        if (!bare.empty() && is_url_token(bare)) {
            text = cut(text, i, e - i);
            std::string lower = bare;
            for (auto& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (lower.rfind("http", 0) != 0) bare = "https://" + bare;
            return bare;
        }
        i = e;
    }
    return std::nullopt;
}

// "Tech: React, Node.js", "Technologies used - Python": the tools.
std::optional<std::string> tech_line(std::string_view text) {
    const std::string f = fold(text);
    for (const std::string_view label :
         {"tech stack", "technologies used", "technologies", "technology", "tech", "stack",
          "tools used", "tools", "built with", "skills used", "skills", "environment",
          "languages"}) {
        // A label counts only when a colon or hyphen follows it, blanks aside; otherwise the loop
        // tries the next one. "Tech stack: React" is therefore not lost on "tech", and "Tools for
        // planners" is no tools line.
        if (f.rfind(label, 0) != 0) continue;
        std::size_t k = label.size();
        while (k < f.size() && (f[k] == ' ')) ++k;
        if (k < f.size() && (f[k] == ':' || f[k] == '-')) {
            // Labels are ASCII, so the folded and printed offsets agree here.
            const std::string printed(text);
            const auto colon = printed.find_first_of(":-", label.size());
            // The mark was seen in the folded text; if the printed text has no ASCII colon or
            // hyphen, there is no place to cut and the line gives no tools.
            if (colon == std::string::npos) return std::nullopt;
            // A label with nothing after it gives an empty string, not nullopt, so callers still
            // treat the line as a tools line.
            return trim(std::string_view(printed).substr(colon + 1));
        }
    }
    return std::nullopt;
}

// Brings every list to one form, items parted by ", ", whichever of the three separators was
// printed: "React; Node.js | Python" becomes "React, Node.js, Python". Blank items are dropped.
std::string tech_list(std::string_view items) {
    std::vector<std::string> parts;
    std::string cur;
    for (const char c : items) {
        if (c == ',' || c == ';' || c == '|') {
            if (!trim(cur).empty()) parts.push_back(trim(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // No separator closes the last item, so it is added here; it alone also passes through
    // trim_punctuation, as the marks that end a line stand there.
    if (!trim(cur).empty()) parts.push_back(trim_punctuation(trim(cur)));
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

// Tells whether a line could be a project's name by its shape alone. The link is taken from a copy
// and does not count towards the nine words, but a printed date does. A bullet, an opening action
// verb or a closing full stop marks description instead. extract_projects adds the test of what
// came before.
bool names_an_item(const SectionLine& s) {
    if (s.bullet) return false;
    std::string text = s.text;
    take_url(text);
    if (tech_line(text)) return false;
    const std::string f = fold(text);
    const auto n = words(f).size();
    if (n == 0 || n > 9) return false;
    if (starts_with_action_verb(f)) return false;
    if (!text.empty() && text.back() == '.') return false;
    return true;
}

}  // namespace

// One pass groups the section's lines into projects, a second turns each into a record entry. The
// description pointers refer to elements of sl, so sl must stay unchanged until the second pass is
// done.
json extract_projects(const Lines& lines) {
    const std::vector<SectionLine> sl = section_lines(lines, Section::projects);
    json out = json::array();
    struct Project {
        std::string name;
        std::vector<const SectionLine*> description;
        std::optional<std::string> tech, url;
    };
    std::vector<Project> projects;
    for (const SectionLine& s : sl) {
        std::string text = s.text;
        const auto url = take_url(text);
        const auto tech = tech_line(text);
        // A short line right after a name is more likely its subtitle, so a new project needs the
        // one above to have a description or tools already, or the line to be bold. With "Atlas",
        // "Route planner", "Borealis" in plain type, the second line describes Atlas and the third
        // starts a project.
        const bool starts =
            names_an_item(s) && (projects.empty() || !projects.back().description.empty() ||
                                 projects.back().tech || s.t->line->bold);
        if (starts) {
            Project p;
            if (s.range) text = cut(text, s.range->begin, s.range->length);
            // "Atlas (2022)", "Atlas | Mar 2021": the date is no part of the name.
            for (;;) {
                // Dates are cut from the last one back and searched again each time, since a cut
                // shifts the offsets. A cut that would leave no letters is not made, so the name
                // is not emptied here.
                const auto dates = find_dates(text, true);
                if (dates.empty()) break;
                const std::string without =
                    cut(text, dates.back().begin, dates.back().end - dates.back().begin);
                if (count_letters(without) == 0) break;
                text = without;
            }
            // Cutting the date out of "Atlas (2022)" can leave "Atlas ()"; the empty pair goes
            // too.
            for (std::size_t open; (open = text.find("()")) != std::string::npos;)
                text = trim(text.erase(open, 2));
            // Commas do not split here, because the tools after a name are themselves a comma
            // list. The first part is the name; a later part that holds no tools is dropped.
            auto parts = split_fragments(text, false);
            if (!parts.empty()) {
                p.name = trim_punctuation(parts.front());
                // "Atlas — React, Node.js": the tools after the name.
                for (std::size_t i = 1; i < parts.size(); ++i) {
                    if (auto t = tech_line(parts[i])) {
                        // A labelled part replaces tools guessed from an earlier part, whereas an
                        // unlabelled one below only fills the gap.
                        p.tech = tech_list(*t);
                    } else if (!SkillTaxonomy::instance().find_in_text(parts[i]).empty() ||
                               SkillTaxonomy::instance().lookup(parts[i])) {
                        if (!p.tech) p.tech = tech_list(parts[i]);
                    }
                }
            }
            // "Atlas (React, Node.js)"
            if (const auto open = p.name.find(" (");
                open != std::string::npos && p.name.back() == ')') {
                // The 3 stands for the blank and the two brackets: in "Atlas (React, Node.js)"
                // open is 5 and the length 22, giving 14 characters, "React, Node.js".
                const std::string inside = p.name.substr(open + 2, p.name.size() - open - 3);
                // Brackets without a known skill, as in "Atlas (team project)", stay part of the
                // name, and so do those of a project whose tools are already known.
                if (!skills_in_list_line(inside).empty() && !p.tech) {
                    p.tech = tech_list(inside);
                    p.name = trim(p.name.substr(0, open));
                }
            }
            p.url = url;
            // A line left without a name, as when a date range was all it held, starts no project;
            // the continue also keeps it out of the project above.
            if (!p.name.empty()) projects.push_back(std::move(p));
            continue;
        }
        // Lines before the first project name have nothing to belong to and are dropped.
        if (projects.empty()) continue;
        Project& p = projects.back();
        // The first link wins, whether it stands on the name line or in the description.
        if (url && !p.url) p.url = url;
        if (tech) {
            // Tools found earlier are kept, yet the line is still consumed so that it does not end
            // up in the description.
            if (!p.tech) p.tech = tech_list(*tech);
            continue;
        }
        // Keeps the original line, link included, because join_description needs the whole
        // SectionLine; the link is taken out of a copy further down. Having a description also
        // lets the next name start a project.
        if (!trim(text).empty()) p.description.push_back(&s);
    }
    for (const Project& p : projects) {
        json e = json::object();
        e["project_name"] = p.name;
        std::vector<const SectionLine*> desc = p.description;
        // Links taken out of the description lines.
        std::vector<SectionLine> cleaned;
        cleaned.reserve(desc.size());
        for (const SectionLine* d : desc) {
            SectionLine c = *d;
            take_url(c.text);
            if (!trim(c.text).empty()) cleaned.push_back(std::move(c));
        }
        std::vector<const SectionLine*> ptrs;
        // Pointers are collected only once cleaned is complete, so no later growth of the vector
        // can leave them dangling.
        for (const auto& c : cleaned) ptrs.push_back(&c);
        const std::string d = join_description(ptrs);
        e["description"] = d.empty() ? json(nullptr) : json(d);
        e["tech_stack"] = p.tech && !p.tech->empty() ? json(*p.tech) : json(nullptr);
        e["project_url"] = p.url ? json(*p.url) : json(nullptr);
        out.push_back(std::move(e));
    }
    return out;
}

// First gathers each certificate's lines into one text joined by " | ", then takes that text
// apart: dates out first, then the fragments, of which the first becomes the name and the second
// the issuer.
json extract_certifications(const Lines& lines) {
    const std::vector<SectionLine> sl = section_lines(lines, Section::certifications);
    struct Cert {
        std::string text;  // the lines of the item, joined
        std::optional<std::string> url;
    };
    std::vector<Cert> certs;
    for (const SectionLine& s : sl) {
        std::string text = s.text;
        const auto url = take_url(text);
        const std::string f = fold(text);
        const bool label = f.rfind("issued", 0) == 0 || f.rfind("credential", 0) == 0 ||
                           f.rfind("expires", 0) == 0 || f.rfind("expiry", 0) == 0 ||
                           f.rfind("valid", 0) == 0 || f.rfind("id:", 0) == 0 ||
                           f.rfind("license", 0) == 0 || f.rfind("licence", 0) == 0;
        // A line of dates and the words that introduce them only.
        bool only_dates = false;
        if (const auto dates = find_dates(text, true); !dates.empty()) {
            std::string rest = text;
            // Cut from the last date to the first, so the offsets of those still to be cut stay
            // valid.
            for (auto d = dates.rbegin(); d != dates.rend(); ++d)
                rest = cut(rest, d->begin, d->end - d->begin);
            only_dates = true;
            for (const auto& w : words(fold(rest))) {
                bool introduces = false;
                for (const std::string_view known :
                     {"issued", "issue", "expires", "expiry", "expired", "valid", "until",
                      "through", "from", "to", "date", "on", "exp", "since", "obtained", "earned"})
                    if (w == known) introduces = true;
                if (!introduces) only_dates = false;
            }
        }
        // "AWS Certified Developer" / "Amazon Web Services — Jan 2024": a
        // name alone, then its issuer with the date.
        bool issuer_line = false;
        // The line above must be a bare name, without dates or separators. Joining adds " | " to
        // it, so a certificate takes at most one issuer line this way. In the example, cutting the
        // date leaves "Amazon Web Services", three words of the five allowed.
        if (!certs.empty() && !s.bullet) {
            const std::string& prev = certs.back().text;
            const bool prev_bare =
                find_dates(prev, true).empty() && prev.find(" — ") == std::string::npos &&
                prev.find(" | ") == std::string::npos && prev.find(", ") == std::string::npos &&
                prev.find(" – ") == std::string::npos;
            const auto dates = find_dates(text, true);
            if (prev_bare && !dates.empty()) {
                const std::string rest =
                    cut(text, dates.front().begin, dates.front().end - dates.front().begin);
                issuer_line = words(fold(rest)).size() <= 5;
            }
        }
        const bool continues =
            !certs.empty() && (trim(text).empty() || label || only_dates || issuer_line);
        if (continues) {
            if (url && !certs.back().url) certs.back().url = url;
            // The mark is one of the strong separators looked for below, so a joined line becomes
            // a fragment of its own and can serve as issuer.
            if (!trim(text).empty()) certs.back().text += " | " + text;
            continue;
        }
        if (trim(text).empty()) {
            if (!certs.empty() && url && !certs.back().url) certs.back().url = url;
            continue;
        }
        certs.push_back({text, url});
    }
    json out = json::array();
    for (const Cert& c : certs) {
        std::string text = c.text;
        std::optional<YearMonth> issue, expiry;
        // A closed range gives both dates at once: "2021 – 2024" is issued 2021 and expires 2024.
        // An open one sets no expiry here and is left to the search for single dates.
        if (const auto r = find_date_range(text); r && !r->current && r->end) {
            issue = r->start;
            expiry = r->end;
            text = cut(text, r->begin, r->length);
        }
        for (;;) {
            const auto dates = find_dates(text, true);
            if (dates.empty()) break;
            const FoundDate& d = dates.front();
            const std::string before = fold(text.substr(0, d.begin));
            // Only the 20 bytes before a date decide its role, so a distant "expires" does not
            // count. The cut may fall inside a multibyte character, which is harmless as the words
            // searched for are ASCII.
            const std::size_t tail = before.size() > 20 ? before.size() - 20 : 0;
            const std::string near = before.substr(tail);
            const bool expires = near.find("expir") != std::string::npos ||
                                 near.find("valid until") != std::string::npos ||
                                 near.find("valid through") != std::string::npos ||
                                 near.find("exp.") != std::string::npos ||
                                 near.find("renew") != std::string::npos;
            // In "Expires Jan 2025, issued Jan 2022" the word "expires" is still near the second
            // date, but the expiry is already set, so that date becomes the issue date. Dates
            // without such a word fill issue first, then expiry; further ones are only cut out.
            if (expires && !expiry)
                expiry = d.date;
            else if (!issue)
                issue = d.date;
            else if (!expiry)
                expiry = d.date;
            text = cut(text, d.begin, d.end - d.begin);
        }
        // The words that introduced the dates go with them. A name may hold
        // an en dash ("Architect – Associate") when a stronger mark parts it
        // from the issuer.
        std::string cleaned;
        // Splits by each strong mark in turn, every pass working on the pieces of the one before.
        // "Architect – Associate | City College" gives two fragments, with the en dash left inside
        // the name.
        std::vector<std::string> fragments{text};
        bool strong_found = false;
        for (const std::string_view strong : {" | ", " — ", " · "}) {
            std::vector<std::string> next;
            for (const std::string& f : fragments) {
                std::size_t start = 0;
                for (std::size_t p; (p = f.find(strong, start)) != std::string::npos;
                     start = p + strong.size()) {
                    next.push_back(trim(std::string_view(f).substr(start, p - start)));
                    strong_found = true;
                }
                next.push_back(trim(std::string_view(f).substr(start)));
            }
            fragments = std::move(next);
        }
        if (!strong_found) fragments.clear();
        if (fragments.empty()) {
            // Without a strong mark the weaker dashes have to part name and issuer.
            fragments = split_fragments(text, false);
            // "AWS Certified Developer – Associate": a level of the name, not
            // its issuer.
            for (std::size_t i = 1; i < fragments.size();) {
                const std::string f = fold(trim_punctuation(fragments[i]));
                bool level = false;
                for (const std::string_view w :
                     {"associate", "professional", "practitioner", "specialty", "foundational",
                      "fundamentals", "expert", "advanced", "level i", "level ii", "level iii",
                      "level 1", "level 2", "level 3", "beginner", "intermediate"})
                    if (f == w) level = true;
                if (level) {
                    // The level rejoins the fragment before it, with an en dash whichever mark was
                    // printed. The index stays put, as the erase moves the next fragment into this
                    // place.
                    fragments[i - 1] += " – " + fragments[i];
                    fragments.erase(fragments.begin() + static_cast<long>(i));
                } else {
                    ++i;
                }
            }
        }
        for (std::string part : fragments) {
            for (const std::string_view w :
                 {"(expires", "(expiry", "(valid until", "expires", "expiry date", "expiry",
                  "issued", "valid until", "issue date", "()"}) {
                // Lowering ASCII letters keeps every byte offset, so a position found here fits
                // the printed part; fold() could change lengths. The longer labels come before the
                // shorter ones they contain, or "(expires" would leave its bracket and "expiry
                // date" its second word.
                std::string lower = part;
                for (auto& ch : lower)
                    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
                const auto p = lower.find(w);
                if (p != std::string::npos)
                    part = trim(part.substr(0, p) + part.substr(p + w.size()));
            }
            part = trim_punctuation(part);
            if (part.empty() || count_letters(part) == 0) continue;
            const std::string pf = fold(part);
            if (pf.rfind("credential id", 0) == 0 || pf.rfind("id ", 0) == 0) continue;
            if (!cleaned.empty()) cleaned += '\n';
            cleaned += part;
        }
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Runs one step past the end so that the last part is closed as well.
        for (std::size_t i = 0; i <= cleaned.size(); ++i) {
            if (i == cleaned.size() || cleaned[i] == '\n') {
                if (i > start) parts.push_back(cleaned.substr(start, i - start));
                start = i + 1;
            }
        }
        // "Name, Issuer": a comma parts them when no other mark did.
        if (parts.size() == 1) {
            // The last comma is used, so "First Aid, Adult, City College" gives the name "First
            // Aid, Adult" and the issuer "City College".
            const auto comma = parts[0].rfind(", ");
            if (comma != std::string::npos) {
                const std::string right = trim(parts[0].substr(comma + 2));
                parts = {trim(parts[0].substr(0, comma)), right};
            }
        }
        if (parts.size() >= 2) {
            // "Issuer, ..." joined by a comma inside the second part.
            const auto comma = parts[1].find(", ");
            if (comma != std::string::npos) parts[1] = trim(parts[1].substr(0, comma));
        }
        // An item of which nothing with letters remains, such as a lone credential number, gives
        // no entry.
        if (parts.empty()) continue;
        json e = json::object();
        e["certificate_name"] = parts[0];
        std::string issuer = parts.size() >= 2 ? parts[1] : "";
        // "Issued by City College" has already lost "issued" in the label loop and arrives as "by
        // City College", which the second prefix handles. The prefixes are ASCII, so their length
        // fits the printed issuer too.
        for (const std::string_view by : {"issued by ", "by ", "from "}) {
            if (fold(issuer).rfind(by, 0) == 0) issuer = trim(issuer.substr(by.size()));
        }
        e["issuing_organization"] = issuer.empty() ? json(nullptr) : json(issuer);
        e["issue_date"] = issue ? date_value(*issue) : json(nullptr);
        e["expiry_date"] = expiry ? date_value(*expiry) : json(nullptr);
        e["credential_url"] = c.url ? json(*c.url) : json(nullptr);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace parser::fields

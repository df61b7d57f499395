// Sections by their headings. A heading is a short line on its own that
// names a section (a lexicon of the words people use, in a few languages),
// weighted by how it is set: bold, capitals, a larger size, a heading style.
// A line that is set exactly like the known headings but names nothing we
// know (Languages, Interests, a word we never heard) still ends the section
// before it.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "internal.h"

namespace parser::fields {

namespace {

struct HeadingWord {
    std::string_view phrase;  // folded
    Section section;
};

constexpr HeadingWord heading_lexicon[] = {
    // experience
    {"experience", Section::experience},
    {"work experience", Section::experience},
    {"professional experience", Section::experience},
    {"relevant experience", Section::experience},
    {"industry experience", Section::experience},
    {"employment", Section::experience},
    {"employment history", Section::experience},
    {"employment record", Section::experience},
    {"work history", Section::experience},
    {"career history", Section::experience},
    {"professional history", Section::experience},
    {"career", Section::experience},
    {"career experience", Section::experience},
    {"professional background", Section::experience},
    {"work", Section::experience},
    {"positions", Section::experience},
    {"positions held", Section::experience},
    {"experience and internships", Section::experience},
    {"internships", Section::experience},
    {"internship", Section::experience},
    {"berufserfahrung", Section::experience},
    {"berufliche erfahrung", Section::experience},
    {"experience professionnelle", Section::experience},
    {"experiences professionnelles", Section::experience},
    {"experiencia", Section::experience},
    {"experiencia laboral", Section::experience},
    {"experiencia profesional", Section::experience},
    {"werkervaring", Section::experience},
    {"esperienza", Section::experience},
    {"esperienza lavorativa", Section::experience},
    {"esperienze professionali", Section::experience},
    {"esperienza professionale", Section::experience},
    {"experiencia profissional", Section::experience},
    {"experiencias", Section::experience},
    {"istruzione", Section::education},
    {"formazione", Section::education},
    {"formacao", Section::education},
    {"formacao academica", Section::education},
    {"formacion academica", Section::education},
    {"competenze", Section::skills},
    {"competences techniques", Section::skills},
    {"conhecimentos", Section::skills},
    {"progetti", Section::projects},
    {"projetos", Section::projects},
    {"certificazioni", Section::certifications},
    {"certificacoes", Section::certifications},
    {"profilo", Section::summary},
    {"resumo", Section::summary},
    {"resumen", Section::summary},
    {"sobre mi", Section::summary},
    {"lingue", Section::other},
    {"talen", Section::other},
    // education
    {"education", Section::education},
    {"educational background", Section::education},
    {"education and training", Section::education},
    {"education and qualifications", Section::education},
    {"academic background", Section::education},
    {"academic qualifications", Section::education},
    {"academic history", Section::education},
    {"academics", Section::education},
    {"academic", Section::education},
    {"academic profile", Section::education},
    {"qualifications", Section::education},
    {"educational qualifications", Section::education},
    {"studies", Section::education},
    {"schooling", Section::education},
    {"ausbildung", Section::education},
    {"bildung", Section::education},
    {"studium", Section::education},
    {"formation", Section::education},
    {"formacion", Section::education},
    {"educacion", Section::education},
    {"opleiding", Section::education},
    // skills
    {"skills", Section::skills},
    {"skill", Section::skills},
    {"technical skills", Section::skills},
    {"key skills", Section::skills},
    {"core skills", Section::skills},
    {"core competencies", Section::skills},
    {"core competences", Section::skills},
    {"competencies", Section::skills},
    {"key competencies", Section::skills},
    {"competences", Section::skills},
    {"skill set", Section::skills},
    {"skillset", Section::skills},
    {"skills and tools", Section::skills},
    {"skills and technologies", Section::skills},
    {"skills and expertise", Section::skills},
    {"skills and abilities", Section::skills},
    {"tools and technologies", Section::skills},
    {"technologies", Section::skills},
    {"tech stack", Section::skills},
    {"technical proficiencies", Section::skills},
    {"technical expertise", Section::skills},
    {"proficiencies", Section::skills},
    {"areas of expertise", Section::skills},
    {"expertise", Section::skills},
    {"professional skills", Section::skills},
    {"software skills", Section::skills},
    {"tools", Section::skills},
    {"strengths", Section::skills},
    {"kenntnisse", Section::skills},
    {"fahigkeiten", Section::skills},
    {"kompetenzen", Section::skills},
    {"competencias", Section::skills},
    {"habilidades", Section::skills},
    {"vaardigheden", Section::skills},
    // projects
    {"projects", Section::projects},
    {"project", Section::projects},
    {"personal projects", Section::projects},
    {"selected projects", Section::projects},
    {"key projects", Section::projects},
    {"academic projects", Section::projects},
    {"side projects", Section::projects},
    {"notable projects", Section::projects},
    {"project experience", Section::projects},
    {"open source", Section::projects},
    {"portfolio", Section::projects},
    {"projekte", Section::projects},
    {"projets", Section::projects},
    {"proyectos", Section::projects},
    // certifications
    {"certifications", Section::certifications},
    {"certification", Section::certifications},
    {"certificates", Section::certifications},
    {"certificate", Section::certifications},
    {"licenses", Section::certifications},
    {"licences", Section::certifications},
    {"licenses and certifications", Section::certifications},
    {"licences and certifications", Section::certifications},
    {"certifications and licenses", Section::certifications},
    {"certifications and licences", Section::certifications},
    {"professional certifications", Section::certifications},
    {"credentials", Section::certifications},
    {"accreditations", Section::certifications},
    {"courses and certifications", Section::certifications},
    {"certifications and training", Section::certifications},
    {"zertifikate", Section::certifications},
    {"zertifizierungen", Section::certifications},
    {"certificaciones", Section::certifications},
    // summary
    {"summary", Section::summary},
    {"profile", Section::summary},
    {"about", Section::summary},
    {"about me", Section::summary},
    {"professional summary", Section::summary},
    {"career summary", Section::summary},
    {"executive summary", Section::summary},
    {"summary of qualifications", Section::summary},
    {"key qualifications", Section::summary},
    {"qualifications summary", Section::summary},
    {"skills summary", Section::skills},
    {"summary of skills", Section::skills},
    {"professional profile", Section::summary},
    {"personal profile", Section::summary},
    {"career profile", Section::summary},
    {"profile summary", Section::summary},
    {"objective", Section::summary},
    {"career objective", Section::summary},
    {"professional objective", Section::summary},
    {"overview", Section::summary},
    {"introduction", Section::summary},
    {"personal statement", Section::summary},
    {"profil", Section::summary},
    {"kurzprofil", Section::summary},
    {"perfil", Section::summary},
    // contact
    {"contact", Section::contact},
    {"contacts", Section::contact},
    {"contact details", Section::contact},
    {"contact information", Section::contact},
    {"contact info", Section::contact},
    {"personal details", Section::contact},
    {"personal information", Section::contact},
    {"personal data", Section::contact},
    {"details", Section::contact},
    {"info", Section::contact},
    {"kontakt", Section::contact},
    {"persoonlijke gegevens", Section::contact},
    {"angaben zur person", Section::contact},
    {"personliche angaben", Section::contact},
    {"personliche daten", Section::contact},
    {"informations personnelles", Section::contact},
    {"etat civil", Section::contact},
    {"informacion personal", Section::contact},
    {"datos personales", Section::contact},
    {"schul und berufsbildung", Section::education},
    {"education et formation", Section::education},
    {"educacion y formacion", Section::education},
    {"formacion academica y profesional", Section::education},
    // sections the record has no place for
    {"languages", Section::other},
    {"language skills", Section::other},
    {"language", Section::other},
    {"interests", Section::other},
    {"hobbies", Section::other},
    {"hobbies and interests", Section::other},
    {"awards", Section::other},
    {"honors", Section::other},
    {"honours", Section::other},
    {"awards and honors", Section::other},
    {"honors and awards", Section::other},
    {"achievements", Section::other},
    {"key achievements", Section::other},
    {"accomplishments", Section::other},
    {"publications", Section::other},
    {"references", Section::other},
    {"referees", Section::other},
    {"volunteer", Section::other},
    {"volunteering", Section::other},
    {"volunteer experience", Section::other},
    {"activities", Section::other},
    {"extracurricular activities", Section::other},
    {"memberships", Section::other},
    {"affiliations", Section::other},
    {"professional memberships", Section::other},
    {"additional information", Section::other},
    {"additional", Section::other},
    {"patents", Section::other},
    {"conferences", Section::other},
    {"leadership", Section::other},
    {"courses", Section::other},
    {"coursework", Section::other},
    {"relevant coursework", Section::other},
    {"training", Section::other},
    {"sprachen", Section::other},
    {"langues", Section::other},
    {"idiomas", Section::other},
};

// The folded heading text compared with the lexicon: marks and numbering
// around it dropped ("1. Experience", "— SKILLS —", "Skills:"), "&" read as
// "and", blanks folded.
std::string heading_key(std::string_view folded) {
    std::string s;
    for (const char c : folded) {
        if (c == '&' || c == '+' || c == '/' || c == ',')
            s += " and ";
        else
            s.push_back(c);
    }
    std::string out = letters_and_blanks(s);
    // "Skills & / Tools" gives "and and".
    for (std::size_t p; (p = out.find("and and")) != std::string::npos;) out.erase(p, 4);
    // A lone letter left by OCR or a glyph ("SKILLS ©").
    return out;
}

const std::unordered_map<std::string, Section>& lexicon() {
    static const std::unordered_map<std::string, Section> map = [] {
        std::unordered_map<std::string, Section> m;
        for (const auto& h : heading_lexicon) m.emplace(std::string(h.phrase), h.section);
        return m;
    }();
    return map;
}

std::optional<Section> lexicon_section(const std::string& key) {
    const auto it = lexicon().find(key);
    if (it == lexicon().end()) return std::nullopt;
    return it->second;
}

// A heading that carries a known phrase with a word or two more: "Work
// Experience and Internships", "Technical Skills Summary", "My Projects".
std::optional<Section> partial_section(std::string_view key) {
    const auto ws = words(key);
    if (ws.empty() || ws.size() > 5) return std::nullopt;
    std::optional<Section> best;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        std::string phrase;
        for (std::size_t j = i; j < ws.size(); ++j) {
            if (j > i) phrase += ' ';
            phrase += ws[j];
            if (phrase.size() < 4 || phrase.size() <= best_len) continue;
            if (const auto s = lexicon_section(phrase)) {
                best = s;
                best_len = phrase.size();
            }
        }
    }
    return best;
}

struct Look {
    long size_tenths;
    bool bold;
    bool caps;
    bool style;
    bool operator<(const Look& o) const {
        return std::tie(size_tenths, bold, caps, style) <
               std::tie(o.size_tenths, o.bold, o.caps, o.style);
    }
};

Look look_of(const Line& l) {
    return {std::lround(l.font_size * 2), l.bold, l.all_caps, l.heading_style};
}

// "Lead Engineer, Quillmark Technologies", "Analyst — Orion Bank", "Designer
// at Tindell": a job's heading line, whatever heading word its employer's
// name holds.
bool entry_shaped(std::string_view text) {
    std::vector<std::string> parts = split_fragments(text, true);
    if (parts.size() < 2) {
        const std::string f = fold(text);
        const auto at = f.find(" at ");
        if (at == std::string::npos) return false;
        parts = {std::string(text.substr(0, at)), std::string(text.substr(at + 4))};
    }
    for (const auto& p : parts)
        if (job_title_score(p) > 0) return true;
    return false;
}

bool stream_of_body(BlockKind k) {
    return k == BlockKind::body || k == BlockKind::table_cell;
}

}  // namespace

std::optional<Section> heading_section(std::string_view folded) {
    const std::string key = heading_key(folded);
    if (key.empty()) return std::nullopt;
    if (auto s = lexicon_section(key)) return s;
    // "Skills:" with its items on the same line is content, not a heading
    // alone; the caller sees that from the colon.
    return std::nullopt;
}

Lines read_lines(const Document& document) {
    Lines out;
    out.source = document.source;
    int order = 0;
    for (std::size_t b = 0; b < document.blocks.size(); ++b) {
        const Block& block = document.blocks[b];
        for (const Line& line : block.lines) {
            if (line.text.empty()) continue;
            TextLine t;
            t.text = line.text;
            t.folded = fold(line.text);
            t.line = &line;
            t.block = static_cast<int>(b);
            t.kind = block.kind;
            t.order = order++;
            out.largest_size = std::max(out.largest_size, line.font_size);
            out.all.push_back(std::move(t));
        }
    }
    out.body_size = document.body_font_size;
    join_hyphenated(out.all);
    apply_side_columns(out.all);
    apply_label_columns(out.all);

    // Pass 1: headings the lexicon knows, scored by their looks.
    std::map<Look, int> heading_looks;
    std::vector<std::optional<Section>> found(out.all.size());
    std::vector<bool> inline_heading(out.all.size(), false);
    std::optional<Section> last_found;
    for (std::size_t i = 0; i < out.all.size(); ++i) {
        if (i > 0 && found[i - 1]) last_found = found[i - 1];
        TextLine& t = out.all[i];
        const Line& l = *t.line;
        std::string_view text = t.folded;
        // Numbered headings: "1. Profile", "2) Experience", "IV. Skills".
        {
            std::size_t k = 0;
            while (k < text.size() && ((text[k] >= '0' && text[k] <= '9') || text[k] == 'i' ||
                                       text[k] == 'v' || text[k] == 'x'))
                ++k;
            if (k > 0 && k <= 4 && k + 1 < text.size() && (text[k] == '.' || text[k] == ')') &&
                text[k + 1] == ' ')
                text.remove_prefix(k + 2);
        }
        const bool colon = !text.empty() && text.back() == ':';
        // "TECHNICAL SKILLS: Python, Java": set like a heading, it opens its
        // section and its text after the colon is the section's first line.
        if (const auto c = text.find(':'); c != std::string_view::npos && c + 1 < text.size() &&
                                           !trim(text.substr(c + 1)).empty()) {
            const auto label = lexicon_section(heading_key(text.substr(0, c)));
            const std::size_t printed_colon = t.text.find(':');
            if (label && printed_colon != std::string::npos &&
                (l.bold || l.all_caps || l.heading_style)) {
                found[i] = label;
                inline_heading[i] = true;
                t.text = trim(std::string_view(t.text).substr(printed_colon + 1));
                t.folded = fold(t.text);
            }
            continue;
        }
        const std::size_t n_words = words(text).size();
        if (n_words == 0 || n_words > 6 || has_digit(text) || text.find('@') != std::string::npos ||
            text.find("://") != std::string::npos || text.find("www.") != std::string::npos)
            continue;
        const std::string key = heading_key(text);
        double score = 0;
        std::optional<Section> section = lexicon_section(key);
        if (section) {
            score += 3;
        } else if ((section = partial_section(key))) {
            // A heading word inside a longer line: under Experience, a line
            // that names a job or an employer, with the job's dates close
            // below, is one of its entries ("Project Manager", but not
            // "Engineering Projects").
            bool dates_follow = false;
            for (std::size_t k = i + 1; k < out.all.size() && k <= i + 3; ++k)
                if (find_date_range(out.all[k].text)) dates_follow = true;
            // Under Education the same for a course with its subject
            // ("Postgraduate Certificate in Data Analytics").
            const bool course = has_word(t.folded, "in") || has_word(t.folded, "of");
            if (entry_shaped(t.text) ||
                (last_found == Section::experience && dates_follow &&
                 (job_title_score(t.text) > 0 || company_score(t.text) > 0)) ||
                (last_found == Section::education && dates_follow && course))
                continue;
            score += 1.5;
        } else {
            continue;
        }
        if (l.bold) score += 1;
        if (l.all_caps) score += 1;
        if (l.heading_style) score += 1.5;
        if (out.body_size > 0 && l.font_size > out.body_size * 1.12) score += 1;
        if (colon) score += 0.5;
        // A single common word in a sentence-like line of a list ("Tools")
        // needs some look of a heading when the line is long.
        if (n_words >= 4 && !l.bold && !l.all_caps && !l.heading_style) score -= 1.5;
        if (score >= 3) {
            found[i] = section;
            ++heading_looks[look_of(l)];
        }
    }

    // Pass 2: lines set exactly like the known headings end a section even
    // when their word is not in the lexicon.
    Look common{};
    int common_count = 0;
    for (const auto& [look, n] : heading_looks) {
        if (n > common_count) {
            common = look;
            common_count = n;
        }
    }
    if (common_count >= 2 &&
        (common.bold || common.caps || common.style ||
         (out.body_size > 0 && common.size_tenths > std::lround(out.body_size * 2)))) {
        std::size_t first_heading = out.all.size();
        for (std::size_t i = 0; i < out.all.size() && first_heading == out.all.size(); ++i)
            if (found[i]) first_heading = i;
        // Only a look that the headings have to themselves: bold lines of
        // body size are also employers and titles.
        const auto same_look = [&](const Line& l) {
            return !(look_of(l) < common) && !(common < look_of(l)) && common.caps == l.all_caps;
        };
        // The section each line is in by the known headings alone.
        std::vector<Section> under(out.all.size(), Section::top);
        for (std::size_t i = 1; i < out.all.size(); ++i)
            under[i] = found[i - 1] ? *found[i - 1] : under[i - 1];
        // A line that could be such a heading: short, no digits, naming no
        // job, employer or place, with no job's dates below it, not the
        // candidate's name above the first heading.
        const auto candidate = [&](std::size_t i) {
            if (found[i] || i <= first_heading) return false;
            const TextLine& t = out.all[i];
            if (t.named) return false;
            const auto n_words = words(t.folded).size();
            if (n_words == 0 || n_words > 4 || has_digit(t.folded)) return false;
            if (job_title_score(t.text) > 0 || company_score(t.text) > 0 ||
                looks_like_location(t.text))
                return false;
            // An employer's line comes with the dates of its job below it;
            // a skills list has no employers.
            for (std::size_t k = i + 1; k < out.all.size() && k <= i + 3 && !found[k]; ++k)
                if (find_date_range(out.all[k].text) && under[i] != Section::skills) return false;
            return t.text.find(',') == std::string::npos && !find_date_range(t.text);
        };
        // Bold employers and titles share the look: only when few of the
        // lines that could be headings have it is it the headings' own.
        int others = 0;
        for (std::size_t i = 0; i < out.all.size(); ++i)
            if (candidate(i) && same_look(*out.all[i].line)) ++others;
        const bool distinctive = others <= std::max(2, common_count / 2);
        for (std::size_t i = 0; i < out.all.size() && distinctive; ++i)
            if (candidate(i) && same_look(*out.all[i].line)) found[i] = Section::other;
    }

    // Pass 3: sections run on within a stream of blocks. The body and its
    // tables are one stream, the sidebar another; a text box, page header or
    // footer stands on its own.
    Section body = Section::top;
    Section side = Section::top;
    int last_block = -1;
    Section boxed = Section::top;
    // A table used for the page's layout puts a sidebar and the main column
    // side by side in one row: headings inside one cell do not reach the
    // next cell of the row, which starts from the section the row began in.
    int row = -1;
    Section row_start = Section::top;
    bool heading_in_row = false;
    for (std::size_t i = 0; i < out.all.size(); ++i) {
        TextLine& t = out.all[i];
        Section* current = nullptr;
        if (t.kind == BlockKind::table_cell && t.block != last_block) {
            const int r = t.line->table_row;
            if (r == row && heading_in_row) {
                body = row_start;
            } else if (r != row) {
                row = r;
                row_start = body;
                heading_in_row = false;
            }
        } else if (t.kind != BlockKind::table_cell && t.block != last_block &&
                   stream_of_body(t.kind)) {
            row = -1;
        }
        if (stream_of_body(t.kind)) {
            if (found[i] && t.kind == BlockKind::table_cell) heading_in_row = true;
            current = &body;
        } else if (t.kind == BlockKind::sidebar) {
            current = &side;
        } else {
            if (t.block != last_block) boxed = Section::contact;
            current = &boxed;
        }
        last_block = t.block;
        if (found[i]) {
            *current = *found[i];
            t.heading = !inline_heading[i];
        }
        t.section = *current;
    }
    return out;
}

}  // namespace parser::fields

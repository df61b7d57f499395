// Columns of labels, as the European CV formats set them: each row of a
// two-column table has its labels on the left ("Dates", "Occupation or
// position held", "Name and address of employer") and the values level with
// them on the right. The labels are the form's words, not the candidate's:
// they are taken out, so that the values read as an ordinary entry. A
// section's heading set in the label column stays, at its place among the
// values by where it stands on the page; a name given as "Surname, Given
// names" beside the name's label is turned round.
#include <algorithm>
#include <unordered_set>

#include "internal.h"

namespace parser::fields {

namespace {

// The labels, folded to letters and blanks, in English, German, French and
// Spanish.
constexpr std::string_view label_words[] = {
    // personal information
    "name surname", "surname name", "surname s first name s", "first name s surname s", "name",
    "surname", "address", "address es", "addresses", "telephone", "telephone s", "mobile", "fax",
    "email", "e mail", "e mail s", "personal email", "nationality", "nationality ies",
    "date of birth", "gender", "sex", "nachname n vorname n", "vorname n nachname n",
    "nachname vorname", "adresse", "adresse n", "telefon", "mobil", "staatsangehorigkeit",
    "staatsangehorigkeit en", "geburtsdatum", "geschlecht", "nom prenom", "nom s prenom s",
    "prenom s nom s", "adresse s", "telephone portable", "courrier electronique", "courriel",
    "nationalite", "date de naissance", "sexe", "nombre s apellido s", "apellido s nombre s",
    "nombre apellidos", "direccion", "direccion es", "telefono", "telefono s", "movil",
    "correo electronico", "nacionalidad", "fecha de nacimiento", "sexo",
    // work experience
    "dates", "date", "occupation or position held", "name and address of employer",
    "type of business or sector", "main activities and responsibilities", "zeitraum",
    "beruf oder funktion", "name und adresse des arbeitgebers", "tatigkeitsbereich oder branche",
    "wichtigste tatigkeiten und zustandigkeiten", "fonction ou poste occupe",
    "nom et adresse de l employeur", "type ou secteur d activite",
    "principales activites et responsabilites", "fechas", "profesion o cargo desempenado",
    "nombre y direccion de la empresa", "nombre y direccion del empleador",
    "tipo de empresa o sector", "funciones y responsabilidades principales",
    "principales actividades y responsabilidades",
    // education and training
    "title of qualification awarded", "principal subjects occupational skills covered",
    "name and type of organisation providing education and training",
    "level in national or international classification", "bezeichnung der erworbenen qualifikation",
    "hauptfacher berufliche fahigkeiten", "name und art der bildungs oder ausbildungseinrichtung",
    "name und art der bildungseinrichtung",
    "stufe der nationalen oder internationalen klassifikation",
    "intitule du certificat ou diplome delivre",
    "principales matieres competences professionnelles couvertes",
    "nom et type de l etablissement d enseignement ou de formation",
    "nom et type de l etablissement d enseignement",
    "niveau dans la classification nationale ou internationale", "cualificacion obtenida",
    "titulo de la cualificacion obtenida",
    "principales materias o capacidades profesionales estudiadas",
    "nombre y tipo del centro de estudios",
    "nombre y tipo de la organizacion que ha impartido la educacion o la formacion",
    "nivel en la clasificacion nacional o internacional",
    // languages
    "mother tongue", "mother tongue s", "other language s", "other languages", "muttersprache",
    "muttersprache n", "sonstige sprache n", "langue s maternelle s", "langue maternelle",
    "autre s langue s", "lengua s materna s", "lengua materna", "otro s idioma s"};

bool is_plural_mark(std::string_view w) {
    return w == "s" || w == "es" || w == "n" || w == "en" || w == "ies" || w == "e";
}

// The key of a label: its words without the plural endings that the forms
// set in brackets ("Telefon(e)", "Correo(s) electrónico(s)", "Adresse(n)"),
// which come out as words of their own.
std::string label_key(std::string_view letters) {
    // Letters and single blanks only, so the words are what the blanks part.
    std::string key;
    key.reserve(letters.size());
    for (std::size_t at = 0; at < letters.size();) {
        const std::size_t end = std::min(letters.find(' ', at), letters.size());
        const std::string_view w = letters.substr(at, end - at);
        at = end + 1;
        if (w.empty() || is_plural_mark(w)) continue;
        if (!key.empty()) key += ' ';
        key += w;
    }
    return key;
}

const std::unordered_set<std::string>& labels() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> out;
        for (const std::string_view label : label_words)
            out.insert(label_key(letters_and_blanks(label)));
        return out;
    }();
    return set;
}

// The first word of every label's key.
const std::unordered_set<std::string>& label_first_words() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> out;
        for (const std::string& key : labels()) out.insert(key.substr(0, key.find(' ')));
        return out;
    }();
    return set;
}

// Whether a label may begin with this line: its first word that is no
// plural mark is the first word of a label. True when the line has no such
// word, since the label's words may then come from the lines after it.
bool may_begin_label(const std::string& folded) {
    constexpr std::size_t most = 48;
    const std::string letters = letters_and_blanks(folded, most);
    for (std::size_t at = 0; at < letters.size();) {
        const std::size_t end = std::min(letters.find(' ', at), letters.size());
        const std::string_view w = std::string_view(letters).substr(at, end - at);
        at = end + 1;
        if (w.empty() || is_plural_mark(w)) continue;
        // A word that may have been cut where the reading stopped.
        if (end == letters.size() && letters.size() > most) return true;
        return label_first_words().count(std::string(w)) > 0;
    }
    return true;
}

bool is_label(const std::string& folded) {
    static const std::size_t most =
        std::max_element(std::begin(label_words), std::end(label_words),
                         [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
            ->size() +
        32;
    // Letters and blanks come out collapsed already; a text far past the
    // longest label (with room for bracketed plurals) is read no further.
    const std::string letters = letters_and_blanks(folded, most);
    return letters.size() <= most && labels().count(label_key(letters)) > 0;
}

// Edit distance, or more than `limit` when it is past that.
std::size_t distance(std::string_view a, std::string_view b, std::size_t limit) {
    if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
    std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        next[0] = i;
        std::size_t best = next[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] != b[j - 1])});
            best = std::min(best, next[j]);
        }
        if (best > limit) return limit + 1;
        std::swap(row, next);
    }
    return row[b.size()];
}

// A label that OCR misread: within a letter in eight of a known one.
bool is_label_misread(const std::string& folded) {
    const std::string key = label_key(letters_and_blanks(folded));
    if (key.size() < 5) return false;
    const std::size_t limit = std::max<std::size_t>(1, key.size() / 8);
    for (const std::string& known : labels())
        if (distance(key, known, limit) <= limit) return true;
    return false;
}

bool is_name_label(const std::string& folded) {
    const std::string key = collapse_spaces(letters_and_blanks(folded));
    for (const std::string_view w : {"surname", "nachname", "nom", "apellido", "name"})
        if (has_word(key, w))
            return key.find("address") == std::string::npos &&
                   key.find("adresse") == std::string::npos &&
                   key.find("employ") == std::string::npos &&
                   key.find("arbeitgeber") == std::string::npos &&
                   key.find("empresa") == std::string::npos &&
                   key.find("type") == std::string::npos &&
                   key.find("art der") == std::string::npos &&
                   key.find("tipo") == std::string::npos;
    return false;
}

// "Mensah, Olivia": a name with its surname first.
std::optional<std::string> turned_name(const std::string& text) {
    const auto comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
        return std::nullopt;
    if (has_digit(text) || text.find('@') != std::string::npos) return std::nullopt;
    const std::string family = trim(text.substr(0, comma));
    const std::string given = trim(text.substr(comma + 1));
    const auto n_family = words(fold(family)).size(), n_given = words(fold(given)).size();
    if (n_family < 1 || n_family > 3 || n_given < 1 || n_given > 3) return std::nullopt;
    return given + " " + family;
}

}  // namespace

void apply_label_columns(std::vector<TextLine>& all) {
    std::vector<TextLine> out;
    out.reserve(all.size());
    const auto block_end = [&](std::size_t from) {
        std::size_t e = from;
        while (e < all.size() && all[e].block == all[from].block) ++e;
        return e;
    };
    std::size_t i = 0;
    while (i < all.size()) {
        const std::size_t end = block_end(i);
        const Line& first = *all[i].line;
        const bool in_table = all[i].kind == BlockKind::table_cell;
        const bool label_column = !in_table || first.table_column == 0;
        std::vector<bool> label(end - i, false), name_label(end - i, false);
        bool cell_of_labels = label_column;
        int n_labels = 0;
        // Exact first; a column that holds labels then takes the labels
        // that OCR misread by a letter or two ("Direccién(es)"), and lines
        // set larger than its labels as its headings.
        for (const bool loose : {false, true}) {
            if (loose && (cell_of_labels || n_labels < 2)) break;
            std::fill(label.begin(), label.end(), false);
            std::fill(name_label.begin(), name_label.end(), false);
            cell_of_labels = label_column;
            n_labels = 0;
            double label_size = 0;
            if (loose)
                for (std::size_t k = i; k < end; ++k)
                    if (is_label(all[k].folded))
                        label_size = std::max(label_size, all[k].line->font_size);
            for (std::size_t k = i; label_column && k < end; ++k) {
                // A label may wrap over a few lines ("Main activities and" /
                // "responsibilities").
                std::size_t taken = 0;
                std::string joined;
                // Only a misread label may begin with a word no label begins with.
                const bool may_begin = loose || may_begin_label(all[k].folded);
                for (std::size_t n = 0; may_begin && n < 4 && k + n < end; ++n) {
                    joined += (n ? " " : "") + all[k + n].folded;
                    if (is_label(joined) || (loose && is_label_misread(joined))) {
                        taken = n + 1;
                        break;
                    }
                }
                if (taken > 0) {
                    for (std::size_t n = 0; n < taken; ++n) label[k + n - i] = true;
                    name_label[k - i] = is_name_label(joined);
                    ++n_labels;
                    k += taken - 1;
                    continue;
                }
                if (heading_section(all[k].folded) || all[k].line->heading_style) continue;
                if (loose && label_size > 0 && all[k].line->font_size >= 1.15 * label_size)
                    continue;
                cell_of_labels = false;
            }
        }
        // The values: the rest of a table's row, or the block beside the
        // column of labels (two at least, so that a lone "Address" line is
        // no column).
        std::size_t values_end = end;
        if (cell_of_labels && in_table) {
            while (values_end < all.size() && all[values_end].kind == BlockKind::table_cell &&
                   all[values_end].line->table_row == first.table_row &&
                   all[values_end].line->table_column > 0 &&
                   all[values_end].line->page == first.page)
                ++values_end;
        } else if (cell_of_labels && n_labels >= 2 && end < all.size() &&
                   all[end].line->page == first.page && all[end].line->x0 > first.x0 &&
                   all[end].kind != BlockKind::table_cell) {
            values_end = block_end(end);
        }
        if (!cell_of_labels || n_labels == 0 || values_end == end) {
            for (std::size_t k = i; k < end; ++k) out.push_back(std::move(all[k]));
            i = end;
            continue;
        }
        std::vector<TextLine> headings;
        for (std::size_t k = i; k < end; ++k) {
            if (name_label[k - i]) {
                const double y = all[k].line->y0;
                const double tolerance = std::max(3.0, 0.6 * all[k].line->font_size);
                for (std::size_t v = end; v < values_end; ++v) {
                    const double dy = all[v].line->y0 - y;
                    if (dy < -tolerance || dy > tolerance) continue;
                    if (const auto name = turned_name(all[v].text)) {
                        all[v].text = *name;
                        all[v].folded = fold(*name);
                    }
                    all[v].named = true;
                }
            }
            if (!label[k - i]) headings.push_back(std::move(all[k]));
        }
        // Each heading goes before the first value set below it, and joins
        // the values' stream (a column of labels is read as a sidebar, its
        // values as the body): its section runs on over them.
        std::size_t h = 0;
        const BlockKind values_kind = all[end].kind;
        for (std::size_t v = end; v < values_end; ++v) {
            while (h < headings.size() && headings[h].line->y0 <= all[v].line->y0) {
                headings[h].kind = values_kind;
                out.push_back(std::move(headings[h++]));
            }
            out.push_back(std::move(all[v]));
        }
        while (h < headings.size()) {
            headings[h].kind = values_kind;
            out.push_back(std::move(headings[h++]));
        }
        i = values_end;
    }
    for (std::size_t k = 0; k < out.size(); ++k) out[k].order = static_cast<int>(k);
    all = std::move(out);
}

}  // namespace parser::fields

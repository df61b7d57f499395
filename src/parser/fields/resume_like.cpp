// Whether a document is a resume at all. A resume names its person (a name,
// an e-mail address, a phone number) or has the sections that only resumes
// have; other documents that people drop into the same folder (invoices,
// letters, papers, minutes, recipes, manuals) carry the words of their own
// kind on lines of their own ("Invoice No.", "Dear ...", "Abstract",
// "Ingredients", "Agenda", "Table of Contents"). Those words only count where
// the document has no resume section: a resume that lists references or
// opens with a cover letter is still a resume.
#include <algorithm>

#include "internal.h"

namespace parser::fields {

namespace {

using nlohmann::json;

// Words that head a line of another kind of document, folded, by kind.
constexpr std::string_view other_kind_words[] = {
    // invoices and receipts
    "invoice",
    "invoice number",
    "invoice no",
    "invoice date",
    "bill to",
    "billed to",
    "ship to",
    "subtotal",
    "sub total",
    "total due",
    "amount due",
    "balance due",
    "payment terms",
    "due date",
    "unit price",
    "qty",
    "quantity",
    "vat",
    "rechnung",
    "rechnungsnummer",
    "facture",
    "factura",
    "montant",
    "importe",
    "gesamtbetrag",
    // letters
    "dear",
    "yours sincerely",
    "sincerely",
    "yours faithfully",
    "kind regards",
    "best regards",
    "sehr geehrte",
    "sehr geehrter",
    "mit freundlichen grussen",
    "madame monsieur",
    "cordialement",
    "estimado",
    "estimada",
    "atentamente",
    "re",
    // papers and reports
    "abstract",
    "introduction",
    "related work",
    "conclusion",
    "conclusions",
    "references",
    "bibliography",
    "acknowledgements",
    "acknowledgments",
    "keywords",
    "methodology",
    "discussion",
    "zusammenfassung",
    "einleitung",
    // recipes
    "ingredients",
    "directions",
    "serves",
    "servings",
    "prep time",
    "cooking time",
    "cook time",
    "zutaten",
    "zubereitung",
    "ingredientes",
    // minutes of a meeting
    "minutes",
    "agenda",
    "attendees",
    "apologies",
    "action items",
    "action points",
    "next meeting",
    "protokoll",
    "tagesordnung",
    "ordre du jour",
    "orden del dia",
    // manuals
    "table of contents",
    "contents",
    "safety instructions",
    "important safety instructions",
    "warning",
    "caution",
    "troubleshooting",
    "warranty",
    "technical data",
    "operating instructions",
    "user manual",
    "inhaltsverzeichnis",
    "sicherheitshinweise",
    "table des matieres",
    "indice",
};

const PhraseSet& other_kind_set() {
    static const PhraseSet set(other_kind_words);
    return set;
}

// The other kind's word that heads the line, if one does: the line is that
// word alone, or the word followed by a colon, a number or a name ("Invoice
// No. 2024-117", "Dear Ms Weber,", "Serves 4").
std::optional<std::string> other_kind_word(const TextLine& t) {
    const auto ws = words(t.folded);
    if (ws.empty() || ws.size() > 8) return std::nullopt;
    // Numbering before the word: "1 Introduction", "IV. Results".
    std::size_t first = 0;
    const auto numbering = [](const std::string& w) {
        return w.find_first_not_of("0123456789") == std::string::npos ||
               w.find_first_not_of("ivx") == std::string::npos;
    };
    while (first + 1 < ws.size() && numbering(ws[first])) ++first;
    std::optional<std::string> best;
    std::string key;
    for (std::size_t n = first; n < ws.size() && n < first + 4; ++n) {
        if (n > first) key += ' ';
        key += ws[n];
        if (other_kind_set().contains(key)) best = key;
    }
    // "Re" heads a letter's subject only with its colon: "Re: ...".
    if (best && *best == "re" && t.text.rfind("Re:", 0) != 0 && t.text.rfind("RE:", 0) != 0)
        return std::nullopt;
    return best;
}

bool resume_section(Section s) {
    return s == Section::experience || s == Section::education || s == Section::skills ||
           s == Section::projects || s == Section::certifications;
}

}  // namespace

bool looks_like_resume(const Lines& lines, const json& record) {
    // Sections that only resumes have, each counted at the line that opens
    // it; a heading that is another kind's own word ("Related Work" in a
    // paper) opens nothing here.
    std::vector<Section> opened;
    std::vector<std::string> others;
    for (std::size_t i = 0; i < lines.all.size(); ++i) {
        const TextLine& t = lines.all[i];
        const auto other = other_kind_word(t);
        if (other && std::find(others.begin(), others.end(), *other) == others.end())
            others.push_back(*other);
        const bool opens = i == 0 || lines.all[i - 1].section != t.section;
        if (resume_section(t.section) && opens && !other &&
            std::find(opened.begin(), opened.end(), t.section) == opened.end())
            opened.push_back(t.section);
    }
    const std::size_t sections = opened.size();
    // One such section beside two words of another kind is a word that both
    // share ("Projects" in minutes, "Experience" in a report).
    if (sections >= 2 || (sections == 1 && others.size() < 2)) return true;
    if (sections == 1) return false;
    const auto has = [&](const char* key) {
        const auto it = record.find(key);
        return it != record.end() && it->is_string() && !it->get<std::string>().empty();
    };
    const bool person = has("name") || has("email") || has("phone");
    // Two words of another kind: one alone ("Contents", "Warranty") may
    // stand in a resume's line without a section.
    return person && others.size() < 2;
}

}  // namespace parser::fields

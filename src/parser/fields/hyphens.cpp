// Words that a narrow column hyphenated across two lines ("anneso-" /
// "phie_dubois@example.org", "Financial Mod-" / "elling") are joined again,
// but only where the joined form is better than the two pieces: it makes an
// e-mail address, a skill the taxonomy knows, or a word the document prints
// whole elsewhere. A hyphen that belongs to the word ("self-" / "employed")
// gives none of these and stays a line break.
#include <set>

#include "internal.h"

namespace parser::fields {

namespace {

bool is_word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80;
}

// The last phrase of a list line: what follows its last separator.
std::string last_item(std::string_view text) {
    const auto cut = text.find_last_of(",;|:•/");
    return trim(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

// An address cut without a hyphen at a narrow column's edge, after a dot
// or at its "@" ("anne.roy@example." / "org", "anne.roy" / "@example.org"):
// the two pieces are joined when neither is an address and together they
// make one. What the next line holds after the piece stays there.
bool join_cut_address(TextLine& a, TextLine& b) {
    const auto blank = a.text.rfind(' ');
    const std::string head = a.text.substr(blank == std::string::npos ? 0 : blank + 1);
    const auto tail_end = b.text.find(' ');
    const std::string tail = b.text.substr(0, tail_end);
    if (head.empty() || tail.empty()) return false;
    const bool head_at = head.find('@') != std::string::npos;
    const bool tail_at = tail.front() == '@';
    if (head_at == tail_at) return false;
    // A local part alone is no word: it holds a dot, an underscore or a digit.
    if (tail_at && head.find_first_of("._0123456789") == std::string::npos) return false;
    if (head_at && head.back() != '.' && head.substr(head.find('@')).find('.') != std::string::npos)
        return false;
    for (const char c : tail)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '@' || c == '_'))
            return false;
    if (!emails_in(head).empty() || !emails_in(tail).empty()) return false;
    const auto found = emails_in(head + tail);
    if (found.size() != 1 || head + tail != found.front()) return false;
    a.text += tail;
    a.folded = fold(a.text);
    b.text = tail_end == std::string::npos ? std::string() : trim(b.text.substr(tail_end));
    b.folded = fold(b.text);
    return true;
}

}  // namespace

void join_hyphenated(std::vector<TextLine>& all) {
    std::set<std::string> whole_words;
    bool words_known = false;
    const auto printed_whole = [&](const std::string& word) {
        if (!words_known) {
            for (const TextLine& t : all)
                for (std::string& w : words(t.folded)) whole_words.insert(std::move(w));
            words_known = true;
        }
        return whole_words.count(fold(word)) > 0;
    };
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        TextLine& a = all[i];
        TextLine& b = all[i + 1];
        if (b.block == a.block && join_cut_address(a, b)) {
            if (trim(b.text).empty()) all.erase(all.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            continue;
        }
        const std::string& at = a.text;
        if (b.block != a.block || at.size() < 3 || at.back() != '-' ||
            !is_word_byte(at[at.size() - 2]))
            continue;
        const char first = b.text.empty() ? ' ' : b.text.front();
        if (!((first >= 'a' && first <= 'z') || first == '_' || first == '.' ||
              (first >= '0' && first <= '9')))
            continue;
        const auto blank = at.rfind(' ');
        const std::string head = at.substr(blank == std::string::npos ? 0 : blank + 1);
        const std::string head_stem = head.substr(0, head.size() - 1);
        const auto tail_end = b.text.find(' ');
        std::string tail = b.text.substr(0, tail_end);
        std::string rest = tail_end == std::string::npos ? std::string() : b.text.substr(tail_end);
        while (!tail.empty() && (tail.back() == ',' || tail.back() == ';' || tail.back() == '.')) {
            rest.insert(rest.begin(), tail.back());
            tail.pop_back();
        }
        if (head_stem.empty() || tail.empty()) continue;

        bool join = false;
        if (tail.find('@') != std::string::npos) {
            const auto found = emails_in(head_stem + tail);
            join = !found.empty() && found.front().rfind(head_stem, 0) == 0;
        } else {
            const std::string word = head_stem + tail;
            const std::string item =
                last_item(std::string_view(at).substr(0, at.size() - 1)) + tail;
            const auto& taxonomy = SkillTaxonomy::instance();
            join = taxonomy.lookup(item).has_value() || taxonomy.lookup(word).has_value() ||
                   printed_whole(word);
        }
        if (!join) continue;
        a.text = at.substr(0, at.size() - 1) + tail;
        a.folded = fold(a.text);
        // What the next line held after the word stays there, without the
        // separator that stood after the word.
        std::string left = trim(rest);
        while (!left.empty() && (left.front() == ',' || left.front() == ';' || left.front() == '|'))
            left = trim(std::string_view(left).substr(1));
        if (left.empty()) {
            all.erase(all.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            b.text = left;
            b.folded = fold(left);
        }
    }
    for (std::size_t k = 0; k < all.size(); ++k) all[k].order = static_cast<int>(k);
}

}  // namespace parser::fields

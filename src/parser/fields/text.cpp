// Text tools of the field parser: folding with ICU and the splitting of
// lines into the fragments that entries are built from.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "internal.h"

namespace parser::fields {

namespace {

// Letters that carry no separable accent but are read as plain ones by
// people searching: "Bjørn" is found as "bjorn".
UChar32 plain_letter(UChar32 c) {
    // NFKD leaves these letters whole, so dropping accents alone would not reach them. Both cases
    // are listed because this runs before the text is case-folded.
    switch (c) {
        case 0x00F8:  // ø
        case 0x00D8:
            return 'o';
        case 0x0142:  // ł
        case 0x0141:
            return 'l';
        case 0x0111:  // đ
        case 0x0110:
            return 'd';
        case 0x0131:  // dotless ı
            return 'i';
        default:
            return c;
    }
}

// Only ASCII blanks count, so a no-break space is kept as text. Testing single bytes is sound in
// UTF-8, where bytes below 0x80 do not occur inside a longer character.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The memo that fold() uses on this thread; null while no FoldCache is active here. Being
// thread-local, it needs no lock.
thread_local FoldCache::Memo* fold_memo = nullptr;

std::string fold_with_icu(std::string_view text);

}  // namespace

// The first cache alive on a thread lends its memo to fold(). One built inside its lifetime stays
// inactive, so nested scopes share the outer memo. The pointer is per thread, so a cache has to be
// destroyed on the thread that built it.
FoldCache::FoldCache() {
    if (fold_memo == nullptr) {
        fold_memo = &_memo;
        _active = true;
    }
}

FoldCache::~FoldCache() {
    // Only the cache that set the pointer clears it; an inner one ending must not take the memo
    // from the outer one.
    if (_active) fold_memo = nullptr;
}

std::string fold(std::string_view text) {
    // Plain ASCII folds to its lower case, faster than a look-up; only other
    // text needs ICU.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Without an active FoldCache the result is the same, only worked out anew on each call.
    if (fold_memo == nullptr) return fold_with_icu(text);
    if (const auto found = fold_memo->find(text); found != fold_memo->end()) return found->second;
    std::string out = fold_with_icu(text);
    // The key is a copy of its own, since the caller's text may be gone before the memo is.
    fold_memo->emplace(std::string(text), out);
    return out;
}

namespace {

// Decomposes the text so that accents become separate marks, drops those marks, replaces the
// letters that do not decompose, and folds case last: "É" becomes "E" plus a mark, then "E", then
// "e". If ICU reports an error the text comes back unfolded.
std::string fold_with_icu(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString decomposed = nfkd->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString plain;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // A character outside the basic plane takes two UTF-16 units, so the step depends on the
        // character.
        i += U16_LENGTH(c);
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        const UChar32 p = plain_letter(c);
        // These become two letters, which plain_letter cannot return as it gives back a single
        // code point.
        if (p == 0x00E6 || p == 0x00C6) {  // æ
            plain.append(static_cast<UChar32>('a')).append(static_cast<UChar32>('e'));
        } else if (p == 0x0153 || p == 0x0152) {  // œ
            plain.append(static_cast<UChar32>('o')).append(static_cast<UChar32>('e'));
        } else {
            plain.append(p);
        }
    }
    // Full case folding can lengthen the text: "ß" becomes "ss". Callers cannot carry byte offsets
    // from the folded text over to the source.
    plain.foldCase();
    std::string out;
    plain.toUTF8String(out);
    return out;
}

}  // namespace

// Upper-cases the start of each word and lower-cases the rest by ICU's default word breaks and
// locale, so "SENIOR ENGINEER" gives "Senior Engineer" but "IBM" gives "Ibm".
std::string title_case(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toTitle(nullptr);
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string trim(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
    // For text that is all blanks, b has reached e and the result is empty.
    return std::string(text.substr(b, e - b));
}

std::string collapse_spaces(std::string_view text) {
    // Most texts are collapsed already: one blank between words, none at
    // either end.
    bool collapsed = text.empty() || (text.front() != ' ' && text.back() != ' ');
    for (std::size_t i = 0; collapsed && i < text.size(); ++i) {
        const char c = text[i];
        // Reading text[i + 1] stays in range: the last character is known not to be a blank, so a
        // blank at i has a character after it.
        collapsed = c != '\t' && c != '\n' && c != '\r' && !(c == ' ' && text[i + 1] == ' ');
    }
    if (collapsed) return std::string(text);
    // Runs between blanks go out whole.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && is_space(static_cast<unsigned char>(text[i]))) ++i;
        if (i == n) break;
        std::size_t e = i + 1;
        while (e < n && !is_space(static_cast<unsigned char>(text[e]))) ++e;
        // The blank is written before a word and not after it, so none is left at the end.
        if (!out.empty()) out.push_back(' ');
        out.append(text.substr(i, e - i));
        i = e;
    }
    return out;
}

// Takes off one leading mark at most, so "• - Python" gives "- Python". The result is trimmed
// whether or not a mark was found, and had_bullet may be null.
std::string strip_bullet(std::string_view text, bool* had_bullet) {
    static constexpr std::string_view bullets[] = {"•", "▪", "◦", "●", "○", "■", "□",
                                                   "►", "▸", "‣", "⁃", "∙", "·", "➢",
                                                   "✓", "✔", "❖", "-", "*", "–", "—"};
    std::string_view t = text;
    while (!t.empty() && is_space(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    bool found = false;
    for (const auto b : bullets) {
        if (!t.empty() && t.substr(0, b.size()) == b) {
            // "-5%" or "—" alone are not bullets: a bullet stands before a blank.
            const std::string_view rest = t.substr(b.size());
            // Marks longer than one byte, apart from the two dashes, count even without a blank:
            // "•Python" loses its mark, while "-Python" and "*Python" keep theirs.
            if (rest.empty() || is_space(static_cast<unsigned char>(rest.front())) ||
                (b.size() > 1 && b != "–" && b != "—")) {
                t = rest;
                found = true;
                break;
            }
        }
    }
    if (had_bullet) *had_bullet = found;
    return trim(t);
}

// Cuts a line at the separators, and at commas if asked, and drops empty pieces. "Engineer - Acme
// | 2019" gives three parts; "Jean-Luc" stays whole because a hyphen parts only with a blank on
// both sides.
std::vector<std::string> split_fragments(std::string_view text, bool split_commas) {
    static constexpr std::string_view separators[] = {" | ", " — ", " – ", " - ", " · ", " • ",
                                                      "\t",  " @ ", " ‒ ", " ― ", "|",   " / "};
    std::vector<std::string> parts;
    std::size_t start = 0;
    std::size_t i = 0;
    // Takes the piece from start up to end. It does not move start, so the caller sets that past
    // the separator afterwards.
    auto push = [&](std::size_t end) {
        std::string part = trim(text.substr(start, end - start));
        while (!part.empty() && (part.back() == ',' || part.back() == ';')) part.pop_back();
        // Trimmed again because removing the comma of "Acme ," uncovers a blank.
        part = trim(part);
        if (!part.empty()) parts.push_back(part);
    };
    while (i < text.size()) {
        bool matched = false;
        // Every separator starts with a blank, a tab or a bar.
        const char c0 = text[i];
        if (c0 != ' ' && c0 != '\t' && c0 != '|' && !(split_commas && c0 == ',')) {
            ++i;
            continue;
        }
        for (const auto sep : separators) {
            if (text.substr(i, sep.size()) == sep) {
                push(i);
                // The separator's closing blank is used up with it and cannot open the next one:
                // "a - - b" gives "a" and "- b".
                i += sep.size();
                start = i;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (split_commas && text[i] == ',') {
            push(i);
            start = ++i;
            continue;
        }
        ++i;
    }
    push(text.size());
    return parts;
}

// Symbols part words and are lost: "node.js" gives "node" and "js", "c++" gives "c". The case is
// left as it is, so callers who compare words pass folded text.
std::vector<std::string> words(std::string_view folded) {
    // A word is a run of letters and digits; each goes out in one piece.
    // Room for a line's words at once (a word and its blank take two bytes
    // at least); a longer text grows the list as usual.
    std::vector<std::string> out;
    out.reserve(std::min<std::size_t>(folded.size() / 2 + 1, 16));
    const auto* bytes = reinterpret_cast<const uint8_t*>(folded.data());
    const auto length = static_cast<int32_t>(folded.size());
    // Byte offset where the current word began, or -1 between words.
    int32_t start = -1;
    for (int32_t i = 0; i < length;) {
        const int32_t begin = i;
        UChar32 c = 0;
        bool word_character = false;
        if (bytes[i] < 0x80) {
            // ICU's letters and digits among ASCII, without asking ICU.
            c = bytes[i++];
            word_character =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        } else {
            // Moves i past the whole character and sets c negative for ill-formed UTF-8, which
            // then ends a word like any symbol.
            U8_NEXT(bytes, i, length, c);
            word_character = c >= 0 && u_isalnum(c);
        }
        if (word_character) {
            if (start < 0) start = begin;
        } else if (start >= 0) {
            // The word ends at begin, since i already stands behind the character that ended it.
            out.emplace_back(folded.substr(static_cast<std::size_t>(start),
                                           static_cast<std::size_t>(begin - start)));
            start = -1;
        }
    }
    // A word that runs to the end of the text has no following character to close it.
    if (start >= 0)
        out.emplace_back(folded.substr(static_cast<std::size_t>(start),
                                       static_cast<std::size_t>(length - start)));
    return out;
}

std::string letters_and_blanks(std::string_view text) {
    return letters_and_blanks(text, std::string::npos);
}

// Stops once the result is longer than most bytes, so a caller can tell "too long" by its size
// without reading the whole text. The result may exceed the limit by a few bytes: "ab1cd" with
// most 2 gives "ab c".
std::string letters_and_blanks(std::string_view text, std::size_t most) {
    // Every other character parts two runs of letters: one blank between
    // runs, none at either end.
    std::string out;
    // Adding 4 to npos would wrap round to a tiny number, so the unlimited case is kept apart.
    out.reserve(std::min(text.size(), most == std::string::npos ? most : most + 4));
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    bool pending_blank = false;
    for (int32_t i = 0; i < length && out.size() <= most;) {
        if (bytes[i] < 0x80) {
            const char c = static_cast<char>(bytes[i++]);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                if (pending_blank) out.push_back(' ');
                pending_blank = false;
                out.push_back(c);
            } else {
                // The blank is only noted here and written with the next letter, so "4 Jean-Luc 2"
                // gives "Jean Luc" with nothing at either end.
                pending_blank = !out.empty();
            }
            continue;
        }
        const int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isalpha(c)) {
            if (pending_blank) out.push_back(' ');
            pending_blank = false;
            out.append(
                text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
        } else {
            pending_blank = !out.empty();
        }
    }
    return out;
}

std::string trim_punctuation(std::string_view text) {
    // Marks that OCR and layouts leave round a name ("‘Mechanical Engineer",
    // "Brightwater Media ·"); a final period or bracket of "Co." or "(PMP)"
    // and a leading dot of ".NET" stay.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t b = 0;
    while (b < length) {
        int32_t i = b;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // An ill-formed byte stops the cutting too, so broken text is kept rather than eaten away.
        if (c < 0 || u_isalnum(c) || c == '(' || c == '.' || c == '+' || c == '#' || c == '"')
            break;
        b = i;
    }
    int32_t e = length;
    while (e > b) {
        // Continuation bytes have 10 as their top bits; stepping back over them finds the first
        // byte of the last character, which is then decoded forwards through k. For "Brightwater
        // Media ·", e goes from 20 to 18 (the two-byte dot) and then to 17 (the blank).
        int32_t i = e - 1;
        while (i > b && (bytes[i] & 0xC0) == 0x80) --i;
        int32_t k = i;
        UChar32 c = 0;
        U8_NEXT(bytes, k, length, c);
        if (c < 0 || u_isalnum(c) || c == ')' || c == '.' || c == '+' || c == '#' || c == '%')
            break;
        e = i;
    }
    // A final period after a plain word is punctuation, not "Inc.".
    return trim(text.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b)));
}

bool has_digit(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counts characters and not bytes, so "é" is one letter.
int count_letters(std::string_view text) {
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    int n = 0;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        i += U16_LENGTH(c);
        if (u_isalpha(c)) ++n;
    }
    return n;
}

// Finds word, which may be several words with blanks, only where no letter or digit touches it. In
// "mysql sql" the hit for "sql" at 2 fails because of the "y" before it, and the one at 6 counts.
// The text must be folded: a capital beside the hit would pass for a border.
bool has_word(std::string_view folded, std::string_view word) {
    std::size_t pos = 0;
    auto is_word_char = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to non-ASCII characters and are taken as letters without
        // decoding.
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || u >= 0x80;
    };
    while ((pos = folded.find(word, pos)) != std::string_view::npos) {
        const bool left = pos == 0 || !is_word_char(folded[pos - 1]);
        const std::size_t end = pos + word.size();
        const bool right = end >= folded.size() || !is_word_char(folded[end]);
        if (left && right) return true;
        ++pos;
    }
    return false;
}

// Stores the phrase as its words joined by single blanks, and each shorter beginning apart:
// "master of science" puts "master" and "master of" into beginnings_ and the whole into set_. A
// phrase without words is ignored.
void PhraseSet::add(std::string_view phrase) {
    const auto ws = words(phrase);
    if (ws.empty()) return;
    std::string key;
    for (const auto& w : ws) {
        if (!key.empty()) {
            beginnings_.insert(key);
            key += ' ';
        }
        key += w;
    }
    longest_ = std::max(longest_, ws.size());
    set_.insert(std::move(key));
}

// Tries to grow a phrase from each word of the text. Phrases that overlap or begin alike are all
// reported, once each, in the order they are first met. Words are compared exactly, so they must
// be folded the same way as the phrases added.
std::vector<std::string> PhraseSet::find(const std::vector<std::string>& text_words) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text_words.size(); ++i) {
        std::string key;
        for (std::size_t n = 0; n < longest_ && i + n < text_words.size(); ++n) {
            if (n) key += ' ';
            key += text_words[i + n];
            if (set_.count(key) && std::find(out.begin(), out.end(), key) == out.end())
                out.push_back(key);
            // No stored phrase goes on from here. This comes after the look-up in set_, because a
            // complete phrase need not be the beginning of another.
            if (!beginnings_.count(key)) break;
        }
    }
    return out;
}

// Gives the month in UTC as "2024-03". The zero-padded month makes such strings sort by date when
// compared as text.
std::string current_month() {
    const auto now = std::chrono::system_clock::now();
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()));
    return buf;
}

}  // namespace parser::fields

// The words of a search text, cut as the engines' search indexes cut stored
// text, and the folded form of a name (case and accents removed) for the
// skill filter. ICU gives the character classes and the normal forms.
#include <string>
#include <string_view>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "candidates_internal.h"

namespace db {

namespace {

// Letters, digits and private-use characters make words; combining marks
// stay inside the word they follow (a decomposed letter is one letter).
bool _word_character(UChar32 c) {
    // The mask has one bit per general category, so a single test covers whole groups. The number
    // group is wider than decimal digits and takes in characters such as ½.
    const auto mask = static_cast<uint32_t>(U_GET_GC_MASK(c));
    return (mask & static_cast<uint32_t>(U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK | U_GC_CO_MASK)) !=
           0;
}

// Decomposes the text, drops the marks and composes the rest: é becomes e plus U+0301, and e
// remains. If ICU reports a failure before the marks are removed, the text comes back unchanged.
icu::UnicodeString _without_marks(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return text;
    }
    const icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status)) {
        return text;
    }
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if ((static_cast<uint32_t>(U_GET_GC_MASK(c)) & static_cast<uint32_t>(U_GC_M_MASK)) == 0) {
            bare.append(c);
        }
        // A character outside the basic plane takes two UTF-16 units, so the step follows its
        // length.
        i += U16_LENGTH(c);
    }
    // Composing again rejoins what decomposition split without marks, such as Hangul syllables,
    // whose parts are letters.
    const icu::UnicodeString composed = nfc->normalize(bare, status);
    return U_FAILURE(status) ? bare : composed;
}

std::string _utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// Copies each run of word characters with its original bytes, marks and case included: "C++
// naïve-dev" gives "C", "naïve" and "dev". Empty words are not returned.
std::vector<std::string> search_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT has already moved i past the character. It gives a negative value for ill-formed
        // UTF-8, which ends the word like a separator.
        if (c >= 0 && _word_character(c)) {
            current.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) {
        words.push_back(std::move(current));
    }
    return words;
}

// Cuts at the same separators as search_words, but drops separate combining marks and keeps at
// most 64 characters of a word. A precomposed é keeps its bytes, while e plus U+0301 is stored as
// e.
std::vector<std::string> stored_words(std::string_view text) {
    constexpr int LONGEST = 64;
    std::vector<std::string> words;
    std::string current;
    int characters = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        const auto mask = c >= 0 ? static_cast<uint32_t>(U_GET_GC_MASK(c)) : 0U;
        if ((mask & static_cast<uint32_t>(U_GC_M_MASK)) != 0) {
            // A mark neither ends the word nor counts towards its length.
            continue;
        }
        if ((mask & static_cast<uint32_t>(U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0) {
            // Characters past the limit are skipped without ending the word, so a run of 70
            // letters gives one word of 64, not a second one of 6.
            if (characters < LONGEST) {
                current.append(text.substr(static_cast<std::size_t>(start),
                                           static_cast<std::size_t>(i - start)));
                ++characters;
            }
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
            characters = 0;
        }
    }
    if (!current.empty()) {
        words.push_back(std::move(current));
    }
    return words;
}

std::string without_marks(std::string_view word) {
    return _utf8(_without_marks(icu::UnicodeString::fromUTF8(
        icu::StringPiece(word.data(), static_cast<int32_t>(word.size())))));
}

std::string folded(std::string_view text) {
    icu::UnicodeString value = _without_marks(icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
    value.foldCase();
    return _utf8(value);
}

}  // namespace db

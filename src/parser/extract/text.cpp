#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "extract.h"

namespace parser {

namespace {

bool is_invisible(UChar32 c) {
    switch (c) {
        case 0x00AD:  // soft hyphen: a possible break, never a printed character
        case 0x180E:
        case 0x200B:
        case 0x200C:
        case 0x200D:
        case 0x2060:
        case 0xFEFF:
            return true;
        default:
            return false;
    }
}

bool is_private_use(UChar32 c) {
    return c >= 0xE000 && c <= 0xF8FF;
}

// Glyphs that resume makers put before list items. Symbol fonts map theirs to
// the private use area (Word's round bullet comes out as U+F0B7), so those
// count too when they lead a line.
bool is_bullet(UChar32 c) {
    switch (c) {
        case 0x2022:
        case 0x2023:
        case 0x2043:
        case 0x2219:
        case 0x00B7:
        case 0x25CF:
        case 0x25CB:
        case 0x25E6:
        case 0x25AA:
        case 0x25AB:
        case 0x25A0:
        case 0x25A1:
        case 0x25C6:
        case 0x25C7:
        case 0x25BA:
        case 0x25B8:
        case 0x25B6:
        case 0x27A2:
        case 0x27A4:
        case 0x2713:
        case 0x2714:
        case 0x2756:
        case 0x2605:
        case 0x2666:
        case 0x29BF:
            return true;
        default:
            return is_private_use(c);
    }
}

// Icon fonts' glyphs (a phone, an envelope, a pin before each contact detail):
// the private use areas, where icon fonts put theirs, and the pictographs of
// the symbol and emoji blocks. Inside a line they part the values they stand
// between. Rating stars are left alone.
bool is_icon(UChar32 c) {
    if (is_private_use(c) || c >= 0xF0000) return true;
    if (c == 0x2605 || c == 0x2606) return false;
    return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F300 && c <= 0x1FAFF) ||
           (c >= 0x1F000 && c <= 0x1F2FF) || c == 0x2302 || c == 0x2316 || c == 0x231A ||
           c == 0x2328 || c == 0x260E;
}

bool is_blank(UChar32 c) {
    return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c) ||
           u_charType(c) == U_CONTROL_CHAR || u_charType(c) == U_SPACE_SEPARATOR;
}

}  // namespace

namespace {

// normalise_text for well-formed UTF-8 that NFKC leaves as it is, which is
// nearly every line: the same steps on the bytes, without the round trip
// through UTF-16. Nothing when the text is not such.
std::optional<std::string> normalise_normal_utf8(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    bool plain_ascii = true;
    for (int32_t i = 0; i < length; ++i) {
        if (bytes[i] >= 0x80) {
            plain_ascii = false;
            break;
        }
    }
    if (!plain_ascii) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status)) return std::nullopt;
        const bool normal =
            nfkc->isNormalizedUTF8(icu::StringPiece(utf8.data(), length), status) != 0;
        if (U_FAILURE(status) || !normal) return std::nullopt;
    }
    std::string out;
    out.reserve(utf8.size());
    bool pending_blank = false;
    bool leading = true;
    bool had_bullet = false;
    for (int32_t i = 0; i < length;) {
        if (bytes[i] < 0x80) {
            // ASCII: the blanks are the controls and the space; nothing else
            // is invisible, a bullet or an icon.
            const char c = static_cast<char>(bytes[i++]);
            if (c <= 0x20 || c == 0x7F) {
                pending_blank = !leading;
                continue;
            }
            if (pending_blank) {
                out.push_back(' ');
                pending_blank = false;
            }
            leading = false;
            out.push_back(c);
            continue;
        }
        const int32_t begin = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return std::nullopt;  // ill-formed: ICU's own reading decides
        if (is_invisible(c)) continue;
        if (is_blank(c)) {
            pending_blank = !leading;
            continue;
        }
        if (leading && is_bullet(c)) {
            had_bullet = true;
            continue;
        }
        if (is_icon(c)) {
            pending_blank = !leading;
            continue;
        }
        if (pending_blank) {
            out.push_back(' ');
            pending_blank = false;
        }
        leading = false;
        out.append(
            utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    }
    if (had_bullet && !out.empty()) out.insert(0, "\u2022 ");
    return out;
}

}  // namespace

std::string normalise_text(std::string_view utf8) {
    if (auto quick = normalise_normal_utf8(utf8)) return std::move(*quick);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    icu::UnicodeString normal;
    if (U_SUCCESS(status)) {
        normal = nfkc->normalize(source, status);
    }
    if (U_FAILURE(status)) {
        normal = source;
    }

    // Fold blanks, drop invisible characters, and note the leading bullets.
    icu::UnicodeString folded;
    bool pending_blank = false;
    bool leading = true;
    bool had_bullet = false;
    for (int32_t i = 0; i < normal.length();) {
        UChar32 c = normal.char32At(i);
        i += U16_LENGTH(c);
        if (is_invisible(c)) {
            continue;
        }
        if (is_blank(c)) {
            pending_blank = !leading;
            continue;
        }
        if (leading && is_bullet(c)) {
            had_bullet = true;
            continue;
        }
        if (is_icon(c)) {
            pending_blank = !leading;  // no letters of its own, but it parts two values
            continue;
        }
        if (pending_blank) {
            folded.append(static_cast<UChar>(' '));
            pending_blank = false;
        }
        leading = false;
        folded.append(c);
    }

    std::string out;
    if (folded.isEmpty()) {
        return out;
    }
    if (had_bullet) {
        out = "\u2022 ";
    }
    folded.toUTF8String(out);
    return out;
}

bool is_all_caps(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    int letters = 0;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        if (!u_isalpha(c)) {
            continue;
        }
        // Letters without case (CJK, Arabic) say nothing either way.
        if (u_islower(c)) {
            return false;
        }
        if (u_isupper(c) || u_istitle(c)) {
            ++letters;
        }
    }
    return letters >= 2;
}

void finish_document(Document& doc) {
    std::erase_if(doc.blocks, [](const Block& b) {
        return std::all_of(b.lines.begin(), b.lines.end(),
                           [](const Line& l) { return l.text.empty(); });
    });
    std::map<double, std::size_t> chars_by_size;
    for (Block& block : doc.blocks) {
        std::erase_if(block.lines, [](const Line& l) { return l.text.empty(); });
        for (Line& line : block.lines) {
            line.all_caps = is_all_caps(line.text);
            if (line.font_size > 0) {
                chars_by_size[std::round(line.font_size * 2) / 2] += line.text.size();
            }
        }
    }
    doc.body_font_size = 0;
    std::size_t best = 0;
    for (const auto& [size, chars] : chars_by_size) {
        if (chars > best) {
            best = chars;
            doc.body_font_size = size;
        }
    }

    for (Block& block : doc.blocks) {
        for (Line& line : block.lines) {
            if (line.heading_style) {
                continue;
            }
            const std::string& t = line.text;
            if (t.rfind("\u2022", 0) == 0 || t.size() > 48) {
                continue;
            }
            if (std::any_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            if (std::count(t.begin(), t.end(), ' ') > 5 || t.back() == '.' || t.back() == ',') {
                continue;
            }
            bool larger = doc.body_font_size > 0 && line.font_size >= doc.body_font_size * 1.15;
            line.heading_style = line.bold || larger;
        }
    }
}

}  // namespace parser

// The date normaliser of the parsed resume record: free-form dates become
// YYYY-MM-DD text or nothing. The rules are tried in a fixed order; the last of
// them reads a small set of date patterns, each of which must cover the whole
// text and name a real calendar day.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "save_to_db.h"
#include "save_to_db_internal.h"

namespace save_to_db {

namespace {

bool _is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

char _lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length in bytes of the UTF-8 whitespace sequence that starts at `pos`, or 0.
std::size_t _space_at(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(0);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x1F)) {
        return 1;
    }
    if (b0 == 0xC2 && left >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) {
        return 2;  // U+0085 next line, U+00A0 no-break space
    }
    if (left < 3) {
        return 0;
    }
    const unsigned char b1 = byte(1);
    const unsigned char b2 = byte(2);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) {
        return 3;  // U+1680 ogham space mark
    }
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) {
        return 3;  // U+205F medium mathematical space
    }
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) {
        return 3;  // U+3000 ideographic space
    }
    return 0;
}

// Length of the UTF-8 whitespace sequence that ends just before `end`, or 0.
std::size_t _space_before(std::string_view text, std::size_t end) noexcept {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (_space_at(text, end - len) == len) {
            return len;
        }
    }
    return 0;
}

// Reads between `min_digits` and `max_digits` decimal digits at `pos`, as many
// as there are. Returns false when fewer than `min_digits` are there.
bool _read_number(std::string_view text, std::size_t& pos, std::size_t min_digits,
                  std::size_t max_digits, int& out) noexcept {
    std::size_t count = 0;
    int value = 0;
    while (count < max_digits && pos < text.size() && _is_digit(text[pos])) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++count;
    }
    out = value;
    return count >= min_digits;
}

constexpr std::array<std::string_view, 12> MONTH_NAMES = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// Reads an English month name at `pos`, regardless of letter case: the full
// name, or with `abbreviated` its first three letters.
bool _read_month_name(std::string_view text, std::size_t& pos, bool abbreviated,
                      int& month) noexcept {
    for (std::size_t i = 0; i < MONTH_NAMES.size(); ++i) {
        const std::string_view name = abbreviated ? MONTH_NAMES[i].substr(0, 3) : MONTH_NAMES[i];
        if (text.size() - pos < name.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            same = _lower(text[pos + k]) == name[k];
        }
        if (same) {
            pos += name.size();
            month = static_cast<int>(i) + 1;
            return true;
        }
    }
    return false;
}

// Matches the whole of `text` against a date pattern made of %Y (four digits),
// %m and %d (one or two digits), %B and %b (full and three-letter month
// names), a blank (one or more whitespace characters) and literal characters.
// Returns the date it names when that day exists in the calendar.
std::optional<std::chrono::year_month_day> _match_pattern(std::string_view text,
                                                          std::string_view pattern) noexcept {
    int year = 0;
    int month = 0;
    int day = 1;
    std::size_t pos = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        const char c = pattern[p];
        if (c == '%' && p + 1 < pattern.size()) {
            const char directive = pattern[++p];
            bool ok = false;
            switch (directive) {
                case 'Y':
                    ok = _read_number(text, pos, 4, 4, year);
                    break;
                case 'm':
                    ok = _read_number(text, pos, 1, 2, month);
                    break;
                case 'd':
                    ok = _read_number(text, pos, 1, 2, day);
                    break;
                case 'B':
                    ok = _read_month_name(text, pos, false, month);
                    break;
                case 'b':
                    ok = _read_month_name(text, pos, true, month);
                    break;
                default:
                    break;
            }
            if (!ok) {
                return std::nullopt;
            }
        } else if (c == ' ') {
            std::size_t len = pos < text.size() ? _space_at(text, pos) : 0;
            if (len == 0) {
                return std::nullopt;
            }
            while (len != 0) {
                pos += len;
                len = pos < text.size() ? _space_at(text, pos) : 0;
            }
        } else {
            if (pos >= text.size() || text[pos] != c) {
                return std::nullopt;
            }
            ++pos;
        }
    }
    if (pos != text.size() || year < 1) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    return date;
}

// True when `text` is digits and hyphens laid out as in `shape`, where '9'
// stands for one digit.
bool _has_shape(std::string_view text, std::string_view shape) noexcept {
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '9' ? !_is_digit(text[i]) : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// The date as YYYY-MM-DD; a year below 1000 keeps its leading zeros, so the
// text always has four year digits.
std::string _format_date(const std::chrono::year_month_day& date) {
    const auto digits = [](unsigned v, std::size_t width) {
        std::string out(width, '0');
        for (std::size_t i = width; i > 0; --i, v /= 10) {
            out[i - 1] = static_cast<char>('0' + v % 10);
        }
        return out;
    };
    return digits(static_cast<unsigned>(static_cast<int>(date.year())), 4) + "-" +
           digits(static_cast<unsigned>(date.month()), 2) + "-" +
           digits(static_cast<unsigned>(date.day()), 2);
}

// The day-first patterns come before the month-first one, so a text that reads
// both ways is taken as day, then month.
constexpr std::array<std::string_view, 6> DATE_PATTERNS = {"%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y",
                                                           "%d-%m-%Y", "%B %Y",    "%b %Y"};

}  // namespace

std::string_view _trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const std::size_t len = _space_at(text, begin);
        if (len == 0) {
            break;
        }
        begin += len;
    }
    while (end > begin) {
        const std::size_t len = _space_before(text, end);
        if (len == 0 || end - len < begin) {
            break;
        }
        end -= len;
    }
    return text.substr(begin, end - begin);
}

bool _is_blank_value(const nlohmann::json& val) noexcept {
    switch (val.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return true;
        case nlohmann::json::value_t::boolean:
            return !val.get<bool>();
        case nlohmann::json::value_t::number_integer:
            return val.get<long long>() == 0;
        case nlohmann::json::value_t::number_unsigned:
            return val.get<unsigned long long>() == 0;
        case nlohmann::json::value_t::number_float:
            return val.get<double>() == 0.0;
        case nlohmann::json::value_t::string:
            return val.get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::binary:
            return val.get_binary().empty();
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            return val.empty();
    }
    return true;
}

std::optional<std::string> clean_date(const nlohmann::json& val) {
    if (_is_blank_value(val)) {
        return std::nullopt;
    }
    std::string text_form;
    if (val.is_string()) {
        text_form = val.get_ref<const std::string&>();
    } else if (val.is_number_integer()) {
        // Covers the unsigned kind as well: both print as plain decimal digits.
        text_form = val.dump();
    } else {
        // Numbers with a fraction part, true, non-empty lists and records: none
        // of them reads as a date.
        return std::nullopt;
    }
    const std::string_view text = _trim(text_form);
    if (text.empty()) {
        return std::nullopt;
    }
    if (_has_shape(text, "9999")) {
        return std::string(text) + "-01-01";
    }
    if (_has_shape(text, "9999-99-99")) {
        return std::string(text);
    }
    if (_has_shape(text, "9999-99")) {
        return std::string(text) + "-01";
    }
    for (const std::string_view pattern : DATE_PATTERNS) {
        if (const auto date = _match_pattern(text, pattern)) {
            return _format_date(*date);
        }
    }
    return std::nullopt;
}

}  // namespace save_to_db

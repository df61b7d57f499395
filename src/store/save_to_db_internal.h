// Helpers private to the save_to_db module, shared by the date normaliser and
// the save: the whitespace trim and the test for a value that counts as
// nothing. Not part of the store's interface.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace save_to_db {

// `text` without the whitespace at both ends. Whitespace is the ASCII set
// (space, tab, line feed, vertical tab, form feed, carriage return, the four
// separators 0x1C-0x1F) and the Unicode spaces, line and paragraph separators
// written in UTF-8 (such as U+00A0 or U+3000), which parsed documents carry.
std::string_view _trim(std::string_view text) noexcept;

// True for an absent or null value, false, zero, and an empty text, list or
// record.
bool _is_blank_value(const nlohmann::json& val) noexcept;

}  // namespace save_to_db

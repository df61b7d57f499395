// Text helpers private to the save_to_db module: the whitespace trim shared by
// the date normaliser and the skill names of a parsed resume. Not part of the
// store's interface.
#pragma once

#include <string_view>

namespace save_to_db {

// `text` without the whitespace at both ends. Whitespace is the ASCII set
// (space, tab, line feed, vertical tab, form feed, carriage return, the four
// separators 0x1C-0x1F) and the Unicode spaces, line and paragraph separators
// written in UTF-8 (such as U+00A0 or U+3000), which parsed documents carry.
std::string_view _trim(std::string_view text) noexcept;

}  // namespace save_to_db

// Private parts of the candidate list shared by its source files.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"

namespace db {

// The words of a search text: runs of letters, digits, private-use
// characters and combining marks, as the search indexes cut stored text.
std::vector<std::string> search_words(std::string_view text);
// `word` with its combining marks removed (NFC afterwards).
std::string without_marks(std::string_view word);
// Case folded and marks removed: "José" and "JOSE" fold alike.
std::string folded(std::string_view text);
// The words MySQL's talvane_search_add() stores for a text, cut here the
// same way: combining marks dropped, breaks at every run of characters other
// than letters, digits and private-use ones, each word's first 64
// characters. The search's build cuts stored rows with it.
std::vector<std::string> stored_words(std::string_view text);

// A save on SQLite writes many rows of one candidate in one transaction:
// these statements (each taking the candidate's id once) before its child
// rows are written and after, so that the candidate's search document is
// made once instead of once per row. Empty when the store has no search.
struct SearchDeferral {
    std::vector<std::string> before;
    std::vector<std::string> after;
};
SearchDeferral sqlite_search_deferral(bool search_present);
// The names of the search's own triggers on SQLite, whose whole work on a
// save is the candidate's document that the deferral's statements make.
const std::vector<std::string>& sqlite_search_triggers();

// A connection for a save: get_connection(), except that on SQLite it is,
// when the store has no triggers but the search's own, one of the kept
// connections whose triggers are off: the save's rows then do no search work
// row by row, and the deferral's statements make the document. Throws as
// get_connection() does.
UniversalConnection get_save_connection();

// One CSV cell: quoted when it holds a comma, a quote or a line break, quotes
// doubled, a leading "'" before a formula-like beginning.
std::string csv_cell(std::string_view text);
// Cells joined by commas, ended by CRLF.
void write_csv_line(std::ostream& out, const std::vector<std::string>& cells);

}  // namespace db

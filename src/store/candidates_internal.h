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

// A save on SQLite writes many rows of one candidate in one transaction, on
// a connection whose triggers are off (get_save_connection()): none of its
// rows does search work, and at its end these statements (each taking the
// candidate's id once) make the candidate's search document, once. Empty
// when the store has no search.
std::vector<std::string> sqlite_document_statements(bool search_present);

// A connection for a save: get_connection(), except that on SQLite it is one
// of the kept connections whose triggers are off, so the save keeps the
// search document itself. Throws as get_connection() does.
UniversalConnection get_save_connection();

// One CSV cell: quoted when it holds a comma, a quote or a line break, quotes
// doubled, a leading "'" before a formula-like beginning.
std::string csv_cell(std::string_view text);
// Cells joined by commas, ended by CRLF.
void write_csv_line(std::ostream& out, const std::vector<std::string>& cells);

}  // namespace db

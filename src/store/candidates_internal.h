// Private parts of the candidate list shared by its source files.
#pragma once

#include <iosfwd>
#include <optional>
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

// How a save keeps the candidate search up to date on its connection.
enum class SaveSearch {
    // Nothing for the save to do: MySQL's triggers keep the word table,
    // SQLite's fire for each row (a schema that could not be read), or the
    // store has no search.
    by_engine,
    // SQLite, whose triggers fire for the save's rows: the deferral's
    // statements around the rows (see sqlite_search_deferral()).
    deferred,
    // SQLite, a connection whose triggers are off: the save writes the
    // candidate's document itself, once its rows are written (see
    // write_sqlite_document()).
    document_at_end,
};

struct SaveConnection {
    UniversalConnection conn;
    SaveSearch search = SaveSearch::by_engine;
};

// A connection for a save: get_connection(), except that on SQLite it is,
// when the store has no triggers but the search's own, one of the kept
// connections whose triggers are off: the save's rows then do no search work
// row by row, and the save makes the document. What the schema holds is
// read once per change of the schema. Throws as get_connection() does.
SaveConnection get_save_connection();

// The texts of a candidate's search document, column by column, as the
// document's view makes them from the candidate's rows: the person's name,
// e-mail, phone and summary joined by blanks; the location; and of each kind
// of row, each row's searched columns joined by blanks, the rows joined by
// blanks too (none when the candidate has no such row).
struct SearchDocument {
    std::string person;
    std::optional<std::string> current_location;
    std::optional<std::string> experiences;
    std::optional<std::string> educations;
    std::optional<std::string> projects;
    std::optional<std::string> certifications;
    std::optional<std::string> skills;
};
// Makes candidate `candidate_id`'s document on SQLite from `document`, in
// the cursor's transaction, in place of any it had: among the latest saves'
// documents, which this save moves into the store's FTS5 table once they are
// many. Throws db::Error.
void write_sqlite_document(UniversalCursor& cur, long long candidate_id,
                           const SearchDocument& document);
// The same from the candidate's stored rows, through the document's view.
void rebuild_sqlite_document(UniversalCursor& cur, long long candidate_id);
// The statements with which a search's SQLite connection makes its own FTS5
// table, temp.talvane_search_recent_documents, of the latest saves'
// documents (those not yet among the store's), as the search's snapshot of
// the file holds them. The last one fails on a store without them.
const std::vector<std::string>& sqlite_recent_documents();

// One CSV cell: quoted when it holds a comma, a quote or a line break, quotes
// doubled, a leading "'" before a formula-like beginning.
std::string csv_cell(std::string_view text);
// Cells joined by commas, ended by CRLF.
void write_csv_line(std::ostream& out, const std::vector<std::string>& cells);

}  // namespace db

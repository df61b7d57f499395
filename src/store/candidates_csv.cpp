// The CSV form of the candidate list: RFC 4180 cells and lines, and the
// header every export starts with.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "candidates.h"
#include "candidates_internal.h"

namespace db {

// Turns raw cell texts into CSV lines and supplies the header names, beside the members of the
// list's error type. write_csv_line() passes each text through csv_cell(), so callers hand over
// unescaped text: a cell escaped beforehand would have its quotes doubled again.
CandidatesError::CandidatesError(Kind kind, const std::string& message)
    : std::runtime_error(message), _kind(kind) {}

CandidatesError::Kind CandidatesError::kind() const noexcept {
    return _kind;
}

const std::vector<std::string>& csv_columns() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> COLUMNS = {"ID",
                                                     "Name",
                                                     "Current title",
                                                     "Current employer",
                                                     "Location",
                                                     "Years of experience",
                                                     "Skills",
                                                     "E-mail",
                                                     "Phone",
                                                     "Added"};
    return COLUMNS;
}

// The apostrophe goes in before the quoting test, so it lands inside the quotes: =A1,"x" becomes
// "'=A1,""x""". Empty text gives an empty cell without quotes.
std::string csv_cell(std::string_view text) {
    std::string cell;
    // A spreadsheet reads a cell that begins with one of these as a formula.
    const bool formula_like = !text.empty() && (text.front() == '=' || text.front() == '+' ||
                                                text.front() == '-' || text.front() == '@');
    std::string value;
    if (formula_like) {
        value.push_back('\'');
    }
    value.append(text);
    const bool quoted = value.find_first_of(",\"\r\n") != std::string::npos;
    if (!quoted) {
        return value;
    }
    // Room for the two enclosing quotes; doubled inner quotes may still make the string grow.
    cell.reserve(value.size() + 2);
    cell.push_back('"');
    for (const char c : value) {
        if (c == '"') {
            cell.push_back('"');
        }
        cell.push_back(c);
    }
    cell.push_back('"');
    return cell;
}

void write_csv_line(std::ostream& out, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            out << ',';
        }
        out << csv_cell(cells[i]);
    }
    // Written out in full, so `out` must not translate line ends: a text-mode stream on Windows
    // would produce CR CR LF.
    out << "\r\n";
}

}  // namespace db

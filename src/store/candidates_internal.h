// Private parts of the candidate list shared by its source files.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// One CSV cell: quoted when it holds a comma, a quote or a line break, quotes
// doubled, a leading "'" before a formula-like beginning.
std::string csv_cell(std::string_view text);
// Cells joined by commas, ended by CRLF.
void write_csv_line(std::ostream& out, const std::vector<std::string>& cells);

}  // namespace db

#pragma once
// The `resume-parser parse` command: parses files without storing them and
// prints their records. This is how people check what a resume gives and how
// the parser is measured on a set of documents.

#include <string>
#include <vector>

namespace parser {

// args are the command's arguments after "parse". Returns the exit status:
// 0 when every file gave a record, 1 when some did not, 2 on bad options.
int run_parse_command(std::vector<std::string> args);

}  // namespace parser

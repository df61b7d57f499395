#pragma once
// The `resume-parser serve` command: reads its options, sets the candidate
// store up as the desktop program does, and runs the service until SIGINT or
// SIGTERM.

#include <string>
#include <vector>

namespace parser {

extern const char* const SERVE_USAGE;

// args are the command's arguments after "serve". Returns the exit status:
// 0 after an interrupt, 1 when the service cannot start, 2 on bad options.
int run_serve_command(std::vector<std::string> args);

}  // namespace parser

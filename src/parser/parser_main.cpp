// resume-parser: the resume parser as a program. Each command's code lives in
// its own file; this file only picks the command and prints the usage.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "service/parse_command.h"
#include "service/serve_command.h"
#include "service/worker.h"

#ifndef RESUME_PARSER_VERSION
// Used when the build does not define the macro; --version then prints "resume-parser unknown".
#define RESUME_PARSER_VERSION "unknown"
#endif

namespace {

// One text for three cases: asked for with --help, it goes to standard output with status 0; after
// a missing or unknown command it goes to standard error with status 2, so it never mixes with a
// command's output.
constexpr std::string_view usage_text =
    "Usage: resume-parser COMMAND [OPTIONS]\n"
    "\n"
    "Turns resumes (PDF or DOCX, told apart by their content) into parsed\n"
    "resume records.\n"
    "\n"
    "Commands:\n"
    "  parse FILE... [--out DIR] [--no-ocr] [--reference-month YYYY-MM]\n"
    "      Parse each FILE without storing it and print its record as JSON,\n"
    "      one object per line; with --out, write DIR/<stem>.json instead.\n"
    "      --no-ocr leaves scanned pages unread; --reference-month is the\n"
    "      month that \"Present\" and the total experience count up to\n"
    "      (default: the current month). Exit status 0 when every file gave\n"
    "      a record, 1 when some did not, 2 on bad options.\n"
    "  serve [--listen HOST:PORT] [--cert FILE --key FILE] [--storage DIR]\n"
    "        [--workers N] [--max-upload-mib N] [--worker-cpu-seconds N]\n"
    "        [--worker-memory-mib N] [--worker-timeout-seconds N] [--no-ocr]\n"
    "      Serve POST /upload-resume: parse each uploaded resume in a worker\n"
    "      process and store it in the candidate store (default listen\n"
    "      127.0.0.1:8740; plain HTTP on loopback only, HTTPS with --cert and\n"
    "      --key anywhere). 'resume-parser serve --help' lists every option.\n"
    "\n"
    "Options:\n"
    "  --help       Print this text and exit.\n"
    "  --version    Print the program's version and exit.\n"
    "\n"
    "'resume-parser COMMAND --help' prints the help of one command.\n";

}  // namespace

// Returns 2 for a missing or unknown command and 0 for help and version; otherwise the chosen
// command's own return value becomes the exit status.
int main(int argc, char** argv) {
    // Skips argv[0], the program's name, so a call without arguments gives an empty list.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << usage_text;
        return 2;
    }
    // A copy, because the erase below destroys the element it is taken from.
    const std::string command = args.front();
    // Each command gets just its own arguments: "parse a.pdf --no-ocr" reaches run_parse_command
    // as "a.pdf" and "--no-ocr".
    args.erase(args.begin());
    // Looks at the first argument alone, so "serve --help" falls through to the serve command,
    // which sees the --help itself.
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << usage_text;
        return 0;
    }
    if (command == "--version") {
        std::cout << "resume-parser " << RESUME_PARSER_VERSION << "\n";
        return 0;
    }
    if (command == "parse") return parser::run_parse_command(std::move(args));
    if (command == "serve") return parser::run_serve_command(std::move(args));
    // The service's worker processes; not for people.
    if (command == parser::WORKER_COMMAND) return parser::run_worker_command(args);
    std::cerr << "resume-parser: unknown command '" << command << "'\n\n" << usage_text;
    return 2;
}

/*
 * Turns the arguments into options and a list of files, then parses the files one after another
 * and sends each record to stdout or to a JSON file of its own. The whole argument list is read
 * before the output folder is made or a document opened, so a bad option leaves nothing behind.
 * From then on a failing file costs only its own record: its reason goes to stderr, the exit
 * status becomes 1 and the loop moves on. Records and messages stay on separate streams, so stdout
 * can be piped as it is.
 */
#include "parse_command.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string_view>
#include <system_error>

#include "parser.h"

namespace parser {

namespace {

constexpr std::string_view parse_usage =
    "Usage: resume-parser parse FILE... [--out DIR] [--no-ocr] [--reference-month YYYY-MM]\n"
    "\n"
    "Parses each FILE (PDF or DOCX, told apart by its content) without storing\n"
    "it and prints its parsed resume record as JSON, one object per line.\n"
    "\n"
    "  --out DIR                  Write DIR/<stem>.json for each file instead;\n"
    "                             DIR is made when missing.\n"
    "  --no-ocr                   Do not run OCR on pages without a text layer.\n"
    "  --reference-month YYYY-MM  The month that \"Present\" and the total\n"
    "                             experience count up to (default: this month).\n"
    "  --help                     Print this text and exit.\n"
    "\n"
    "A file that gives no record, or whose DIR/<stem>.json an earlier FILE\n"
    "of the same stem took, is named on stderr with the reason. Exit\n"
    "status: 0 when every file gave a record, 1 when some did not, 2 on bad\n"
    "options.\n";

std::string_view failure_name(Failure failure) {
    switch (failure) {
        case Failure::none:
            return "none";
        case Failure::unsupported_format:
            return "unsupported format";
        case Failure::encrypted:
            return "encrypted";
        case Failure::damaged:
            return "damaged";
        case Failure::too_large:
            return "too large";
        case Failure::no_text:
            return "no text";
        case Failure::not_a_resume:
            return "the document does not look like a resume";
    }
    // Reached only by a value outside the cases above; with no default label there, a compiler can
    // warn when a new Failure lacks its name.
    return "unknown";
}

// "YYYY-MM" with a month from 01 to 12.
bool is_month(const std::string& text) {
    // The length is checked first, which makes the fixed indexes below valid.
    if (text.size() != 7 || text[4] != '-') return false;
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u})
        if (text[i] < '0' || text[i] > '9') return false;
    // "2024-07" gives 0 * 10 + 7 = 7 and passes; "2024-13" gives 13 and is refused.
    const int month = (text[5] - '0') * 10 + (text[6] - '0');
    return month >= 1 && month <= 12;
}

// Returns the exit status for bad options, so that a caller can report and leave in one statement.
int bad_option(const std::string& message) {
    std::cerr << "resume-parser parse: " << message << "\n\n" << parse_usage;
    return 2;
}

}  // namespace

int run_parse_command(std::vector<std::string> args) {
    std::vector<std::filesystem::path> files;
    std::filesystem::path out_dir;
    ParseOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << parse_usage;
            return 0;
        }
        if (arg == "--out" || arg == "--reference-month") {
            // Checked before `++i` below steps onto the value: with "--out" as the last of three
            // arguments, i is 2 and 2 + 1 >= 3 ends here instead of reading past the end.
            if (i + 1 >= args.size()) return bad_option(arg + " needs a value");
            const std::string& value = args[++i];
            if (arg == "--out") {
                out_dir = value;
            } else {
                if (!is_month(value))
                    return bad_option("--reference-month takes YYYY-MM, not '" + value + "'");
                options.reference_month = value;
            }
        } else if (arg == "--no-ocr") {
            options.allow_ocr = false;
        } else if (arg.size() > 1 && arg.front() == '-' && arg != "--") {
            // A lone "-" does not come here, being one character long; it is taken as a file name.
            return bad_option("unknown option '" + arg + "'");
        } else if (arg == "--") {
            // Everything after "--" is a file, even a name such as "-cv.pdf". The loop advances
            // the outer index to the end, so the outer loop stops too.
            for (++i; i < args.size(); ++i) files.emplace_back(args[i]);
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.empty()) return bad_option("no FILE given");
    if (!out_dir.empty()) {
        std::error_code ec;
        // A folder that already exists is no error here.
        std::filesystem::create_directories(out_dir, ec);
        if (ec) {
            std::cerr << "resume-parser parse: cannot make " << out_dir.string() << ": "
                      << ec.message() << "\n";
            return 1;
        }
    }

    // Only ever goes from 0 to 1, so a later success cannot hide an earlier failure.
    int status = 0;
    // Two files of one stem (a/cv.pdf and b/cv.pdf, cv.pdf and cv.docx)
    // would share their record's name: the later one is named on stderr
    // rather than written over the record of the first.
    std::map<std::filesystem::path, std::filesystem::path> written;
    for (const auto& file : files) {
        ParseOutcome outcome;
        std::error_code ec;
        // With the error_code overload a path that cannot be examined gives false instead of
        // throwing, which would end the run for the remaining files.
        if (!std::filesystem::is_regular_file(file, ec)) {
            std::cerr << file.string() << ": not a readable file\n";
            status = 1;
            continue;
        }
        outcome = parse_resume_file(file, options);
        if (outcome.failure != Failure::none) {
            std::cerr << file.string() << ": " << failure_name(outcome.failure);
            if (!outcome.detail.empty()) std::cerr << ": " << outcome.detail;
            std::cerr << "\n";
            status = 1;
            continue;
        }
        // Text from a document is not always valid UTF-8 after all; a bad
        // byte must not cost the whole record.
        const std::string text = outcome.record.dump(out_dir.empty() ? -1 : 2, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
        if (out_dir.empty()) {
            // The dump has no indent here, so a record takes one line; the flush hands it on
            // before the next, possibly slow, parse.
            std::cout << text << "\n" << std::flush;
            continue;
        }
        const auto target = out_dir / (file.stem().string() + ".json");
        if (const auto earlier = written.find(target); earlier != written.end()) {
            std::cerr << file.string() << ": not written, " << target.string()
                      << " holds the record of " << earlier->second.string() << "\n";
            status = 1;
            continue;
        }
        written.emplace(target, file);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << text << "\n";
        // Closing writes out what is still buffered, so a failure at that point also shows in the
        // check below.
        out.close();
        if (!out) {
            std::cerr << target.string() << ": cannot write\n";
            status = 1;
        }
    }
    return status;
}

}  // namespace parser

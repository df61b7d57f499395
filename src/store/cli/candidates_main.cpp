// resume-candidates: the stored candidates on the command line (search, show,
// delete, export), through the store's candidate list (candidates.h). It
// sets the store up as the desktop program does.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "candidates.h"
#include "db.h"
#include "platform.h"

#ifndef RESUME_VERSION
// Used when the build does not define the version itself.
#define RESUME_VERSION "0.0.0"
#endif

namespace {

using nlohmann::json;

// Printed to standard error after a usage error, and to standard output ahead of HELP when help is
// asked for.
constexpr const char* USAGE =
    "usage: resume-candidates search [WORD...] [--skill NAME]... [--location TEXT] "
    "[--min-years N] [--since YYYY-MM-DD] [--limit N] [--offset N] [--format table|json|csv]\n"
    "       resume-candidates show ID [--format table|json]\n"
    "       resume-candidates delete ID... [--yes]\n"
    "       resume-candidates export FILE [search options]\n";

// The defaults and exit statuses named here are a promise to scripts, so a change to the parser or
// the return values must be carried over to this text.
constexpr const char* HELP =
    "The candidates in the store (the DB_* settings and .env files, MySQL or resumes.db in\n"
    "the application directory, as the desktop program sets it up).\n"
    "\n"
    "Commands:\n"
    "  search    the matches, newest first (every WORD a whole word of the candidate, the\n"
    "            last also a word's beginning; case and accents folded)\n"
    "  show      one candidate's whole record\n"
    "  delete    remove candidates with all their rows and local resume files\n"
    "  export    write every match as CSV to FILE\n"
    "\n"
    "Options:\n"
    "  --skill NAME        must have this skill (by its whole name; repeatable)\n"
    "  --location TEXT     words within the location\n"
    "  --min-years N       at least N years of experience\n"
    "  --since YYYY-MM-DD  added on or after this day\n"
    "  --limit N           at most N rows (search: 50 by default; 0 means all)\n"
    "  --offset N          skip the first N rows\n"
    "  --format FORMAT     table (default), json or csv\n"
    "  --yes               delete without asking\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 done, 1 the store failed or ids were not found, 2 a bad option or value.\n";

// Marks a mistake in the command line. main turns it into status 2 with the usage text, and must
// catch it before std::exception, which would also match it and give status 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command line after parsing. Positional arguments stay uninterpreted here because their
// meaning depends on the command: search words, ids, or a file name followed by words.
struct Options {
    std::string command;
    std::vector<std::string> positional;
    db::CandidateQuery query;
    // Tells an explicit --limit from the query's default, which export replaces with no limit.
    bool limit_given = false;
    std::string format = "table";
    bool yes = false;
};

// Reads a non-negative decimal number that fills the whole text; `what` names the value in the
// error message.
long long _whole(const std::string& text, const std::string& what) {
    long long n = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, n);
    // from_chars accepts neither a plus sign nor leading blanks. It stops at the first character
    // it can't use, so "12abc" fails on the end check, and a number too large for long long fails
    // on the error code.
    if (text.empty() || error != std::errc() || stop != end || n < 0) {
        throw UsageError(what + " must be a whole number, not '" + text + "'");
    }
    return n;
}

double _number(const std::string& text, const std::string& what) {
    char* end = nullptr;
    // strtod reports a range error through errno and does not reset it on success, so an old value
    // would look like a failure here.
    errno = 0;
    const double d = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan", which the finite check turns away; "1e999" is caught
    // through errno.
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(d)) {
        throw UsageError(what + " must be a number, not '" + text + "'");
    }
    return d;
}

// Splits the arguments into options and positionals. Options may stand before, between or after
// the positionals, but the command must come first. A repeated --skill adds to the list; for the
// other options that take a value, the last one wins.
Options _parse(int argc, char** argv) {
    Options options;
    if (argc < 2) {
        throw UsageError("a command is missing");
    }
    options.command = argv[1];
    bool only_positional = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Anything not starting with two hyphens is positional, including "-" and "-5". After a
        // bare "--", so is the rest of the line, which lets a search word begin with hyphens.
        if (only_positional || arg.size() < 2 || arg.rfind("--", 0) != 0) {
            options.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positional = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // The split is at the first equals sign, so "--skill=a=b" gives the value "a=b", and
        // "--skill=" gives an empty value rather than a missing one.
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Yields the text after the equals sign or else consumes the next argument, whatever it
        // looks like. It advances the loop's index, so a branch must call it just once.
        auto value = [&]() -> std::string {
            if (inline_value) {
                return *inline_value;
            }
            if (i + 1 >= argc) {
                throw UsageError(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--yes") {
            if (inline_value) {
                throw UsageError("--yes takes no value");
            }
            options.yes = true;
        } else if (arg == "--skill") {
            options.query.skills.push_back(value());
        } else if (arg == "--location") {
            options.query.location = value();
        } else if (arg == "--min-years") {
            options.query.min_years = _number(value(), "--min-years");
        } else if (arg == "--since") {
            options.query.since = value();
        } else if (arg == "--limit") {
            options.query.limit = _whole(value(), "--limit");
            options.limit_given = true;
        } else if (arg == "--offset") {
            options.query.offset = _whole(value(), "--offset");
        } else if (arg == "--format") {
            options.format = value();
            // Checked while parsing, so later code can treat a format that is neither json nor csv
            // as table.
            if (options.format != "table" && options.format != "json" && options.format != "csv") {
                throw UsageError("unknown format '" + options.format + "'");
            }
        } else {
            throw UsageError("unknown option " + arg);
        }
    }
    return options;
}

long long _id(const std::string& text) {
    return _whole(text, "an id");
}

// Prints the years without trailing zeros: 2.5 goes from "2.500000" to "2.5", and 10 from
// "10.000000" through "10." to "10". An absent value gives an empty cell, while zero prints as
// "0".
std::string _years(const std::optional<double>& years) {
    if (!years) {
        return "";
    }
    std::string text = std::to_string(*years);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// A stored text as the table and the record show it, with the log's escapes:
// file names come from whatever the download folder held and parsed texts
// from any document, and neither may break a row in two, move its columns or
// send the terminal a command.
std::string _shown(std::string_view text) {
    return platform::escape_controls(text, platform::Tabs::ESCAPED);
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, which have the form
// 10xxxxxx. "José" with a precomposed é is five bytes but counts as four.
std::size_t _width(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

// At most `limit` characters, cut with an ellipsis.
std::string _cut(const std::string& text, std::size_t limit) {
    if (_width(text) <= limit) {
        return text;
    }
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // One place is kept for the ellipsis, so a limit of 5 turns "abcdefg" into "abcd…".
            // The cut falls on the first byte of a character and can't split one. The limit must
            // be at least 1, or the subtraction wraps around.
            if (chars == limit - 1) {
                return text.substr(0, i) + "\xE2\x80\xA6";
            }
            ++chars;
        }
    }
    return text;
}

// Builds all cells first, because a column's width is known only once its longest cell has been
// seen. The heading is the first line and counts towards the widths.
void _print_table(const std::vector<db::CandidateRow>& rows, long long total) {
    std::vector<std::vector<std::string>> table = {{"ID", "Name", "Title", "Employer", "Location",
                                                    "Years", "Skills", "E-mail", "Phone", "Added"}};
    for (const auto& row : rows) {
        std::string skills;
        for (std::size_t i = 0; i < row.skills.size() && i < 5; ++i) {
            skills += (i == 0 ? "" : ", ") + row.skills[i];
        }
        // Escaping comes before cutting, since an escape is longer than the character it replaces
        // and would push a cell past its limit. Phone and date are not cut, so their columns grow
        // with the longest value.
        table.push_back({std::to_string(row.id), _cut(_shown(row.name), 28),
                         _cut(_shown(row.current_title), 24),
                         _cut(_shown(row.current_employer), 20), _cut(_shown(row.location), 20),
                         _years(row.years), _cut(_shown(skills), 36), _cut(_shown(row.email), 30),
                         _shown(row.phone), _shown(row.created_at)});
    }
    std::vector<std::size_t> widths(table.front().size(), 0);
    for (const auto& line : table) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            widths[i] = std::max(widths[i], _width(line[i]));
        }
    }
    for (const auto& line : table) {
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            out += line[i];
            if (i + 1 < line.size()) {
                // Padding is worked out from the character count, because a byte count would shift
                // columns after accented text. A 4-character cell in a column 10 wide gets 8
                // blanks, two of them the gap.
                out += std::string(widths[i] - _width(line[i]) + 2, ' ');
            }
        }
        // An empty last cell would otherwise leave the padding of the column before it at the end
        // of the line.
        out.erase(out.find_last_not_of(' ') + 1);
        std::cout << out << "\n";
    }
    std::cout << rows.size() << " of " << total << " candidates\n";
}

// Values go out unescaped and uncut, as JSON does its own quoting. Unknown years become null,
// which keeps them apart from zero.
json _row_json(const db::CandidateRow& row) {
    return {{"id", row.id},
            {"name", row.name},
            {"current_title", row.current_title},
            {"current_employer", row.current_employer},
            {"email", row.email},
            {"phone", row.phone},
            {"current_location", row.location},
            {"total_experience_years", row.years ? json(*row.years) : json(nullptr)},
            {"skills", row.skills},
            {"created_at", row.created_at}};
}

// With the replace handler, invalid UTF-8 in a stored text becomes the replacement character; the
// default handler would throw and lose the whole output.
std::string _dump(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// Expects the search words already joined in the query, which _run does. CSV is written straight
// to standard output by the store's export function, without building the row list here.
int _search(const Options& options) {
    if (options.format == "csv") {
        db::export_candidates_csv(options.query, std::cout);
        return 0;
    }
    const auto rows = db::search_candidates(options.query);
    if (options.format == "json") {
        json out = json::array();
        for (const auto& row : rows) {
            out.push_back(_row_json(row));
        }
        std::cout << _dump(out) << "\n";
        return 0;
    }
    // The table's closing line needs the total, so this format makes a second call to the store.
    _print_table(rows, db::count_candidates(options.query));
    return 0;
}

// A value of the record as the record and the delete prompt show it.
std::string _text(const json& value) {
    // Null becomes empty text, which _print_record takes as a sign to leave the field out.
    if (value.is_null()) {
        return "";
    }
    return _shown(value.is_string() ? value.get<std::string>()
                                    : value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Prints the single fields in a fixed order, then the lists with one line per item, then the
// skills on one line. Fields with no text are left out.
void _print_record(const json& record) {
    for (const char* key : {"id", "name", "email", "phone", "current_location",
                            "total_experience_years", "linkedin_url", "github_url", "portfolio_url",
                            "notice_period", "created_at", "profile_summary"}) {
        // A missing key is read as null and skipped, unlike the lists below, where at() throws if
        // the key is absent.
        const std::string text = _text(record.value(key, json(nullptr)));
        if (!text.empty()) {
            std::cout << key << ": " << text << "\n";
        }
    }
    for (const char* list :
         {"experiences", "educations", "projects", "certifications", "resumes"}) {
        const json& items = record.at(list);
        if (items.empty()) {
            continue;
        }
        std::cout << list << ":\n";
        for (const json& item : items) {
            std::string line;
            for (const auto& [key, value] : item.items()) {
                const std::string text = _text(value);
                // Descriptions are left out of the one-line summary; the json format still prints
                // them.
                if (!text.empty() && key != "description") {
                    line += (line.empty() ? "" : "; ") + _shown(key) + ": " + text;
                }
            }
            std::cout << "  - " << line << "\n";
        }
    }
    std::string skills;
    for (const json& skill : record.at("skills")) {
        skills += (skills.empty() ? "" : ", ") + _text(skill);
    }
    if (!skills.empty()) {
        std::cout << "skills: " << skills << "\n";
    }
}

// Returns 1 when the id isn't stored, so a script can tell that from a malformed id, which gives
// 2.
int _show(const Options& options) {
    if (options.positional.size() != 1) {
        throw UsageError("show takes one id");
    }
    if (options.format == "csv") {
        throw UsageError("show prints table or json");
    }
    const long long id = _id(options.positional.front());
    const auto record = db::candidate_detail(id);
    if (!record) {
        std::cerr << "resume-candidates: no candidate with id " << id << "\n";
        return 1;
    }
    if (options.format == "json") {
        std::cout << _dump(*record) << "\n";
    } else {
        _print_record(*record);
    }
    return 0;
}

// Asks for confirmation unless --yes was given, then reports what the store deleted. Prompts and
// refusals go to standard error, leaving standard output to the results.
int _delete(const Options& options) {
    if (options.positional.empty()) {
        throw UsageError("delete takes one or more ids");
    }
    // Every id is converted before anything is deleted, so one bad id stops the whole command.
    std::vector<long long> ids;
    for (const std::string& text : options.positional) {
        ids.push_back(_id(text));
    }
    if (!options.yes) {
        // Without a terminal nobody can answer, and piped input could be taken for a confirmation,
        // so the command refuses instead of asking.
        if (::isatty(STDIN_FILENO) == 0) {
            std::cerr << "resume-candidates: not deleting: standard input is not a terminal; "
                         "add --yes to delete without asking\n";
            return 1;
        }
        for (const long long id : ids) {
            // Looked up so the user sees names and addresses, not just numbers, before agreeing.
            // An unknown id is shown but doesn't stop the command.
            const auto record = db::candidate_detail(id);
            if (record) {
                std::cerr << "  " << id << "  " << _text(record->at("name")) << "  "
                          << _text(record->at("email")) << "\n";
            } else {
                std::cerr << "  " << id << "  (not stored)\n";
            }
        }
        std::cerr << "Delete these candidates with all their rows and resume files? [y/N] ";
        std::string answer;
        std::getline(std::cin, answer);
        // Anything else counts as no, including an empty line or end of input, which leaves the
        // answer empty.
        if (answer != "y" && answer != "Y" && answer != "yes") {
            std::cerr << "Nothing deleted.\n";
            return 1;
        }
    }
    const db::DeleteResult result = db::delete_candidates(ids);
    for (const long long id : result.deleted) {
        std::cout << "Deleted candidate " << id << ".\n";
    }
    for (const std::string& file : result.removed_files) {
        std::cout << "Removed " << file << "\n";
    }
    // Unknown ids don't undo the deletions reported above, but the status is still 1. With ids 3
    // and 99 where only 3 is stored, 3 is reported as deleted and 99 as not found.
    if (!result.missing.empty()) {
        std::string missing;
        for (const long long id : result.missing) {
            missing += (missing.empty() ? "" : ", ") + std::to_string(id);
        }
        std::cerr << "resume-candidates: no candidate with id " << missing << "\n";
        return 1;
    }
    return 0;
}

// Takes its own copy of the options because it rewrites the query's words and limit.
int _export(Options options) {
    if (options.positional.empty()) {
        throw UsageError("export takes a file name");
    }
    options.query.words.clear();
    // The first positional is the file, so words start at index 1: "export out.csv java berlin"
    // searches for "java berlin".
    for (std::size_t i = 1; i < options.positional.size(); ++i) {
        options.query.words += (options.query.words.empty() ? "" : " ") + options.positional[i];
    }
    if (!options.limit_given) {
        // Zero means no limit, so an export covers every match unless --limit was given.
        options.query.limit = 0;
    }
    std::ofstream out(options.positional.front(), std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "resume-candidates: cannot write " << options.positional.front() << "\n";
        return 1;
    }
    const long long written = db::export_candidates_csv(options.query, out);
    // Closing flushes the buffer, so an error such as a full disk may show only now. The stream
    // has to be checked after this, not before.
    out.close();
    if (!out) {
        std::cerr << "resume-candidates: writing " << options.positional.front() << " failed\n";
        return 1;
    }
    std::cerr << "Wrote " << written << " candidates to " << options.positional.front() << "\n";
    return 0;
}

// Dispatches on a command name that main has already checked, which is why the last return can
// assume export.
int _run(const Options& options) {
    if (options.command == "search") {
        // The options are const here, so the joined words go into a copy.
        Options search = options;
        search.query.words.clear();
        for (const std::string& word : options.positional) {
            search.query.words += (search.query.words.empty() ? "" : " ") + word;
        }
        return _search(search);
    }
    if (options.command == "show") {
        return _show(options);
    }
    if (options.command == "delete") {
        return _delete(options);
    }
    return _export(options);
}

}  // namespace

int main(int argc, char** argv) {
    // Help and version are answered before parsing and before the store is set up, so they work
    // without a reachable database.
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h" || first == "help") {
        std::cout << USAGE << "\n" << HELP;
        return 0;
    }
    if (first == "--version") {
        std::cout << "resume-candidates " << RESUME_VERSION << "\n";
        return 0;
    }
    Options options;
    try {
        options = _parse(argc, argv);
        if (options.command != "search" && options.command != "show" &&
            options.command != "delete" && options.command != "export") {
            throw UsageError("unknown command '" + options.command + "'");
        }
        // Values are checked before the store is set up: a bad value is a
        // usage error even when the store is away.
        if (options.query.since && !db::is_calendar_date(*options.query.since)) {
            throw UsageError("not a date (YYYY-MM-DD): '" + *options.query.since + "'");
        }
        if (options.command == "show" || options.command == "delete") {
            for (const std::string& text : options.positional) {
                // Called for its exception alone; the commands convert the ids again when they
                // run.
                _id(text);
            }
        }
    } catch (const UsageError& error) {
        std::cerr << "resume-candidates: " << error.what() << "\n" << USAGE;
        return 2;
    }
    // A nonzero result is passed on as the program's exit status, and no command runs.
    if (const int status = db::load_store_for_program(); status != 0) {
        return status;
    }
    try {
        return _run(options);
    } catch (const UsageError& error) {
        // Reached by checks made inside the commands, such as show without exactly one id or
        // export without a file name.
        std::cerr << "resume-candidates: " << error.what() << "\n" << USAGE;
        return 2;
    } catch (const db::QueryError& error) {
        // A query the store rejects is treated like a bad option, with the usage text and status
        // 2, while other failures below give 1.
        std::cerr << "resume-candidates: " << error.what() << "\n" << USAGE;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "resume-candidates: " << error.what() << "\n";
        return 1;
    }
}

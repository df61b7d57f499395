// The candidate list on both engines: rows written by plain SQL into the
// eight tables, as another program would, are searched (words, accents in
// either normal form, prefixes, query-syntax characters, filters), sorted,
// paged, read whole, exported as CSV (read back with an RFC 4180 reader) and
// deleted; the search follows plain SQL updates and deletes, and is built for
// a store that had none.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "candidates.h"
#include "db.h"
#include "save_to_db.h"
#include "store_test_support.h"

namespace {

using store_test::run;
using Ids = std::vector<long long>;

// Each accented letter here is one code point: C3 A9 is é and C3 81 is Á in UTF-8. The next
// constant spells its accents as a base letter plus a combining mark, so the two together cover
// both normal forms of stored text.
const std::string JOSE_COMPOSED = "Jos\xC3\xA9 \xC3\x81lvarez";
// CC 88 is the combining diaeresis and CC 8A the combining ring, each written after its base
// letter. The literal is cut before "berg" because a hex escape takes in all hex digits that
// follow it: 'b' and 'e' are hex digits and would be read as part of \x8A.
const std::string ZOE_DECOMPOSED =
    "Zoe\xCC\x88 A\xCC\x8A"
    "berg";

// Gives the digest as 64 lower-case hex characters, two for each of the 32 bytes. The delete tests
// use the result both as a file's name and as the file_hash of its resume row, so that name, row
// and content agree.
std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    const char* digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first, then the low four: the byte 0xA7 adds 'a' and then '7'.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// An RFC 4180 reader, strict: quoted cells with doubled quotes, CRLF ends a
// record, nothing else ends one.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
    // The reader is a small state machine: `cell` grows character by character, a comma moves it
    // into `record`, and a CRLF moves the record into `records`. While `quoted` is set, commas and
    // line ends are plain text. For example a,"b""c" followed by CRLF gives one record with the
    // cells a and b"c.
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string cell;
    std::size_t i = 0;
    bool quoted = false;
    while (i < text.size()) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote has to be tested before the single one. In the other order the
            // first quote of a pair would close the cell and the rest of its text would be read as
            // unquoted. The bounds check comes first so that a quote at the very end of the text
            // counts as a closing one.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                i += 2;
            } else if (c == '"') {
                quoted = false;
                ++i;
            } else {
                cell += c;
                ++i;
            }
        } else if (c == '"' && cell.empty()) {
            // A quote opens a quoted cell only while the cell is still empty. One that comes after
            // other characters, as in a"b, falls through to the last branch and is kept as text.
            quoted = true;
            ++i;
        } else if (c == ',') {
            record.push_back(cell);
            cell.clear();
            ++i;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // The cell before the line end is pushed even when it is empty, so a record that ends
            // in a comma keeps its last empty column. A carriage return without a line feed after
            // it does not come here; it becomes part of the cell.
            record.push_back(cell);
            cell.clear();
            records.push_back(record);
            record.clear();
            i += 2;
        } else {
            // EXPECT is used because the ASSERT macros return without a value and so can't be used
            // in a function that returns one. Reading goes on after a failure, and the caller
            // still gets the records to compare.
            EXPECT_NE(c, '\n') << "a bare line feed outside a quoted cell at " << i;
            cell += c;
            ++i;
        }
    }
    EXPECT_FALSE(quoted) << "the text ends inside a quoted cell";
    // Both buffers are cleared at each CRLF, so anything left in them here is text that no line
    // end closed.
    EXPECT_TRUE(cell.empty() && record.empty()) << "the last record does not end in CRLF";
    return records;
}

// What one run of the command line left behind. The status stays -1 when the fork or the wait
// failed or the process was ended by a signal, so it can't be mistaken for an exit code, which
// lies between 0 and 255.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads a whole file without changing its bytes, which matters for the CRLF and the byte-order
// mark of the CSV tests. A file that can't be opened gives an empty string and not an error.
std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `program` with `args` in `folder`, the environment `env` alone and
// standard input from /dev/null (not a terminal).
Outcome run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& folder, const std::vector<std::string>& env) {
    // Output goes to files and not through pipes, so the parent can simply wait for the child and
    // read afterwards; a pipe that nobody reads could fill up and block both. The files are cut to
    // nothing at the start of each run, and their text is copied into the returned Outcome.
    const auto out_file = folder / "stdout.txt";
    const auto err_file = folder / "stderr.txt";
    // The strings own the bytes and the second vector only points into them. The text vector has
    // to be complete before the first pointer is taken, since growing it could move the strings.
    // Both vectors are built before the fork, so the child doesn't have to allocate memory, which
    // is not allowed to be relied on after a fork in a process with several threads.
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    // execve finds the end of the arguments by this null pointer, and that of the environment by
    // the one added to `envp` below.
    argv.push_back(nullptr);
    // A copy is needed because `env` is const while execve takes pointers to non-const characters.
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& entry : env_text) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The chain stops at the first step that fails, and the child then leaves with 127, the
        // code a shell gives for a command it can't run; a failed execve ends the same way. _exit
        // is used so that the child neither runs the test process's exit handlers nor flushes its
        // copied output buffers a second time.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || ::chdir(folder.c_str()) != 0) {
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    // The status is decoded only when the fork worked, the wait returned this very child and the
    // child ended by itself. In the other cases the outcome keeps its -1. Since the wait comes
    // before the reading, both files are complete when they are read.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    }
    outcome.out = slurp(out_file);
    outcome.err = slurp(err_file);
    return outcome;
}

// The base fixture gives each test a fresh store on the engine of its parameter, and this one
// fills it with three known candidates. The expected ids throughout the tests rest on those rows,
// so a changed word, date or skill in them can alter the result of many tests. The static helpers
// turn search results into id lists that compare directly.
class Candidates : public store_test::EngineTest {
protected:
    void SetUp() override {
        store_test::EngineTest::SetUp();
        // A skip or a fatal failure in the base SetUp leaves that function alone, not this one.
        // Without the check the rows would be written although no store had been set up for the
        // test.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        insert_rows();
    }

    // Adds a skill and reads its id back by name, since run() returns nothing. at() throws when no
    // row comes back and std::get throws when the id is not an integer, so a broken insert ends
    // the test here and not at a later, less clear point.
    long long skill(const std::string& name) {
        run("INSERT INTO talvane_skills (name) VALUES (%s)", {name});
        const auto rows =
            store_test::query("SELECT id FROM talvane_skills WHERE name = %s", {name});
        return std::get<long long>(rows.at(0).at(0));
    }

    // Ties a skill to a candidate. Both rows should be stored first, because the MySQL tables
    // check their foreign keys.
    void link(long long candidate, long long skill_id) {
        run("INSERT INTO talvane_candidate_skills (candidate_id, skill_id) VALUES (%s, %s)",
            {candidate, skill_id});
    }

    // Three candidates, written as another program would, ids 1 to 3 in the
    // order they were added.
    void insert_rows() {
        // The candidates come before the rows that refer to them. Ids and dates are both given by
        // hand and rise together, so "newest first" means 3, 2, 1. Years of experience are 7 for
        // candidate 1, none for candidate 2 and 3 for candidate 3, which lets the tests tell a
        // missing figure from a low one.
        run("INSERT INTO talvane_candidates (id, name, email, phone, current_location, "
            "total_experience_years, profile_summary, created_at) VALUES (1, %s, "
            "'jose.alvarez@example.com', '+44 20 7946 0958', %s, 7, "
            "'Backend developer (C++) AND NEAR networks', '2024-01-10 09:00:00')",
            {JOSE_COMPOSED, std::string("S\xC3\xA3o Paulo, Brazil")});
        run("INSERT INTO talvane_candidates (id, name, email, current_location, created_at) "
            "VALUES (2, %s, 'zoe@example.org', 'San Francisco', '2024-03-05 12:00:00')",
            {ZOE_DECOMPOSED});
        // This row carries the awkward characters: quotes, a comma and an apostrophe in the name,
        // a phone number that begins with a plus sign, and a summary with dash, percent and star.
        // The doubled apostrophe is SQL's way to write one inside a literal.
        run("INSERT INTO talvane_candidates (id, name, email, phone, current_location, "
            "total_experience_years, profile_summary, created_at) VALUES (3, "
            "'Mary \"Mo\" O''Brien, Jr.', 'mary@example.com', '+1 555 0100', 'London', 3, "
            "'Uses -dash and %percent* stars', '2024-06-01 08:30:00')");
        // The jobs are chosen to test which one counts as current. Candidate 1's current job began
        // in 2021, before its ended job of 2022, so sorting by start date alone would pick the
        // wrong one. Candidate 2 has no current job, and candidate 3's title looks like a
        // spreadsheet formula.
        run("INSERT INTO talvane_candidate_experiences (candidate_id, job_title, company_name, "
            "start_date, currently_working) VALUES (1, 'Senior Engineer', 'Acme Corp', "
            "'2021-01-01', 1), (1, 'Engineer', 'Old Co', '2022-05-01', 0), "
            "(2, 'Data Scientist', 'Pythonic Labs', '2020-01-01', 0), "
            "(2, 'Analyst', 'Beta', '2022-01-01', 0), (3, '=SUM(A1)', 'Gamma', NULL, 0)");
        run("INSERT INTO talvane_candidate_educations (candidate_id, degree, field_of_study, "
            "college_name) VALUES (1, 'BSc', 'Computer Science', 'Universidad de Chile')");
        run("INSERT INTO talvane_candidate_projects (candidate_id, project_name, tech_stack) "
            "VALUES (3, 'resume-tool', 'Rust')");
        run("INSERT INTO talvane_candidate_certifications (candidate_id, certificate_name, "
            "issuing_organization) VALUES (3, 'AWS Certified', 'Amazon')");
        // Python gets its row before Java and JavaScript, while candidate 2 is linked to
        // JavaScript first. The tests expect Python at the head of that candidate's list, so a
        // list in the order of the links would be noticed.
        const long long python = skill("Python");
        const long long java = skill("Java");
        const long long javascript = skill("JavaScript");
        link(1, python);
        link(1, java);
        link(2, javascript);
        link(2, python);
        link(3, java);
    }

    // Keeps the order of the search, which the tests of sorting and paging compare. Tests that
    // care only about which candidates matched sort the result afterwards.
    static Ids ids_of(const std::vector<db::CandidateRow>& rows) {
        Ids ids;
        for (const auto& row : rows) {
            ids.push_back(row.id);
        }
        return ids;
    }

    // Takes the list by value, so the caller's own list keeps its order. It is for results whose
    // order the test leaves open.
    static std::vector<std::string> sorted_paths(std::vector<std::string> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    static Ids sorted(Ids ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // A query with nothing but search words set; the sort, the filters and the page size stay at
    // their defaults.
    static db::CandidateQuery words(const std::string& text) {
        db::CandidateQuery query;
        query.words = text;
        return query;
    }

    // The matches of `query` as a set, checked against the count.
    static Ids found(const db::CandidateQuery& query) {
        // The count takes no notice of the page size, so this check holds only when all matches
        // fit on one page. A test with many matches has to set the limit to 0 first, as the one
        // with 150 saves does. EXPECT lets the ids still reach the caller when the count differs.
        const Ids ids = ids_of(db::search_candidates(query));
        EXPECT_EQ(db::count_candidates(query), static_cast<long long>(ids.size()));
        return sorted(ids);
    }

    // Adds up what the store holds for one candidate: its rows in the six child tables and its own
    // row. Candidate 3 as inserted gives 5: one experience, one project, one certification, one
    // skill link and the candidate row. The result is 0 only when nothing is left in these tables.
    long long rows_of(long long candidate) {
        long long n = 0;
        for (const char* table : {"talvane_candidate_resumes", "talvane_candidate_experiences",
                                  "talvane_candidate_educations", "talvane_candidate_projects",
                                  "talvane_candidate_certifications", "talvane_candidate_skills"}) {
            // The table name is joined into the statement because a placeholder can stand for a
            // value but not for a name. The names come from the fixed list above.
            n += std::get<long long>(store_test::query(std::string("SELECT COUNT(*) FROM ") +
                                                           table + " WHERE candidate_id = %s",
                                                       {candidate})
                                         .at(0)
                                         .at(0));
        }
        n += std::get<long long>(
            store_test::query("SELECT COUNT(*) FROM talvane_candidates WHERE id = %s", {candidate})
                .at(0)
                .at(0));
        return n;
    }
};

// Each TEST_P of this fixture runs once per engine, with the engine's name in the test's name. The
// fixture derived from this one further down is a suite of its own and needs its own
// instantiation.
INSTANTIATE_TEST_SUITE_P(Engines, Candidates,
                         ::testing::Values(store_test::Engine::sqlite, store_test::Engine::mysql),
                         store_test::engine_name);

// One search and the ids it should give. The ids are listed in rising order because found() sorts
// its result before the comparison.
struct WordCase {
    const char* text;
    Ids expected;
};

// Fixes the rules of the word search: all words must occur in one candidate, in whichever columns;
// case and accents don't matter; the last word may also be the beginning of a longer one; and
// characters that a full-text engine reads as syntax only separate words.
TEST_P(Candidates, WordsMatchWholeWordsTheLastAlsoAsABeginningFoldedAndPlain) {
    // Pairs of cases show the rules. "python engineer" gives candidate 1, but "pyth engineer"
    // gives nobody, since "pyth" is not last and no candidate holds it as a whole word. "java"
    // also reaches candidate 2 through JavaScript. "rust resume" reaches candidate 3 because the
    // project resume-tool is cut at its dash. A text without a single word sets no condition and
    // gives all three.
    const std::vector<WordCase> cases = {
        {"jose alvarez", {1}},
        {"JOS\xC3\x89 \xC3\x81LVAREZ", {1}},
        {"Jose\xCC\x81", {1}},  // a decomposed query for a composed name
        {"zoe aberg", {2}},     // a composed query for a decomposed name
        {"Zo\xC3\xAB \xC3\x85"
         "berg",
         {2}},
        {"pyth", {1, 2}},  // the skill Python, the employer Pythonic
        {"ython", {}},
        {"python", {1, 2}},
        {"pythonic", {2}},
        {"python engineer", {1}},
        {"pyth engineer", {}},  // only the last word is a beginning
        {"java", {1, 2, 3}},    // Java and JavaScript
        {"senior eng", {1}},
        {"science chile", {1}},
        {"\"c++\" AND", {1}},
        {"NEAR", {1}},
        {"near OR networks", {}},  // OR is a word none of them has
        {"-dash %percent* stars", {3}},
        {"(aws) amazon", {3}},
        {"rust resume", {3}},
        {"7946", {1}},
        {"example.com", {1, 3}},
        {"brien", {3}},
        {"o'brien", {3}},
        {"", {1, 2, 3}},
        {"*** --- \"", {1, 2, 3}},  // no word at all: everyone
        {"nobody", {}},
    };
    for (const WordCase& c : cases) {
        EXPECT_EQ(found(words(c.text)), c.expected) << "words: " << c.text;
    }
}

// A last word that begins many stored words (more than MySQL tests one by
// one) matches every one of them, alone and beside another word.
TEST_P(Candidates, ABeginningOfManyWordsMatchesThemAll) {
    // Candidates 101 to 124 get the words Zed1 to Zed24, so the number in the word is the id less
    // 100. That makes the expected ids easy to derive for a given beginning.
    Ids all;
    for (long long i = 1; i <= 24; ++i) {
        run("INSERT INTO talvane_candidates (id, name, created_at) VALUES (%s, %s, "
            "'2025-05-01 00:00:00')",
            {100 + i, "Quill Zed" + std::to_string(i)});
        all.push_back(100 + i);
    }
    // These hold Zed10 to Zed19. As the last word "zed1" begins Zed1 and these ten, so eleven
    // candidates match. Placed first in "zed1 quill" it has to be a whole word, and candidate 101
    // alone is left.
    const Ids tens = {110, 111, 112, 113, 114, 115, 116, 117, 118, 119};
    Ids one = {101};
    one.insert(one.end(), tens.begin(), tens.end());
    EXPECT_EQ(found(words("zed")), all);
    EXPECT_EQ(found(words("quill zed")), all);
    EXPECT_EQ(found(words("quill zed1")), one);
    EXPECT_EQ(found(words("zed1 quill")), Ids{101});
    EXPECT_EQ(found(words("jose zed")), Ids{});
}

// A beginning that few stored words begin with and one that many do, each
// also a whole word of its own: every word it begins matches, as does the
// beginning itself, on the first page and in the count alike, newest first.
TEST_P(Candidates, ABeginningMatchesEveryWordItBeginsFewOrMany) {
    // Candidates 10 to 55 hold the words "qz" and "qz0" to "qz44" (45 words
    // that "qz" begins), candidates 60 to 62 "vx", "vxa" and "vxab".
    Ids qz;
    // The last round, k = 45, stores the bare word "qz" for candidate 55; the rounds before it
    // store Qz0 to Qz44 for candidates 10 to 54. The search therefore has to return the beginning
    // itself together with the 45 longer words.
    for (long long k = 0; k <= 45; ++k) {
        const long long id = 10 + k;
        const std::string word = k == 45 ? "qz" : "Qz" + std::to_string(k);
        run("INSERT INTO talvane_candidates (id, name, email, profile_summary, created_at) "
            "VALUES (%s, 'Someone', %s, %s, '2025-01-01 00:00:00')",
            {id, "p" + std::to_string(id) + "@example.net", "Knows " + word});
        qz.push_back(id);
    }
    const char* vx_words[] = {"vx", "vxa", "vxab"};
    // Here the three words stand in the location, while the "qz" words stand in the summary, so
    // the few-words case also runs through another column. Each word is a beginning of the next:
    // "vxa" gives 61 and 62 but not 60.
    for (long long k = 0; k < 3; ++k) {
        run("INSERT INTO talvane_candidates (id, name, email, current_location, created_at) "
            "VALUES (%s, 'Other', %s, %s, '2025-02-01 00:00:00')",
            {60 + k, "o" + std::to_string(k) + "@example.net", std::string(vx_words[k])});
    }
    const Ids qz4 = {14, 50, 51, 52, 53, 54};  // qz4, qz40 to qz44
    const std::vector<WordCase> cases = {
        {"qz", qz},   {"knows qz", qz},     {"QZ4", qz4},      {"knows qz4", qz4},   {"qz44", {54}},
        {"qz45", {}}, {"vx", {60, 61, 62}}, {"vxa", {61, 62}}, {"other vxab", {62}}, {"vxabc", {}},
    };
    for (const WordCase& c : cases) {
        EXPECT_EQ(found(words(c.text)), c.expected) << "words: " << c.text;
        // Within each group the dates are equal, so "newest first" has to fall back on the id, the
        // highest first. The page is read backwards, and falling ids then appear as a rising list.
        // This needs the unsorted result, which found() doesn't give.
        const Ids page = ids_of(db::search_candidates(words(c.text)));
        EXPECT_TRUE(std::is_sorted(page.rbegin(), page.rend())) << "words: " << c.text;
    }
}

// A saved resume is found by its words at once, and a later resume of the
// same candidate (the same e-mail) replaces the words of its lists: the
// save keeps the search itself, whatever the engine's triggers do.
TEST_P(Candidates, SavesAreFoundAtOnceAndASaveAgainReplacesTheListsWords) {
    // The words of this record are spread over the candidate's own columns, an experience, an
    // education and the skills. Python is shared with candidates 1 and 2, so the test can also see
    // that the later save takes away this candidate's link and leaves theirs.
    const nlohmann::json first = {
        {"name", "Wanda Quill"},
        {"email", "wanda@example.net"},
        {"current_location", "Reykjavik"},
        {"experiences", {{{"job_title", "Glassblower"}, {"company_name", "Furnace Works"}}}},
        {"educations", {{{"degree", "Diploma"}, {"college_name", "Kiln Academy"}}}},
        {"skills", {"Annealing", "Python"}}};
    const auto id = save_to_db::save_parsed_resume(first, "w1.pdf", "/in/w1.pdf", "wanda-1");
    ASSERT_TRUE(id.has_value());
    const Ids wanda = {*id};
    // "wanda glassblower" and "furnace kiln" each join words from two tables, and "anneal" is a
    // beginning. The saved candidate's id comes last in the list for "python" because it is higher
    // than those of the inserted rows.
    const std::vector<WordCase> before = {
        {"wanda glassblower", wanda}, {"furnace kiln", wanda}, {"anneal", wanda},
        {"reykjavik python", wanda},  {"python", {1, 2, *id}}, {"cartographer", {}},
    };
    for (const WordCase& c : before) {
        EXPECT_EQ(found(words(c.text)), c.expected) << "words: " << c.text;
    }

    // The e-mail stays the same, which makes this a resume of the stored candidate: the save has
    // to return the same id. The name differs on purpose, to show that the stored one is kept and
    // that "another" finds nobody.
    nlohmann::json second = first;
    second["name"] = "Another Name";
    second["experiences"] = {{{"job_title", "Cartographer"}, {"company_name", "Atlas Maps"}}};
    // An empty list replaces the stored one as well, so "kiln" from the first resume must find
    // nobody afterwards.
    second["educations"] = nlohmann::json::array();
    second["skills"] = {"Surveying"};
    ASSERT_EQ(save_to_db::save_parsed_resume(second, "w2.pdf", "/in/w2.pdf", "wanda-2"), id);
    // The location is not in a list and was not changed, so it is still found. The words of the
    // old experiences, educations and skills must be gone, and "python" is back to the two
    // inserted candidates.
    const std::vector<WordCase> after = {
        {"wanda cartographer", wanda},  // the stored name stays
        {"atlas survey", wanda},
        {"reykjavik", wanda},
        {"glassblower", {}},
        {"kiln", {}},
        {"annealing", {}},
        {"python", {1, 2}},
        {"another", {}},
    };
    for (const WordCase& c : after) {
        EXPECT_EQ(found(words(c.text)), c.expected) << "words: " << c.text;
    }
}

// On SQLite a save writes its candidate's document from the values its rows
// get; it holds the words, column by column, that the document's view makes
// from the stored rows: empty and missing values, rows without searched
// columns, a skill listed twice, text cut or mended on its way in, and a
// value that is no text (whose document the view makes).
TEST_P(Candidates, ASavesDocumentHoldsTheWordsItsRowsGive) {
    if (!sqlite()) {
        GTEST_SKIP() << "MySQL's triggers fill its word table";
    }
    // Long enough to be cut when it is saved. The document must then hold the cut text, as the
    // stored row does, and not the text of the record.
    const std::string long_title(300, 'q');
    // The first record gathers the hard texts: an empty summary, a null company, two spaces in a
    // row, a byte that is not valid UTF-8, an experience without a searched column, and "Welding"
    // twice, once with spaces around it. The second one gives its phone as a number, the value
    // that is no text.
    const std::vector<nlohmann::json> records = {
        {{"name", "Zo\xC3\xAB Brandt"},
         {"email", "zoe@example.net"},
         {"phone", "+49 30 1234"},
         {"profile_summary", ""},
         {"experiences",
          {{{"job_title", "Lead  Welder"}, {"company_name", nullptr}},
           {{"job_title", long_title}, {"company_name", "Forge \xFF GmbH"}},
           {{"description", "no searched column"}}}},
         {"educations", {{{"degree", "MSc"}, {"field_of_study", "Metallurgy"}}}},
         {"projects", nlohmann::json::array()},
         {"certifications", {{{"certificate_name", "AWS"}, {"issuing_organization", "Amazon"}}}},
         {"skills", {"Welding", "Python", " Welding ", "Caf\xC3\xA9"}}},
        {{"name", "Numeric Phone"},
         {"email", "numeric@example.net"},
         {"phone", 5551234},
         {"current_location", "Oslo"},
         {"skills", {"Go"}}},
    };
    // Both tables are read with this one column list. Its order has to be that of the view's
    // columns after the id, because the comparison below goes by position.
    const std::string columns =
        "person, current_location, experiences, educations, projects, certifications, skills";
    Ids saved;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto id = save_to_db::save_parsed_resume(records[i], "d.pdf", "/in/d.pdf",
                                                       "doc-" + std::to_string(i));
        ASSERT_TRUE(id.has_value()) << i;
        saved.push_back(*id);
        // The latest saves' documents wait apart from the others, and a
        // candidate's is in one place only.
        const std::vector<db::Row> written = store_test::query(
            "SELECT " + columns +
                " FROM talvane_search_documents WHERE rowid = %s UNION ALL SELECT " + columns +
                " FROM talvane_search_recent WHERE candidate_id = %s",
            {*id, *id});
        // The view: the candidate's id, then the document's columns.
        const std::vector<db::Row> made =
            store_test::query("SELECT * FROM talvane_search_document_texts WHERE id = %s", {*id});
        // The query joins the results from both tables with UNION ALL, which keeps duplicates. One
        // row therefore means that the document is in exactly one of them; two would mean a double
        // entry and none a lost document.
        ASSERT_EQ(written.size(), 1U) << i;
        ASSERT_EQ(made.size(), 1U) << i;
        // The view has one column more, the id in front, which is why the comparison reads its
        // column + 1.
        ASSERT_EQ(made.front().size(), written.front().size() + 1) << i;
        for (std::size_t column = 0; column < written.front().size(); ++column) {
            // The rows' order within a column is the engine's.
            const auto pieces_of = [](const db::Value& value) {
                // Cuts a value at single spaces and sorts the pieces, so that only their order is
                // ignored. A missing value becomes "(none)" while an empty text gives no piece at
                // all, and two spaces in a row leave an empty piece; such differences between the
                // two documents are still reported.
                std::vector<std::string> out;
                if (const auto* text = std::get_if<std::string>(&value)) {
                    std::istringstream in(*text);
                    for (std::string piece; std::getline(in, piece, ' ');) {
                        out.push_back(piece);
                    }
                } else {
                    out.emplace_back(std::holds_alternative<std::monostate>(value) ? "(none)"
                                                                                   : "(not text)");
                }
                std::sort(out.begin(), out.end());
                return out;
            };
            EXPECT_EQ(pieces_of(written.front()[column]), pieces_of(made.front()[column + 1]))
                << "record " << i << ", column " << column;
        }
    }
    // One word each from the experiences, the educations, the certifications and the skills, the
    // last without its accent. The search itself has to work on the written documents, besides
    // their text being equal.
    EXPECT_EQ(found(words("welder metallurgy amazon cafe")), Ids{saved.front()});
    EXPECT_EQ(found(words("numeric 5551234 oslo")), Ids{saved.back()});
}

// A skill is found by its whole name whatever its words: a word of it that
// another column or another skill holds, a name without any word, two
// stored names that fold alike, a skill renamed by another program, and a
// skill with words beside a search's words.
TEST_P(Candidates, SkillsAreFoundByTheirWholeNameWhateverTheirWords) {
    // The word "rust" is now in candidate 3's project and in a skill of candidate 1. A search by
    // skill may return candidate 1 alone, so matching the word anywhere in the document is not
    // enough.
    const long long rust = skill("Rust");  // candidate 3's project is in Rust too
    const long long plus = skill("++");
    const long long strasse = skill(
        "Stra\xC3\x9F"
        "e");
    const long long upper = skill("STRASSE");
    const long long data = skill("Data Engineering");
    const long long kiln = skill("Kiln");
    link(1, rust);
    link(2, plus);
    link(1, strasse);
    link(2, upper);
    link(3, data);
    link(2, kiln);
    // The link to the candidate was made under the old name. After this statement the skill filter
    // has to know the new name and forget the old one, although the store's own code took no part
    // in the change.
    run("UPDATE talvane_skills SET name = 'Furnace' WHERE id = %s", {kiln});
    struct SkillCase {
        std::vector<std::string> skills;
        const char* words;
        Ids expected;
    };
    // "Data" and "engineering" give nobody, since a skill filter wants the whole name, while
    // "strasse" gives both candidates because the two stored spellings fold to the same text. With
    // several skills in the list a candidate has to hold them all: "++", "Furnace" and "python"
    // together leave candidate 2.
    const std::vector<SkillCase> cases = {
        {{"rust"}, "", {1}},
        {{"++"}, "", {2}},
        {{"strasse"}, "", {1, 2}},
        {{"Data Engineering"}, "", {3}},
        {{"Data"}, "", {}},
        {{"engineering"}, "", {}},
        {{"Furnace"}, "", {2}},
        {{"Kiln"}, "", {}},
        {{"++", "Furnace", "python"}, "", {2}},
        {{"Rust"}, "engineer", {1}},
        {{"Rust"}, "rust", {1}},
        {{"Data Engineering"}, "o'brien", {3}},
    };
    for (const SkillCase& c : cases) {
        db::CandidateQuery query = words(c.words);
        query.skills = c.skills;
        EXPECT_EQ(found(query), c.expected) << c.skills.front() << " / " << c.words;
        EXPECT_EQ(sorted(ids_of(db::search_candidates(query))), c.expected)
            << c.skills.front() << " / " << c.words;
    }
}

// More saves than wait apart before a batch joins the store's documents:
// every one is found at once, newest first, by whole words and by
// beginnings that only the latest hold, with the filters, and counted; on
// SQLite each candidate's document is in one place only.
TEST_P(Candidates, ManySavesAreFoundAtOnceBeforeAndAfterTheirBatchJoins) {
    // More than one batch's worth, so that at the end some documents have joined the store's table
    // and others still wait. The counts at the end of the test check that both are so; a larger
    // batch size in the store would need a larger number here.
    constexpr int SAVES = 150;
    Ids saved;
    for (int i = 0; i < SAVES; ++i) {
        const std::string n = std::to_string(i);
        // The number in each record makes its expected matches easy to compute: even numbers live
        // in Tromso, and multiples of three have the skill Brazing. The yard's name is unique to
        // the save.
        const nlohmann::json record = {
            {"name", "Batch Person" + n},
            {"email", "batch" + n + "@example.net"},
            {"current_location", i % 2 == 0 ? "Tromso" : "Bergen"},
            {"experiences", {{{"job_title", "Welder"}, {"company_name", "Yard" + n}}}},
            {"skills", {i % 3 == 0 ? "Brazing" : "Riveting"}}};
        const auto id =
            save_to_db::save_parsed_resume(record, "b.pdf", "/in/b" + n + ".pdf", "batch-" + n);
        ASSERT_TRUE(id.has_value()) << i;
        saved.push_back(*id);
        // The newest save is found at once, also by a beginning of its
        // own word, whichever way its document waits.
        if (i % 37 == 0 || i + 1 == SAVES) {
            // Checked after saves 0, 37, 74, 111, 148 and 149, at different fill levels of the
            // batch. The first search uses the yard's name as a beginning, the second as a whole
            // word. No later save exists yet, so "yard37" can't begin any other stored word at
            // that moment.
            EXPECT_EQ(found(words("welder yard" + n)), Ids{*id}) << i;
            EXPECT_EQ(found(words("yard" + n + " welder")), Ids{*id}) << i;
        }
    }
    // The expected lists are built in the order of the saves. They are compared with sorted
    // results, so the test relies on each save getting a higher id than the one before.
    Ids even;
    Ids brazing;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (i % 2 == 0) {
            even.push_back(saved[i]);
        }
        if (i % 3 == 0) {
            brazing.push_back(saved[i]);
        }
    }
    // Limit 0 returns all matches on one page. With 150 of them the check of the count inside
    // found() would fail for a shorter page.
    const auto all = [](db::CandidateQuery query) {
        query.limit = 0;
        return found(query);
    };
    EXPECT_EQ(all(words("welder")), saved);
    EXPECT_EQ(all(words("batch wel")), saved);
    // In first place "yard14" is a whole word and must not reach yard140 to yard149. As the last
    // word, further down, it is a beginning and gives eleven candidates: number 14 and the ten
    // from 140 to 149.
    EXPECT_EQ(all(words("yard14 welder")), Ids{saved[14]});
    EXPECT_EQ(all(words("yard149 welder")), Ids{saved[149]});
    // A beginning of words that the store's documents and the latest ones
    // hold (yard14 and yard140 to yard149).
    Ids yard14 = {saved[14]};
    yard14.insert(yard14.end(), saved.begin() + 140, saved.end());
    EXPECT_EQ(all(words("welder yard14")), yard14);
    // The location filter follows the rule for last words too: "trom" is a beginning of Tromso, so
    // the even-numbered saves are expected.
    db::CandidateQuery in_tromso = words("welder");
    in_tromso.location = "trom";
    EXPECT_EQ(all(in_tromso), even);
    db::CandidateQuery brazers;
    brazers.skills = {"Brazing"};
    EXPECT_EQ(all(brazers), brazing);
    // Newest first: the last save leads the first page.
    db::CandidateQuery page = words("welder");
    page.limit = 10;
    const Ids first_page = ids_of(db::search_candidates(page));
    ASSERT_EQ(first_page.size(), 10U);
    // The expected page is the last ten saves read backwards. It is compared in the order given,
    // since the order is what is being tested.
    EXPECT_EQ(first_page, Ids(saved.rbegin(), saved.rbegin() + 10));
    if (sqlite()) {
        const auto rows = store_test::query(
            "SELECT (SELECT COUNT(*) FROM talvane_search_documents), (SELECT COUNT(*) FROM "
            "talvane_search_recent), (SELECT COUNT(*) FROM talvane_search_recent r WHERE "
            "r.candidate_id IN (SELECT rowid FROM talvane_search_documents))");
        // The two tables together must hold one document for each candidate: 150 saves and the 3
        // inserted rows, 153 in all. More than 3 in the main table shows that at least some saves
        // moved there, and the third figure, the overlap of the two, has to be 0.
        const long long stored = std::get<long long>(rows.at(0).at(0));
        const long long waiting = std::get<long long>(rows.at(0).at(1));
        EXPECT_GT(stored, 3);  // batches joined
        EXPECT_GT(waiting, 0);
        EXPECT_EQ(stored + waiting, SAVES + 3);
        EXPECT_EQ(std::get<long long>(rows.at(0).at(2)), 0);
    }
}

// Another program's writes to candidates whose documents still wait apart
// keep the search right: a changed name, an added row, a removed row, a
// renamed skill, a removed candidate.
TEST_P(Candidates, AnotherProgramsWritesToTheLatestSavesKeepTheSearchRight) {
    // Four saves in a row, each with its own company name and one skill in common. The statements
    // below change one candidate each, so a wrong result points to the kind of write that was
    // missed.
    Ids saved;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        const nlohmann::json record = {
            {"name", "Fresh Person" + n},
            {"email", "fresh" + n + "@example.net"},
            {"experiences", {{{"job_title", "Potter"}, {"company_name", "Clayworks" + n}}}},
            {"skills", {"Glazing"}}};
        const auto id =
            save_to_db::save_parsed_resume(record, "f.pdf", "/in/f" + n + ".pdf", "fresh-" + n);
        ASSERT_TRUE(id.has_value()) << i;
        saved.push_back(*id);
    }
    run("UPDATE talvane_candidates SET name = 'Renamed Quillon' WHERE id = %s", {saved[0]});
    run("INSERT INTO talvane_candidate_experiences (candidate_id, job_title, company_name) VALUES "
        "(%s, 'Sculptor', 'Marble Hall')",
        {saved[1]});
    run("DELETE FROM talvane_candidate_experiences WHERE candidate_id = %s", {saved[2]});
    // Looked at before the next writes, so that a document mended by a later change can't hide one
    // that was not updated here. Candidate saved[1] must keep its old job beside the new one: an
    // added row may not replace the words already there.
    const std::vector<WordCase> rows_changed = {
        {"quillon", {saved[0]}},           {"person0", {}},    {"sculptor marble", {saved[1]}},
        {"potter clayworks1", {saved[1]}}, {"clayworks2", {}},
    };
    for (const WordCase& c : rows_changed) {
        EXPECT_EQ(found(words(c.text)), c.expected) << "words: " << c.text;
    }
    // One statement on the skills table changes the words of all the candidates linked to it, so
    // the later search for "firing" has to give each of those that remain.
    run("UPDATE talvane_skills SET name = 'Firing' WHERE name = 'Glazing'");
    // The fourth candidate is taken out row by row, but its experience is not deleted by hand.
    // "potter" must still not return its id once the candidate is gone.
    run("DELETE FROM talvane_candidate_skills WHERE candidate_id = %s", {saved[3]});
    run("DELETE FROM talvane_candidate_resumes WHERE candidate_id = %s", {saved[3]});
    run("DELETE FROM talvane_candidates WHERE id = %s", {saved[3]});
    const std::vector<WordCase> cases = {
        {"quillon", {saved[0]}},
        {"person0", {}},
        {"sculptor marble", {saved[1]}},
        {"potter clayworks1", {saved[1]}},
        {"clayworks2", {}},
        {"potter", {saved[0], saved[1]}},
        {"firing", {saved[0], saved[1], saved[2]}},
        {"glazing", {}},
        {"person3", {}},
    };
    for (const WordCase& c : cases) {
        EXPECT_EQ(found(words(c.text)), c.expected) << "words: " << c.text;
    }
    if (sqlite()) {
        // The changes may rewrite a document in either table, but it must not end up in both,
        // where a match could be counted twice.
        EXPECT_EQ(store_test::query("SELECT COUNT(*) FROM talvane_search_recent r WHERE "
                                    "r.candidate_id IN (SELECT rowid FROM "
                                    "talvane_search_documents)")
                      .at(0)
                      .at(0),
                  db::Value(0LL));
    }
}

// A SQLite store set up before the latest saves' documents waited apart has
// triggers that know nothing of them: the next start makes them anew, so
// that another program's writes reach those documents too.
TEST_P(Candidates, AnOlderStoresTriggersAreMadeAnew) {
    if (!sqlite()) {
        GTEST_SKIP() << "MySQL's triggers fill its word table";
    }
    // Takes the store back to the older form: without the table of waiting documents, and with a
    // delete trigger that clears the main table alone.
    run("DROP TABLE talvane_search_recent");
    run("DROP TRIGGER talvane_search_documents_candidate_delete");
    run("CREATE TRIGGER talvane_search_documents_candidate_delete AFTER DELETE ON "
        "talvane_candidates BEGIN DELETE FROM talvane_search_documents WHERE rowid = old.id; END");
    // Setting up the same file again is what a new start does. The tables and triggers are then
    // made anew, while the stored candidates stay.
    store_test::use_sqlite(dir.path() / "resumes.db");

    const auto id = save_to_db::save_parsed_resume(
        {{"name", "Gone Soon"}, {"email", "gone@example.net"}}, "g.pdf", "/in/g.pdf", "gone");
    ASSERT_TRUE(id.has_value());
    // Seen first while the candidate exists. Without this the empty result after the deletion
    // would prove nothing.
    EXPECT_EQ(found(words("gone soon")), Ids{*id});
    run("DELETE FROM talvane_candidate_resumes WHERE candidate_id = %s", {*id});
    run("DELETE FROM talvane_candidates WHERE id = %s", {*id});
    EXPECT_EQ(found(words("gone soon")), Ids{});
    // The inserted candidates are still found, so the new set-up didn't lose the documents that
    // were there before.
    EXPECT_EQ(found(words("jose")), Ids{1});
}

// A candidate whose document waits apart, saved again once another
// program's trigger makes the saves fire triggers: the new words are found,
// the old ones not, and the document is in one place only.
TEST_P(Candidates, ASaveAgainBesideAnotherProgramsTriggerReplacesAWaitingDocument) {
    if (!sqlite()) {
        GTEST_SKIP() << "MySQL's saves always fire its triggers";
    }
    nlohmann::json record = {{"name", "Olga Tern"},
                             {"email", "olga@example.net"},
                             {"experiences", {{{"job_title", "Falconer"}}}}};
    const auto id = save_to_db::save_parsed_resume(record, "o1.pdf", "/in/o1.pdf", "olga-1");
    ASSERT_TRUE(id.has_value());
    // The table and its trigger are made after the first save, so that candidate's document is
    // already waiting when the store meets a trigger that is not its own.
    run("CREATE TABLE audit (email TEXT)");
    run("CREATE TRIGGER audit_insert AFTER INSERT ON talvane_candidate_resumes BEGIN INSERT INTO "
        "audit (email) VALUES (new.file_name); END");
    record["experiences"] = {{{"job_title", "Beekeeper"}}};
    // The e-mail is unchanged, so the save has to find the stored candidate and return its id. The
    // experience is replaced, and with it the only word that the two resumes don't share.
    ASSERT_EQ(save_to_db::save_parsed_resume(record, "o2.pdf", "/in/o2.pdf", "olga-2"), id);
    EXPECT_EQ(found(words("olga beekeeper")), Ids{*id});
    EXPECT_EQ(found(words("falconer")), Ids{});
    EXPECT_EQ(store_test::query("SELECT COUNT(*) FROM talvane_search_recent r WHERE "
                                "r.candidate_id IN (SELECT rowid FROM talvane_search_documents)")
                  .at(0)
                  .at(0),
              db::Value(0LL));
}

// Each filter is tried alone, and then some together, where a candidate has to pass them all. The
// cases share the three inserted candidates and change nothing in the store.
TEST_P(Candidates, FiltersNarrowTheMatches) {
    struct FilterCase {
        const char* name;
        db::CandidateQuery query;
        Ids expected;
    };
    std::vector<FilterCase> cases;
    // Builds a case from a default query and a small function that changes it, so each case below
    // shows just the fields it sets. The function's type is left open because each lambda has a
    // type of its own.
    auto add = [&](const char* name, auto change, Ids expected) {
        db::CandidateQuery query;
        change(query);
        cases.push_back({name, query, std::move(expected)});
    };
    // A skill is compared by its whole name, so "java" leaves out candidate 2, who has JavaScript.
    // The word search for the same text returns all three.
    add("skill_by_whole_name", [](auto& q) { q.skills = {"java"}; }, {1, 3});
    // Case and the spaces around a name don't matter, and both skills are required: candidate 2
    // lacks Java and candidate 3 lacks Python.
    add("two_skills", [](auto& q) { q.skills = {"Java", " PYTHON "}; }, {1});
    add("javascript", [](auto& q) { q.skills = {"javascript", "python"}; }, {2});
    add("unknown_skill", [](auto& q) { q.skills = {"Cobol"}; }, {});
    add("location_words", [](auto& q) { q.location = "san fran"; }, {2});
    add("location_folded", [](auto& q) { q.location = "SAO paulo"; }, {1});
    add("location_beginning", [](auto& q) { q.location = "lon"; }, {3});
    // A beginning counts, the inside of a word doesn't. The next case uses the name of an employer
    // of candidate 2, which the location filter must not look at.
    add("location_inside_a_word", [](auto& q) { q.location = "ondon"; }, {});
    add("location_not_elsewhere", [](auto& q) { q.location = "beta"; }, {});
    add("min_years", [](auto& q) { q.min_years = 5; }, {1});
    // Zero is a real filter and not the same as none: candidate 2 has no figure stored and drops
    // out, although nobody has fewer than zero years.
    add("min_years_without_figure", [](auto& q) { q.min_years = 0; }, {1, 3});
    // The day itself is included: candidate 2 was created at noon on 2024-03-05 and matches.
    add("since", [](auto& q) { q.since = "2024-03-05"; }, {2, 3});
    add("words_and_location",
        [](auto& q) {
            q.words = "java";
            q.location = "london";
        },
        {3});
    add("words_and_skill",
        [](auto& q) {
            // Seven is exactly the figure of candidate 1, so this case also shows that the lowest
            // number of years is included.
            q.words = "engineer";
            q.skills = {"Python"};
            q.min_years = 7;
        },
        {1});
    for (const FilterCase& c : cases) {
        EXPECT_EQ(found(c.query), c.expected) << c.name;
    }
}

// The results are compared in the order in which they come back, so these checks don't go through
// found(). One query object is changed step by step; a field that is not set again keeps its value
// from the step before.
TEST_P(Candidates, PagesAreOrderedByTheChosenColumnAndCut) {
    db::CandidateQuery query;
    EXPECT_EQ(ids_of(db::search_candidates(query)), (Ids{3, 2, 1})) << "newest first";
    query.sort = db::SortColumn::NAME;
    query.descending = false;
    EXPECT_EQ(ids_of(db::search_candidates(query)), (Ids{1, 3, 2}));
    query.sort = db::SortColumn::YEARS;
    query.descending = true;
    EXPECT_EQ(ids_of(db::search_candidates(query)), (Ids{1, 3, 2})) << "no figure last";
    // The current titles in rising order are "=SUM(A1)" for candidate 3, "Analyst" for candidate 2
    // and "Senior Engineer" for candidate 1. The order therefore rests on the same choice of the
    // current job as the list's column does.
    query.sort = db::SortColumn::CURRENT_TITLE;
    query.descending = false;
    EXPECT_EQ(ids_of(db::search_candidates(query)), (Ids{3, 2, 1}));
    query.sort = db::SortColumn::CREATED_AT;
    query.descending = true;
    // The offset counts matches, not pages: one row after skipping one is candidate 2. The count
    // that follows must still be 3, because it ignores limit and offset.
    query.limit = 1;
    query.offset = 1;
    EXPECT_EQ(ids_of(db::search_candidates(query)), (Ids{2}));
    EXPECT_EQ(db::count_candidates(query), 3);
    query.limit = 0;
    query.offset = 2;
    EXPECT_EQ(ids_of(db::search_candidates(query)), (Ids{1})) << "limit 0 is all";

    // A word search newest first, also when the newest is not the highest
    // id (a date written by another program).
    db::CandidateQuery java = words("java");
    java.limit = 1;
    EXPECT_EQ(ids_of(db::search_candidates(java)), (Ids{3}));
    // The oldest id becomes the newest date. A search that took the highest ids first and cut the
    // page there would still return candidate 3 and fail the next check.
    run("UPDATE talvane_candidates SET created_at = '2030-01-01 00:00:00' WHERE id = 1");
    EXPECT_EQ(ids_of(db::search_candidates(java)), (Ids{1}));
    java.offset = 1;
    EXPECT_EQ(ids_of(db::search_candidates(java)), (Ids{3}));
    java.limit = 5;
    java.offset = 0;
    EXPECT_EQ(ids_of(db::search_candidates(java)), (Ids{1, 3, 2}));
}

TEST_P(Candidates, RowsCarryTheListsColumns) {
    // A default query lists the newest first, so the rows stand for candidates 3, 2 and 1. The
    // size is asserted before the references are taken, since an index past the end of the vector
    // would be undefined behaviour.
    const auto rows = db::search_candidates(db::CandidateQuery{});
    ASSERT_EQ(rows.size(), 3U);
    const db::CandidateRow& mary = rows[0];
    const db::CandidateRow& zoe = rows[1];
    const db::CandidateRow& jose = rows[2];
    EXPECT_EQ(jose.name, JOSE_COMPOSED);
    EXPECT_EQ(jose.current_title, "Senior Engineer") << "the current one, not the later start";
    EXPECT_EQ(jose.current_employer, "Acme Corp");
    EXPECT_EQ(jose.skills, (std::vector<std::string>{"Python", "Java"}));
    EXPECT_EQ(jose.phone, "+44 20 7946 0958");
    EXPECT_EQ(jose.email, "jose.alvarez@example.com");
    ASSERT_TRUE(jose.years.has_value());
    EXPECT_DOUBLE_EQ(*jose.years, 7.0);
    EXPECT_EQ(jose.created_at, "2024-01-10 09:00:00");
    EXPECT_EQ(zoe.current_title, "Analyst") << "none current: the one that started last";
    EXPECT_EQ(zoe.current_employer, "Beta");
    EXPECT_FALSE(zoe.years.has_value());
    // The links were added in the other order, JavaScript first, so the list doesn't simply repeat
    // the order of the link rows.
    EXPECT_EQ(zoe.skills, (std::vector<std::string>{"Python", "JavaScript"}));
    EXPECT_EQ(mary.location, "London");
    EXPECT_EQ(db::skill_names(), (std::vector<std::string>{"Java", "JavaScript", "Python"}));
}

// A chain of plain SQL statements, each followed by a search, with no call of the store that could
// refresh anything in between. The steps build on each other, so their order matters: candidate 4
// is added, gains words from three tables, loses them again and is removed.
TEST_P(Candidates, SearchFollowsPlainSqlUpdatesAndDeletes) {
    run("UPDATE talvane_candidates SET name = 'Maria Brown' WHERE id = 3");
    EXPECT_EQ(found(words("jr")), Ids{});
    EXPECT_EQ(found(words("maria brown")), Ids{3});
    run("DELETE FROM talvane_candidate_experiences WHERE company_name = 'Acme Corp'");
    EXPECT_EQ(found(words("acme")), Ids{});
    // The rename touches a row that belongs to no single candidate. The words of candidates 1 and
    // 3, who have the skill, must change with it.
    run("UPDATE talvane_skills SET name = 'Haskell' WHERE name = 'Java'");
    EXPECT_EQ(found(words("haskell")), (Ids{1, 3}));
    run("INSERT INTO talvane_candidates (id, name, created_at) VALUES (4, 'Ana Lima', "
        "'2025-01-01 00:00:00')");
    EXPECT_EQ(found(words("lima")), Ids{4});
    // Rows added, moved and removed by plain SQL reach the candidate's
    // words, together with the words of its other rows.
    run("INSERT INTO talvane_candidate_experiences (candidate_id, job_title, company_name) VALUES "
        "(4, 'Geologist', 'Petrobras')");
    run("INSERT INTO talvane_candidate_certifications (candidate_id, certificate_name) VALUES (4, "
        "'Diving')");
    run("INSERT INTO talvane_candidate_skills (candidate_id, skill_id) SELECT 4, id FROM "
        "talvane_skills WHERE name = 'Python'");
    // One word comes from the candidate's own row and one from the new experience. Rewriting the
    // words for the added row must not lose those that were there.
    EXPECT_EQ(found(words("lima geolog")), Ids{4});
    EXPECT_EQ(found(words("petrobras diving pyth")), Ids{4});
    EXPECT_EQ(found(words("python jose")), Ids{1});
    EXPECT_EQ(found(words("python lima")), Ids{4});
    // Moving a row changes two candidates at once: the old owner has to lose the word and the new
    // one to gain it. The search after it shows that candidate 4 keeps its certification.
    run("UPDATE talvane_candidate_experiences SET candidate_id = 1 WHERE company_name = "
        "'Petrobras'");
    EXPECT_EQ(found(words("petrobras")), Ids{1});
    EXPECT_EQ(found(words("lima diving")), Ids{4});
    run("DELETE FROM talvane_candidate_skills WHERE candidate_id = 4");
    EXPECT_EQ(found(words("python lima")), Ids{});
    EXPECT_EQ(found(words("python zoe")), Ids{2});
    // The links of candidates 1 and 2 to this skill are not deleted by hand. The word has to leave
    // their searches all the same.
    run("DELETE FROM talvane_skills WHERE name = 'Python'");
    EXPECT_EQ(found(words("python zoe")), Ids{});
    run("DELETE FROM talvane_candidates WHERE id = 4");
    EXPECT_EQ(found(words("lima")), Ids{});
}

// Candidates far apart (so that on MySQL the rarest word of a search gives
// the candidates, and a count reads them from the word table) whose words
// lie in their own row, only in their child rows, or in a skill; and rows
// left behind by candidates removed without their child rows (as another
// program may, foreign keys unchecked), which no list or count shows.
TEST_P(Candidates, CountsHoldEveryStoredMatchAndNoneOfCandidatesGone) {
    // The skill's name holds both words that the cases search for. Candidate 400000 has
    // "Reykjavik" nowhere else, so it can be found by that word through the skill alone.
    const long long glass = skill("Reykjavik Glass");
    // One row per candidate: where its words lie, whether it gets the skill, and whether its own
    // row is removed later while its child rows stay.
    struct Person {
        long long id;
        const char* name;
        const char* location;
        const char* company;
        bool skilled;
        bool gone;
    };
    const std::vector<Person> people = {
        {100000, "Ada Quill", "Reykjavik", "Fjord Works", false, false},
        {200000, "Bo Lind", nullptr, "Reykjavik Studio", false, false},
        {300000, "Cy Gone", nullptr, "Reykjavik Forge", false, true},
        {400000, "Di Vale", nullptr, "Kiln Co", true, false},
        {500000, "Ed Lost", nullptr, "Kiln Co", true, true},
    };
    for (const Person& person : people) {
        run("INSERT INTO talvane_candidates (id, name, current_location, created_at) VALUES (%s, "
            "%s, %s, '2025-05-01 00:00:00')",
            {person.id, std::string(person.name),
             person.location != nullptr ? db::Value(std::string(person.location)) : db::Value()});
        // The job title is the same for all five, which makes "glassblower" the common word.
        // "reykjavik" comes from the location, the company or the skill, depending on the
        // candidate.
        run("INSERT INTO talvane_candidate_experiences (candidate_id, job_title, company_name) "
            "VALUES (%s, 'Glassblower', %s)",
            {person.id, std::string(person.company)});
        if (person.skilled) {
            link(person.id, glass);
        }
    }
    for (const Person& person : people) {
        if (!person.gone) {
            continue;
        }
        const std::string removal =
            "DELETE FROM talvane_candidates WHERE id = " + std::to_string(person.id);
        // On SQLite the plain statement leaves the child rows behind. On MySQL the foreign key
        // check is switched off for this single statement, sent as administrator, so later
        // statements are checked as usual.
        if (sqlite()) {
            run(removal);
        } else {
            ASSERT_EQ(database->query("SET STATEMENT foreign_key_checks = 0 FOR " + removal),
                      std::nullopt);
        }
    }
    // Two of the five candidates are gone, so at most three ids can come back. The first two cases
    // swap the words, so that each is once a whole word and once possibly a beginning. "quill
    // lind" names two different candidates and must give none: the words have to meet in one
    // person.
    const struct {
        const char* words;
        Ids expected;
    } cases[] = {
        {"glassblower reykjavik", {100000, 200000, 400000}},
        {"reykjavik glassblower", {100000, 200000, 400000}},
        {"reykjavik", {100000, 200000, 400000}},
        {"glass", {100000, 200000, 400000}},
        {"kiln glass", {400000}},
        {"ada glassblower reykjavik", {100000}},
        {"lind reykjavik glassblow", {200000}},
        {"quill lind", {}},
    };
    for (const auto& c : cases) {
        // The words are added to each failure inside this block, including those raised in
        // found(), which doesn't know the case's text.
        SCOPED_TRACE(c.words);
        EXPECT_EQ(found(words(c.words)), c.expected);
    }
}

TEST_P(Candidates, QueryValuesOutOfRangeAreRefused) {
    // The list has a day and a month that don't exist, a text that is no date, a month with one
    // digit, and an empty text, which is refused too and not taken as "no filter". Search and
    // count are both tried, so that neither accepts what the other turns down.
    for (const char* date : {"2024-02-30", "2024-13-01", "yesterday", "2024-1-01", ""}) {
        db::CandidateQuery query;
        query.since = date;
        EXPECT_THROW(db::search_candidates(query), db::QueryError) << date;
        EXPECT_THROW(db::count_candidates(query), db::QueryError) << date;
    }
    // 2024 is a leap year, so this date exists. The check looks at the calendar and not merely at
    // a highest day of 28.
    db::CandidateQuery leap;
    leap.since = "2024-02-29";
    EXPECT_NO_THROW(db::count_candidates(leap));
    db::CandidateQuery negative;
    negative.limit = -1;
    EXPECT_THROW(db::search_candidates(negative), db::QueryError);
}

TEST_P(Candidates, DetailIsTheWholeRecordWithItsResumes) {
    // The fixture stores no resumes, so the test adds one to have something in that list.
    run("INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, file_hash, "
        "parsed_at) VALUES (1, 'jose.pdf', '/srv/resumes/abc.pdf', 'abc', '2024-01-10 09:00:01')");
    const auto record = db::candidate_detail(1);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("id"), 1);
    EXPECT_EQ(record->at("name"), JOSE_COMPOSED);
    EXPECT_EQ(record->at("total_experience_years"), 7.0);
    // A value that is not stored appears as null under its key and is not left out. The loop near
    // the end checks the same for further keys, so a reader of the record can rely on finding
    // them.
    EXPECT_TRUE(record->at("linkedin_url").is_null());
    EXPECT_EQ(record->at("created_at"), "2024-01-10 09:00:00");
    ASSERT_EQ(record->at("experiences").size(), 2U);
    // The current job comes first although the other one began later, the same order of preference
    // as in the candidate list. The stored 1 becomes a JSON true.
    EXPECT_EQ(record->at("experiences")[0].at("company_name"), "Acme Corp");
    EXPECT_EQ(record->at("experiences")[0].at("currently_working"), true);
    EXPECT_EQ(record->at("experiences")[0].at("start_date"), "2021-01-01");
    EXPECT_EQ(record->at("educations")[0].at("college_name"), "Universidad de Chile");
    EXPECT_EQ(record->at("skills"), nlohmann::json({"Python", "Java"}));
    EXPECT_EQ(record->at("projects"), nlohmann::json::array());
    ASSERT_EQ(record->at("resumes").size(), 1U);
    EXPECT_EQ(record->at("resumes")[0].at("file_name"), "jose.pdf");
    // The column file_url appears in the record under the key file_path.
    EXPECT_EQ(record->at("resumes")[0].at("file_path"), "/srv/resumes/abc.pdf");
    EXPECT_EQ(record->at("resumes")[0].at("file_hash"), "abc");
    EXPECT_EQ(record->at("resumes")[0].at("parsed_at"), "2024-01-10 09:00:01");
    for (const char* key : {"email", "phone", "current_location", "github_url", "portfolio_url",
                            "profile_summary", "notice_period", "certifications"}) {
        EXPECT_TRUE(record->contains(key)) << key;
    }
    EXPECT_FALSE(db::candidate_detail(999).has_value());
}

TEST_P(Candidates, DeleteRemovesEveryRowAndTheLocalFilesButKeepsSharedSkills) {
    const std::string content = "%PDF-1.4 resume of Jose";
    // The file's name and the row's hash are both made from the content, so this is a file that
    // belongs to the resume. The stream is a temporary that closes at the end of its statement, so
    // the bytes are on disk before the delete reads them.
    const auto kept_file = dir.path() / (sha256_hex(content) + ".pdf");
    std::ofstream(kept_file, std::ios::binary) << content;
    // A resume row naming a file here whose content is not that resume.
    const auto other_file = dir.path() / "unrelated.txt";
    // The row for this file carries a hash that doesn't fit its content. The delete has to remove
    // the row and leave the file alone.
    std::ofstream(other_file) << "not a resume";
    run("INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, file_hash) "
        "VALUES (1, 'jose.pdf', %s, %s), (1, 'old.pdf', %s, 'feed'), (2, 'zoe.pdf', "
        "'/nowhere/zoe.pdf', 'beef')",
        {kept_file.string(), sha256_hex(content), other_file.string()});
    // Makes sure there is something to delete: two resumes, two experiences, one education, two
    // skill links and the candidate itself, eight rows in all.
    ASSERT_GT(rows_of(1), 5);

    // An id that isn't stored doesn't stop the others; it is reported in `missing`. Only the file
    // that was really removed may be listed in removed_files, not the unrelated one whose row is
    // gone.
    const db::DeleteResult result = db::delete_candidates({1, 999});
    EXPECT_EQ(result.deleted, Ids{1});
    EXPECT_EQ(result.missing, Ids{999});
    EXPECT_EQ(result.removed_files, std::vector<std::string>{kept_file.string()});
    EXPECT_EQ(rows_of(1), 0);
    EXPECT_FALSE(std::filesystem::exists(kept_file));
    EXPECT_TRUE(std::filesystem::exists(other_file));
    EXPECT_EQ(found(words("jose")), Ids{});
    EXPECT_EQ(found(words("acme")), Ids{});
    EXPECT_EQ(store_test::count("talvane_skills"), 3) << "the skills stay";
    EXPECT_EQ(found(words("python")), Ids{2}) << "the other candidate keeps its skill";
    db::CandidateQuery python;
    python.skills = {"Python"};
    EXPECT_EQ(found(python), Ids{2});
    // The other candidate is untouched: its resume row, two experiences, two skill links and its
    // own row make six.
    EXPECT_EQ(rows_of(2), 6);
}

// A resume of the candidate stored by another program while the delete
// waits for a row lock is deleted with the others, and so is its file: the
// delete never removes a row whose file it leaves behind.
TEST_P(Candidates, DeleteRemovesTheFileOfAResumeStoredWhileItWaited) {
    if (sqlite()) {
        GTEST_SKIP() << "SQLite shows no other session where a statement waits for a lock";
    }
    std::vector<std::filesystem::path> files;
    std::vector<std::string> hashes;
    // Each file is named after the hash of its content, as the delete requires before it removes
    // one. Only the first gets its resume row now; the second file lies ready for the row added
    // during the wait.
    for (const std::string content : {"%PDF-1.4 first resume of Jose", "%PDF-1.4 second one"}) {
        hashes.push_back(sha256_hex(content));
        files.push_back(dir.path() / (hashes.back() + ".pdf"));
        std::ofstream(files.back(), std::ios::binary) << content;
    }
    run("INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, file_hash) "
        "VALUES (1, 'first.pdf', %s, %s)",
        {files[0].string(), hashes[0]});

    // Another session holds the first resume row, so the delete, once its
    // statement on the resumes runs, waits there until it is let go.
    db::UniversalConnection holder = db::get_connection();
    db::UniversalCursor held = holder.cursor();
    const long long first_id = std::get<long long>(
        store_test::query("SELECT id FROM talvane_candidate_resumes WHERE file_hash = %s",
                          {hashes[0]})
            .at(0)
            .at(0));
    // FOR UPDATE locks the row until the holder's transaction ends, which is at the rollback
    // below. Reading the result to its end leaves the connection ready for the next statement.
    held.execute("SELECT id FROM talvane_candidate_resumes WHERE id = %s FOR UPDATE", {first_id});
    held.fetchall();
    std::atomic<bool> done{false};
    db::DeleteResult result;
    // The delete blocks, so it runs in a thread of its own. `result` is a plain object written by
    // that thread; the test reads it only after the join, while the atomic flag is what may be
    // polled before that.
    std::thread deleter([&] {
        result = db::delete_candidates({1});
        done = true;
    });
    const bool waiting = store_test::wait_until([&] {
        // Stops the polling at once if the delete has already ended, so that a delete which never
        // waits doesn't use up the whole time limit.
        return done.load() ||
               std::get<long long>(
                   store_test::query(
                       "SELECT COUNT(*) FROM information_schema.processlist WHERE db = DATABASE() "
                       "AND command = 'Execute' AND info LIKE '%talvane_candidate_resumes WHERE "
                       "candidate_id%'")
                       .at(0)
                       .at(0)) > 0;
    });
    // Stored while the row lock is still held, so this resume is newer than anything the delete
    // could have read before it began to wait.
    run("INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, file_hash) "
        "VALUES (1, 'second.pdf', %s, %s)",
        {files[1].string(), hashes[1]});
    // Ends the holder's transaction and with it the lock, so the delete can go on. This has to
    // come before the join, which would otherwise wait for a thread that can't finish.
    holder.rollback();
    held.close();
    holder.close();
    const bool ended =
        store_test::wait_until([&] { return done.load(); }, std::chrono::seconds(60));
    // The thread is joined before the first ASSERT. A failed ASSERT returns from the test, and
    // destroying a std::thread that was not joined ends the whole process.
    deleter.join();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(ended);

    EXPECT_EQ(result.deleted, Ids{1});
    EXPECT_EQ(rows_of(1), 0);
    EXPECT_FALSE(std::filesystem::exists(files[0]));
    EXPECT_FALSE(std::filesystem::exists(files[1])) << "a file kept without its row";
    // Both lists are sorted because the order in which the files are removed is not part of what
    // is tested.
    EXPECT_EQ(sorted_paths(result.removed_files),
              sorted_paths({files[0].string(), files[1].string()}));
}

TEST_P(Candidates, CsvReadsBackWithEveryMatchAndNeutralisedFormulas) {
    std::ostringstream out;
    // The number returned is that of the candidates without the header, so the three rows below
    // read back as four records.
    EXPECT_EQ(db::export_candidates_csv(db::CandidateQuery{}, out), 3);
    const std::string text = out.str();
    // rfind with position 0 can match only at the start of the text. The mark is three bytes long
    // and has to be cut off before parsing, or it would become part of the first column's name.
    ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0U) << "starts with a byte-order mark";
    const auto records = read_csv(text.substr(3));
    ASSERT_EQ(records.size(), 4U);
    EXPECT_EQ(records[0], db::csv_columns());
    // A cell that a spreadsheet would take for a formula gets an apostrophe in front. That holds
    // for the title "=SUM(A1)" and also for the phone number, which begins with a plus sign. The
    // quotes and the comma in the name come back unchanged, which shows the quoting works.
    EXPECT_EQ(records[1], (std::vector<std::string>{
                              "3", "Mary \"Mo\" O'Brien, Jr.", "'=SUM(A1)", "Gamma", "London", "3",
                              "Java", "mary@example.com", "'+1 555 0100", "2024-06-01 08:30:00"}));
    EXPECT_EQ(records[3][1], JOSE_COMPOSED);
    EXPECT_EQ(records[3][6], "Python; Java");
    EXPECT_EQ(records[3][8], "'+44 20 7946 0958");
    EXPECT_EQ(records[2][5], "") << "no figure";

    db::CandidateQuery java = words("java");
    // The export keeps to a limit when one is set: two of the three matches, and three records
    // with the header.
    java.limit = 2;
    std::ostringstream limited;
    EXPECT_EQ(db::export_candidates_csv(java, limited), 2);
    EXPECT_EQ(read_csv(limited.str().substr(3)).size(), 3U);
}

// The search's own triggers and tables on SQLite, whatever their number.
void drop_sqlite_search(const std::function<void(const std::string&)>& run) {
    // Triggers sort first because "type = 'table'" is 0 for them and 1 for tables. The pattern
    // escapes its underscores, which LIKE would take for any character. Only virtual tables are
    // listed, as SQLite removes the helper tables of an FTS5 table together with it. All names are
    // read before the first drop, so the loop doesn't change a list it is still reading.
    for (const auto& row : store_test::query(
             "SELECT type, name FROM sqlite_master WHERE name LIKE 'talvane\\_search\\_%' "
             "ESCAPE '\\' AND (type = 'trigger' OR sql LIKE 'CREATE VIRTUAL TABLE%') ORDER BY type "
             "= 'table'",
             {})) {
        run(std::string(std::get<std::string>(row.at(0)) == "trigger" ? "DROP TRIGGER "
                                                                      : "DROP TABLE ") +
            std::get<std::string>(row.at(1)));
    }
}

TEST_P(Candidates, SearchIsBuiltForAStoreThatHadNone) {
    // Take the store back to the eight tables alone, as an older version
    // left it, with rows in them; on SQLite also to the search of earlier
    // versions (an FTS5 table per table, with triggers writing to it), which
    // the documents replace.
    // On MySQL the word table of earlier versions was keyed by source first:
    // a store that has it, marked built, gets the table anew.
    const std::vector<std::string> before = {"none", "previous"};
    // The first round starts from no search at all, the second from the form of earlier versions.
    // The second works on what the first one built, so it has to be taken down again at the start
    // of the round.
    for (std::size_t round = 0; round < before.size(); ++round) {
        SCOPED_TRACE(before[round]);
        if (sqlite()) {
            drop_sqlite_search([&](const std::string& sql) { run(sql); });
            if (before[round] == "previous") {
                run("CREATE VIRTUAL TABLE talvane_search_candidates USING fts5(name, email, phone, "
                    "current_location, profile_summary, content='talvane_candidates', "
                    "content_rowid='id', tokenize='unicode61 remove_diacritics 2')");
                // This FTS5 command fills the index from the table it is laid over, so the old
                // search holds real entries and not just an empty shell.
                run("INSERT INTO talvane_search_candidates (talvane_search_candidates) VALUES "
                    "('rebuild')");
                run("CREATE TRIGGER talvane_search_candidates_insert AFTER INSERT ON "
                    "talvane_candidates BEGIN INSERT INTO talvane_search_candidates (rowid, name, "
                    "email, phone, current_location, profile_summary) VALUES (new.id, new.name, "
                    "new.email, new.phone, new.current_location, new.profile_summary); END");
                run("CREATE VIRTUAL TABLE talvane_search_skills USING fts5(name, "
                    "content='talvane_skills', content_rowid='id')");
                // A trigger like this is what makes leftovers harmful: if its table were dropped
                // and the trigger kept, each later delete of a skill would fail. The last lines of
                // the test delete one.
                run("CREATE TRIGGER talvane_search_skills_delete AFTER DELETE ON talvane_skills "
                    "BEGIN INSERT INTO talvane_search_skills (talvane_search_skills, rowid, name) "
                    "VALUES ('delete', old.id, old.name); END");
            }
        } else {
            for (const char* table : {"talvane_candidates", "talvane_candidate_experiences",
                                      "talvane_candidate_educations", "talvane_candidate_projects",
                                      "talvane_candidate_certifications", "talvane_skills"}) {
                // Six tables with three triggers each, eighteen in all. Each drop has to succeed,
                // so a trigger that was renamed in the store shows up here.
                for (const char* kind : {"insert", "delete", "update"}) {
                    ASSERT_EQ(
                        database->query(std::string("DROP TRIGGER ") + table + "_search_" + kind),
                        std::nullopt);
                }
            }
            ASSERT_EQ(database->query("DROP TABLE talvane_search_words"), std::nullopt);
            ASSERT_EQ(database->query("DROP PROCEDURE talvane_search_add"), std::nullopt);
            if (before[round] == "previous") {
                ASSERT_EQ(database->query(
                              "CREATE TABLE talvane_search_words (word VARCHAR(64) CHARACTER SET "
                              "utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL, source TINYINT NOT "
                              "NULL, source_id INT NOT NULL, candidate_id INT NULL, PRIMARY KEY "
                              "(source, source_id, word), KEY talvane_search_words_word (word, "
                              "source, candidate_id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"),
                          std::nullopt);
                // The first row is the mark that a build was done, the second a word that no
                // stored row gives. The store must not trust the mark while the table has the old
                // key, and the later search for "stale" shows whether the old rows were really
                // replaced.
                ASSERT_EQ(database->query("INSERT INTO talvane_search_words VALUES ('', 127, 0, "
                                          "NULL), ('stale', 0, 1, 1)"),
                          std::nullopt);
            }
        }
        if (round == 0) {
            // Written while no trigger exists, so this candidate can be found only through a
            // build. It is added in the first round alone because the row is still there in the
            // second, which makes four stored candidates in both.
            run("INSERT INTO talvane_candidates (id, name, created_at) VALUES (5, 'Kai Nakamura', "
                "'2025-02-01 00:00:00')");
        }
        // Opened before the store starts, because the line about the build is written during the
        // start.
        store_test::ChannelCapture capture{{"db"}};
        if (sqlite()) {
            db::init_sqlite_tables();
        } else {
            // Without a pool the set-up has to connect anew, as a fresh process would. The type is
            // checked afterwards because the store can fall back to SQLite, and the searches would
            // then run on the wrong engine.
            db::mysql_pool = nullptr;
            db::setup_database();
            ASSERT_EQ(db::DB_TYPE, "mysql");
        }
        EXPECT_THAT(capture.texts("warning"),
                    ::testing::Contains(::testing::StartsWith(
                        "Built the candidate search from 4 stored candidates in ")));
        EXPECT_EQ(found(words("nakamura")), Ids{5});
        EXPECT_EQ(found(words("zoe pyth")), Ids{2});
        EXPECT_EQ(found(words("java")), (Ids{1, 2, 3}));
        EXPECT_EQ(found(words("stale")), Ids{});
        if (sqlite()) {
            // Nothing of the earlier form is left to write to a table gone.
            EXPECT_EQ(store_test::query("SELECT name FROM sqlite_master WHERE name LIKE "
                                        "'talvane_search_candidates%' OR name LIKE "
                                        "'talvane_search_skills%'",
                                        {}),
                      std::vector<db::Row>{});
        }
        // A second start finds it there and says nothing.
        capture.clear();
        if (sqlite()) {
            db::init_sqlite_tables();
        } else {
            db::mysql_pool = nullptr;
            db::setup_database();
        }
        EXPECT_THAT(capture.texts("warning"), ::testing::IsEmpty());
        EXPECT_EQ(found(words("nakamura")), Ids{5});
    }
    if (!sqlite()) {
        // A build that failed half-way on MySQL (where the table outlives
        // the failed transaction) leaves the words without the mark that
        // the build was done: the next start builds again.
        ASSERT_EQ(database->query("DELETE FROM talvane_search_words"), std::nullopt);
        // Shows that the words are really gone, so that the match after the restart can come only
        // from a new build.
        EXPECT_EQ(found(words("nakamura")), Ids{});
        db::mysql_pool = nullptr;
        db::setup_database();
        EXPECT_EQ(found(words("nakamura")), Ids{5});
        EXPECT_EQ(found(words("zoe pyth")), Ids{2});
    }
    // The triggers have to work after the builds as well: a new candidate is found at once, and
    // the delete of a skill meets no trigger that writes to a dropped table.
    run("INSERT INTO talvane_candidates (id, name, created_at) VALUES (6, 'Ida Berg', "
        "'2025-03-01 00:00:00')");
    run("DELETE FROM talvane_skills WHERE name = 'JavaScript'");
    EXPECT_EQ(found(words("berg")), Ids{6});
}

// The build cuts the stored rows in the program, a range of ids at a time
// on several connections; the triggers cut them on the server. Rows written
// by plain SQL with ids far apart (so many ranges, as on a large store) and
// texts that test the cutting must get the same words either way, and a
// build that stopped half-way is done again whole at the next start.
TEST_P(Candidates, BuildCutsStoredRowsAsTheTriggersDo) {
    if (sqlite()) {
        GTEST_SKIP() << "the word table is MySQL's";
    }
    const std::string long_word(70, 'x');
    // Each text tests one way in which the program and the server could cut differently: the
    // normal forms and case of an accented word, marks without a letter, punctuation inside words,
    // other scripts, symbols and characters outside the basic plane, words beyond the length
    // limit, and a text of spaces alone.
    const std::vector<std::string> texts = {
        "Caf\xC3\xA9 cafe\xCC\x81 CAF\xC3\x89",       // composed, decomposed, upper: one word
        "na\xC3\xAFve \xCC\x81lone marks \xCC\x81 ",  // a mark alone between spaces
        "under_score dash-ed dot.ted slash/ed",       // every one of these breaks a word
        "\xE6\x9D\xB1\xE4\xBA\xAC \xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "
        "\xD8\xA7\xD9\x84\xD9\x82\xD8\xA7\xD9\x87\xD8\xB1\xD8\xA9",  // CJK, Cyrillic, Arabic
        "\xEE\x80\x80private \xF0\x9F\x98\x80"
        "emoji\xF0\x9F\x98\x80 \xE2\x85\xA0\xC2\xB2",
        long_word + " " + long_word + "y",  // one word once cut to 64 characters
        "  ",
    };
    // Seven candidates with the ids 20000, 35000 and so on up to 110000. Each text is used in
    // several columns, shifted by one or two places and wrapped round at the end, so the expected
    // ids for a text can be worked out from its index.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const long long id = 20000 + static_cast<long long>(i) * 15000;
        run("INSERT INTO talvane_candidates (id, name, current_location, profile_summary, "
            "created_at) VALUES (%s, %s, %s, %s, '2025-04-01 00:00:00')",
            {id, "Name" + std::to_string(i), texts[i], texts[(i + 1) % texts.size()]});
        run("INSERT INTO talvane_candidate_experiences (id, candidate_id, job_title, "
            "company_name) VALUES (%s, %s, %s, NULL)",
            {id + 7, id, texts[(i + 2) % texts.size()]});
        // These educations have no candidate. Their words must still be the same from both ways of
        // cutting, but may not lead to a match.
        run("INSERT INTO talvane_candidate_educations (id, candidate_id, degree, college_name) "
            "VALUES (%s, NULL, %s, %s)",
            {id + 3, texts[i], texts[(i + 3) % texts.size()]});
        run("INSERT INTO talvane_skills (id, name) VALUES (%s, %s)", {id, "Skill " + texts[i]});
    }
    // The words are listed and sorted as hex, so they are compared byte by byte. Compared as text,
    // a collation that ignores case and accents could let two different spellings pass as equal.
    const std::string listing =
        "SELECT source, source_id, candidate_id, HEX(word) FROM talvane_search_words ORDER BY "
        "source, source_id, HEX(word)";
    // Taken before any build has run on these rows, so it holds the triggers' work and serves as
    // the measure for each build below. The lower bound guards against comparing two nearly empty
    // lists.
    const std::vector<db::Row> by_triggers = store_test::query(listing);
    ASSERT_GT(by_triggers.size(), 60U);
    struct Interruption {
        const char* name;
        const char* statement;
    };
    // Three states that a stopped build could leave. In the second, half the words are still
    // there, so the next build has to cope with rows that exist already and not merely add to an
    // empty table.
    const std::vector<Interruption> interruptions = {
        {"no mark", "DELETE FROM talvane_search_words WHERE source = 127"},
        {"half the words and no mark",
         "DELETE FROM talvane_search_words WHERE source = 127 OR source_id % 2 = 1"},
        {"empty", "DELETE FROM talvane_search_words"},
    };
    for (const Interruption& interruption : interruptions) {
        SCOPED_TRACE(interruption.name);
        ASSERT_EQ(database->query(interruption.statement), std::nullopt);
        store_test::ChannelCapture capture{{"db"}};
        db::mysql_pool = nullptr;
        db::setup_database();
        ASSERT_EQ(db::DB_TYPE, "mysql");
        EXPECT_THAT(capture.texts("warning"),
                    ::testing::Contains(::testing::StartsWith(
                        "Built the candidate search from 10 stored candidates in ")));
        // The whole table has to be equal, not just the results of some searches. The mark is part
        // of the list too, so a build that forgets to set it fails here.
        EXPECT_EQ(store_test::query(listing), by_triggers);
        // Candidate i has text i as its location, i + 1 as its summary and
        // i + 2 as its experience; the educations belong to no candidate.
        EXPECT_EQ(found(words("cafe naive")), (Ids{20000, 110000}));
        EXPECT_EQ(found(words("moskva")), Ids{});  // a word is never transliterated
        EXPECT_EQ(found(words("\xEE\x80\x80private emoji \xE2\x85\xA0\xC2\xB2")),
                  (Ids{50000, 65000, 80000}));
        // In the stored text a private-use character stands directly before "private" and belongs
        // to the word, so the plain word is neither the whole of it nor its beginning.
        EXPECT_EQ(found(words("private")), Ids{});
        // The search word is 70 characters long and the stored ones are cut to 64, so it must be
        // cut in the same way to match. Text 5 is the location of candidate 95000, the summary of
        // 80000 and the experience of 65000.
        EXPECT_EQ(found(words(long_word)), (Ids{65000, 80000, 95000}));
        EXPECT_EQ(found(words("slash ed")), (Ids{20000, 35000, 50000}));
    }
}

// The command line as a real process, on the same store: a copy of the
// program in the test's folder makes that folder its application directory.
class CandidatesProgram : public Candidates {
protected:
    // Adds the program to the store that the base class has prepared and filled. The test process
    // and the program then work on the same data, so a test can check with its own queries what a
    // command did.
    void SetUp() override {
        Candidates::SetUp();
        // Needed here again: a skip or failure in the base leaves this function running, and on
        // MySQL `database` may then hold nothing.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        program = dir.path() / "resume-candidates";
        std::filesystem::copy_file(RESUME_CANDIDATES_PROGRAM, program);
        // This is the whole environment of the program, not an addition to the test's own.
        // Settings of the machine the tests run on can't reach it, and its home is the test's
        // folder.
        env = {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
        if (sqlite()) {
            // No MySQL answers there: the program falls back to resumes.db.
            env.insert(env.end(), {"DB_HOST=127.0.0.1", "DB_PORT=1"});
        } else {
            const auto& server = database->server();
            // The program gets the address and the name of the test's own database, so its
            // commands reach the rows the fixture inserted.
            env.insert(env.end(),
                       {"DB_HOST=" + server.host, "DB_PORT=" + std::to_string(server.port),
                        "DB_USER=" + server.user, "DB_PASSWORD=" + server.password,
                        "DB_NAME=" + database->name()});
        }
    }

    // Runs the copy in the test's folder and waits for it to end. Each call is a process of its
    // own, so nothing is carried over between two commands but the store.
    Outcome cli(const std::vector<std::string>& args) {
        return run_program(program, args, dir.path(), env);
    }

    std::filesystem::path program;
    std::vector<std::string> env;
};

INSTANTIATE_TEST_SUITE_P(Engines, CandidatesProgram,
                         ::testing::Values(store_test::Engine::sqlite, store_test::Engine::mysql),
                         store_test::engine_name);

TEST_P(CandidatesProgram, SearchPrintsJsonTableAndCsv) {
    // The same search as in the library tests, now through the whole program. The status is
    // asserted first and prints the error output, because parsing the text of a failed run would
    // only throw a less helpful exception.
    const Outcome json_out = cli({"search", "pyth", "--format", "json"});
    ASSERT_EQ(json_out.status, 0) << json_out.err;
    const auto rows = nlohmann::json::parse(json_out.out);
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].at("id"), 2) << "newest first";
    EXPECT_EQ(rows[1].at("id"), 1);
    EXPECT_EQ(rows[1].at("name"), JOSE_COMPOSED);
    EXPECT_EQ(rows[1].at("email"), "jose.alvarez@example.com");
    EXPECT_EQ(rows[1].at("phone"), "+44 20 7946 0958");
    EXPECT_EQ(rows[1].at("current_location"), "S\xC3\xA3o Paulo, Brazil");
    EXPECT_EQ(rows[1].at("total_experience_years"), 7.0);
    EXPECT_EQ(rows[1].at("skills"), nlohmann::json({"Python", "Java"}));
    EXPECT_EQ(rows[1].at("created_at"), "2024-01-10 09:00:00");
    EXPECT_TRUE(rows[0].at("total_experience_years").is_null());

    // The options are given once with the value as the next argument and once joined by an equals
    // sign, so both ways of writing them are covered.
    const Outcome filtered =
        cli({"search", "--skill", "java", "--location=london", "--format", "json"});
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    EXPECT_EQ(nlohmann::json::parse(filtered.out).size(), 1U);

    // Skipping two of three candidates, newest first, leaves the oldest, id 1.
    const Outcome paged = cli({"search", "--limit", "1", "--offset", "2", "--format", "json"});
    ASSERT_EQ(paged.status, 0) << paged.err;
    EXPECT_EQ(nlohmann::json::parse(paged.out).at(0).at("id"), 1);

    // Without a format the result is a table for reading. Its last line gives the rows shown and
    // the matches in total.
    const Outcome table = cli({"search", "java"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_THAT(table.out, ::testing::HasSubstr("Mary"));
    EXPECT_THAT(table.out, ::testing::HasSubstr("3 of 3 candidates"));

    const Outcome csv = cli({"search", "--format", "csv", "--min-years", "5"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // The first three bytes are the byte-order mark, which is printed to standard output as well.
    // Only candidate 1 has five years or more, so the header and one record are expected.
    const auto records = read_csv(csv.out.substr(3));
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[1][0], "1");

    const auto file = dir.path() / "out.csv";
    // The file comes first and the search words after it. All three candidates match "java", which
    // makes four records with the header.
    const Outcome exported = cli({"export", file.string(), "java"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(read_csv(slurp(file).substr(3)).size(), 4U) << "every match, header first";
}

TEST_P(CandidatesProgram, BadValuesExitTwoWithAUsageLine) {
    // The cases cover an unknown format, a date that doesn't exist, numbers that aren't any or are
    // negative, an unknown option, an option without its value, missing or bad ids, an unknown
    // command and no command at all. Status 2 sets these apart from a command that was understood
    // but failed, which gives 1.
    const std::vector<std::vector<std::string>> cases = {
        {"search", "--format", "yaml"},
        {"search", "--since", "2024-02-30"},
        {"search", "--limit", "many"},
        {"search", "--limit", "-1"},
        {"search", "--min-years", "x"},
        {"search", "--colour"},
        {"search", "--skill"},
        {"show", "abc"},
        {"show"},
        {"delete", "1", "two", "--yes"},
        {"frobnicate"},
        {},
    };
    for (const auto& args : cases) {
        const Outcome outcome = cli(args);
        // The arguments joined into one text, so that a failure names the call it came from.
        std::string shown;
        for (const auto& arg : args) {
            shown += arg + " ";
        }
        EXPECT_EQ(outcome.status, 2) << shown;
        EXPECT_THAT(outcome.err, ::testing::HasSubstr("usage: resume-candidates")) << shown;
    }
    // One of the calls names a valid id next to a bad one, with --yes. The arguments have to be
    // checked as a whole before anything is deleted, so all three candidates are still there.
    EXPECT_EQ(store_test::count("talvane_candidates"), 3);
    const Outcome version = cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, ::testing::StartsWith("resume-candidates "));
    EXPECT_EQ(cli({"--help"}).status, 0);
}

TEST_P(CandidatesProgram, ShowPrintsTheWholeRecord) {
    const Outcome shown = cli({"show", "1", "--format", "json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const auto record = nlohmann::json::parse(shown.out);
    EXPECT_EQ(record.at("id"), 1);
    EXPECT_EQ(record.at("experiences").size(), 2U);
    // The fixture stores no resumes, so the list is empty, but the key must be there and hold an
    // array.
    EXPECT_TRUE(record.at("resumes").is_array());
    // An unknown id is no usage error: the status is 1, and the message names the id.
    const Outcome missing = cli({"show", "999"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, ::testing::HasSubstr("999"));
}

// A file name is whatever the download folder held, and a parsed text may
// carry any character: the table and the record show control characters,
// line breaks and bidirectional overrides as escapes, so that a stored text
// can neither break a row in two nor drive the terminal. JSON keeps them as
// they are stored.
TEST_P(CandidatesProgram, StoredControlCharactersAreShownAsEscapes) {
    // The text begins with a terminal sequence that sets a window title and also holds a line feed
    // and U+202E, which turns the reading direction. The literal is cut before "fdp" because 'f'
    // is a hex digit and would be taken into the escape before it.
    const std::string file_name =
        "\x1B]0;owned\x07 line\nbreak \xE2\x80\xAE"
        "fdp.exe.pdf";
    const std::string shown_name = "\\x1b]0;owned\\x07 line\\nbreak \\u{202E}fdp.exe.pdf";
    run("INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_url, file_hash) "
        "VALUES (3, %s, '/srv/resumes/ctl.pdf', 'ctl')",
        {file_name});
    // The name gets a clear-screen sequence and a carriage return, the location U+009B, a control
    // character that is two bytes in UTF-8. That one is above 0x20 as bytes go, so a test for low
    // byte values alone would let it through.
    run("UPDATE talvane_candidates SET name = %s, current_location = %s WHERE id = 3",
        {std::string("Mary\x1B[2J\rO'Brien"), std::string("Lon\xC2\x9B"
                                                          "don")});
    // True when the text holds none of the characters in question. Line feeds are allowed since
    // they end the program's own lines. The byte is read as unsigned because a signed char would
    // make the bytes of accented letters negative, and they would count as control characters.
    const auto plain = [](const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if ((byte < 0x20 && text[i] != '\n') || byte == 0x7F ||
                text.compare(i, 3, "\xE2\x80\xAE") == 0 || text.compare(i, 2, "\xC2\x9B") == 0) {
                return false;
            }
        }
        return true;
    };

    const Outcome record = cli({"show", "3"});
    ASSERT_EQ(record.status, 0) << record.err;
    EXPECT_TRUE(plain(record.out)) << record.out;
    EXPECT_THAT(record.out, ::testing::HasSubstr("file_name: " + shown_name + ";"));
    EXPECT_THAT(record.out, ::testing::HasSubstr("name: Mary\\x1b[2J\\rO'Brien\n"));
    const Outcome table = cli({"search", "mary"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(plain(table.out)) << table.out;
    EXPECT_THAT(table.out, ::testing::HasSubstr("Mary\\x1b[2J\\rO'Brien"));
    EXPECT_THAT(table.out, ::testing::HasSubstr("Lon\\u{009B}don"));
    // Exactly three line feeds are expected for a single match. One more would mean that a stored
    // text had broken a row in two.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 3) << table.out;

    const Outcome json_out = cli({"show", "3", "--format", "json"});
    ASSERT_EQ(json_out.status, 0) << json_out.err;
    const auto parsed = nlohmann::json::parse(json_out.out);
    // Parsing the JSON must give back the stored bytes exactly; the escapes seen in the record and
    // the table are for display and must not get into data that another program reads.
    EXPECT_EQ(parsed.at("resumes").at(0).at("file_name"), file_name);
}

TEST_P(CandidatesProgram, DeleteRefusesWithoutATerminalAndNamesMissingIds) {
    // The program's standard input is /dev/null, so it can't ask for confirmation. Without --yes
    // it has to refuse, and the five rows of candidate 3 must all still be there.
    const Outcome refused = cli({"delete", "3"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, ::testing::HasSubstr("not a terminal"));
    EXPECT_EQ(rows_of(3), 5) << "nothing deleted";

    // A missing id makes the status 1 even though the other candidate was deleted. A script can
    // therefore not take 1 to mean that nothing happened; the error output names the id that was
    // not found.
    const Outcome deleted = cli({"delete", "3", "999", "--yes"});
    EXPECT_EQ(deleted.status, 1);
    EXPECT_THAT(deleted.err, ::testing::HasSubstr("999"));
    EXPECT_EQ(rows_of(3), 0) << "the stored one is deleted all the same";
    EXPECT_EQ(cli({"delete", "2", "--yes"}).status, 0);
    EXPECT_EQ(store_test::count("talvane_candidates"), 1);
}

TEST_P(CandidatesProgram, AStoreThatCannotBeSetUpExitsOneWithItsReason) {
    if (!sqlite()) {
        GTEST_SKIP() << "the SQLite file is what is made unusable here";
    }
    const auto other = dir.path() / "broken";
    // A directory takes the place of the database file, so SQLite can't open it. The program is
    // copied next to it because the folder it lies in is where it looks for its store, and the
    // environment names a MySQL port where nothing answers.
    std::filesystem::create_directories(other / "resumes.db");
    std::filesystem::copy_file(program, other / "resume-candidates");
    // Called directly and not through cli(), which would run the copy in the test's own folder,
    // where the store is usable.
    const Outcome outcome = run_program(other / "resume-candidates", {"search"}, other, env);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, ::testing::HasSubstr("could not be set up"));
}

}  // namespace

// The candidate list over the eight tables and the search index beside them
// (candidates_schema.cpp): the filters of a query as SQL with every value
// bound, pages of rows, the whole record of one candidate, delete and the CSV
// export. One SQL text serves both engines wherever they agree; the word
// conditions differ, the FTS5 tables on SQLite and the word table on MySQL.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/fmt/fmt.h>

#include "candidates.h"
#include "candidates_internal.h"
#include "db.h"

namespace db {

namespace {

using nlohmann::json;

// Connector/C's numbers for a server that cannot be reached or went away.
bool _unreachable_code(int code) {
    return code == 2002 || code == 2003 || code == 2005 || code == 2006 || code == 2013;
}

// Sorts an engine error into the three kinds a caller can act on. The lock test comes first, then
// the unreachable test, and whatever neither recognises becomes FAILED. The engine's own text is
// kept at the end of each message.
CandidatesError _translated(const Error& e) {
    const int code = e.code();
    const std::string& type = e.type_name();
    // SQLite: SQLITE_BUSY (5) and SQLITE_LOCKED (6), their extended codes
    // too; MySQL: a lock wait or deadlock (1205, 1213).
    const int primary = code & 0xff;
    // The low byte of an extended SQLite code is its primary code, so 261 & 0xff = 5 counts as
    // busy. The bound keeps client numbers from 2000 up out of this test: 2053 & 0xff is 5 as
    // well.
    const bool sqlite_busy = (primary == 5 || primary == 6) && code < 2000;
    if (sqlite_busy || code == 1205 || code == 1213) {
        return CandidatesError(CandidatesError::Kind::LOCKED,
                               "The candidate store is busy with another program's changes; "
                               "try again in a moment (" +
                                   std::string(e.what()) + ")");
    }
    // SQLITE_CANTOPEN (14), SQLITE_NOTADB (26), SQLITE_IOERR (10).
    if (_unreachable_code(code) || type == "InterfaceError" ||
        ((primary == 14 || primary == 26 || primary == 10) && code < 2000)) {
        return CandidatesError(CandidatesError::Kind::UNREACHABLE,
                               "The candidate store cannot be reached: " + std::string(e.what()));
    }
    // What remains, such as a broken constraint or a bad statement, is reported as a plain
    // failure, because waiting or reconnecting is not known to help.
    return CandidatesError(CandidatesError::Kind::FAILED,
                           "The candidate store failed: " + std::string(e.what()));
}

// Runs `work`, turning engine failures into CandidatesError.
template <typename Work>
auto _guarded(Work&& work) -> decltype(work()) {
    // Handlers are tried in order, so the two error types callers already understand must stand
    // before the general ones. Below them they could be caught as a std::exception and lose their
    // kind. Calls may therefore be nested without wrapping a message twice.
    try {
        return work();
    } catch (const CandidatesError&) {
        throw;
    } catch (const QueryError&) {
        throw;
    } catch (const Error& e) {
        throw _translated(e);
    } catch (const std::exception& e) {
        throw CandidatesError(CandidatesError::Kind::FAILED,
                              "The candidate store failed: " + std::string(e.what()));
    }
}

// A connection with one cursor, both closed when the object goes.
class Session {
public:
    // Writers take an ordinary connection, readers the stats connection. The cursor is made from
    // _conn, which works because _conn is declared before _cur and members are initialised in the
    // order of declaration.
    explicit Session(bool for_writing)
        : _conn(for_writing ? get_connection() : get_stats_connection()), _cur(_open(_conn)) {}
    // Copying is ruled out because two copies would close the same cursor and connection twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The cursor belongs to the connection, so it is closed first.
    ~Session() {
        _cur.close();
        _conn.close();
    }
    UniversalCursor& cur() { return _cur; }
    UniversalConnection& conn() { return _conn; }
    bool sqlite() const { return _conn.is_sqlite; }

    // Runs one statement and reads its whole result into memory. The session has a single cursor,
    // so reading to the end here is what lets the next statement start, even inside a loop over
    // the rows returned.
    std::vector<Row> rows(const std::string& sql, const Params& params) {
        _cur.execute(sql, params);
        return _cur.fetchall();
    }

private:
    // If cursor() throws in the constructor's initialiser list, the Session was never complete and
    // its destructor does not run. The connection is therefore closed here before the error goes
    // on.
    static UniversalCursor _open(UniversalConnection& conn) {
        try {
            return conn.cursor();
        } catch (...) {
            conn.close();
            throw;
        }
    }
    UniversalConnection _conn;
    UniversalCursor _cur;
};

// Any stored value as text, whichever type the engine handed back. Null becomes the empty text, so
// callers that must tell null from empty have to look at the Value itself.
std::string _text(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        return *s;
    }
    if (const auto* n = std::get_if<long long>(&value)) {
        return std::to_string(*n);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return fmt::format("{}", *d);
    }
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b ? "1" : "0";
    }
    return {};
}

// A number from a double, an integer or text that begins with one, since engines may deliver a
// decimal column as text. "4.5" gives 4.5 and "abc" gives nothing, as do null and a bool.
std::optional<double> _real(const Value& value) {
    if (const auto* d = std::get_if<double>(&value)) {
        return *d;
    }
    if (const auto* n = std::get_if<long long>(&value)) {
        return static_cast<double>(*n);
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        char* end = nullptr;
        const double d = std::strtod(s->c_str(), &end);
        // strtod leaves `end` at the start when it read no digits. Without this test such text
        // would pass as 0.
        if (end != s->c_str()) {
            return d;
        }
    }
    return std::nullopt;
}

// Integers are returned as they are, without a detour through double that would lose digits above
// 2^53. Other numbers lose their fraction, and a value that is no number gives 0.
long long _whole(const Value& value) {
    if (const auto* n = std::get_if<long long>(&value)) {
        return *n;
    }
    if (const auto d = _real(value)) {
        return static_cast<long long>(*d);
    }
    return 0;
}

// Reads a flag that may arrive as bool, number or text. Null, 0, the empty text, "0", "false" and
// "FALSE" are false; other text is true, so "no" would count as true.
bool _truthy(const Value& value) {
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b;
    }
    if (std::holds_alternative<std::string>(value)) {
        const std::string& s = std::get<std::string>(value);
        return !s.empty() && s != "0" && s != "false" && s != "FALSE";
    }
    const auto d = _real(value);
    return d && *d != 0.0;
}

// Keeps the stored type in the JSON: null stays null and numbers stay numbers. The last line takes
// bool as the one alternative left, so a new type added to Value needs its own branch before it,
// or std::get throws.
json _json_of(const Value& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        return nullptr;
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        return *s;
    }
    if (const auto* n = std::get_if<long long>(&value)) {
        return *n;
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return *d;
    }
    return std::get<bool>(value);
}

}  // namespace

// Accepts exactly ten characters in the form YYYY-MM-DD that name a real day. "2024-02-29" passes
// because 2024 is a leap year, "2023-02-29" fails because the last day is then 28, and "2024-2-9"
// fails on its length.
bool is_calendar_date(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    static constexpr std::size_t DIGITS[] = {0, 1, 2, 3, 5, 6, 8, 9};
    // Each position is checked for a digit before std::stoi sees it, so the conversions below
    // cannot throw or accept a sign or a blank.
    for (const std::size_t i : DIGITS) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    // The month must be known to lie in 1 to 12 before it is used as an index into DAYS.
    if (year < 1 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap years only when 400 divides them: 2000 is one, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = DAYS[month - 1] + ((month == 2 && leap) ? 1 : 0);
    return day <= last;
}

namespace {

// Rejects a query that cannot be run, before a connection is opened for it. The code further on
// relies on this: offsets become vector indexes, and the date goes into a comparison as text.
void _check(const CandidateQuery& query) {
    if (query.limit < 0) {
        throw QueryError("the limit must not be negative");
    }
    if (query.offset < 0) {
        throw QueryError("the offset must not be negative");
    }
    if (query.since && !is_calendar_date(*query.since)) {
        throw QueryError("not a date (YYYY-MM-DD): " + *query.since);
    }
    // NaN and the infinities are doubles too, but no comparison with them would make a sensible
    // filter.
    if (query.min_years && !std::isfinite(*query.min_years)) {
        throw QueryError("the minimum years must be a number");
    }
}

// The parts of a statement over "talvane_candidates c" that a query adds.
struct Filter {
    std::string joins;
    std::vector<std::string> conditions;
    Params params;
    // A named skill that no stored skill is: nothing can match.
    bool matches_nothing = false;
    // On SQLite, the latest saves' candidates whose documents (not yet among
    // the store's) match the first condition, the documents' one.
    std::vector<long long> recent;
    // MySQL, when the rarest word gives the candidates: the count of the
    // words' matches as a statement of its own (see _add_mysql_words), which
    // holds while `conditions` has only the words' `word_conditions`.
    std::string word_count;
    Params word_count_params;
    std::size_t word_conditions = 0;

    std::string where() const {
        std::string text;
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            text += i == 0 ? " WHERE " : " AND ";
            if (i == 0 && !recent.empty()) {
                text += "(c.id IN (" + recent_list() + ") OR " + conditions[i] + ")";
            } else {
                text += conditions[i];
            }
        }
        return text;
    }
    std::string recent_list() const {
        std::string list;
        for (const long long id : recent) {
            list += (list.empty() ? "" : ", ") + std::to_string(id);
        }
        return list;
    }
};

// FTS5 text for one word: a quoted string (so nothing in it is syntax),
// followed by "*" when it may be a word's beginning.
std::string _fts_term(const std::string& word, bool prefix) {
    std::string term = "\"";
    for (const char c : word) {
        // Inside an FTS5 string a quote is written twice. The word ab"c as a prefix becomes
        // "ab""c"* with the star outside the quotes, where FTS5 reads it as the prefix sign.
        if (c == '"') {
            term += '"';
        }
        term += c;
    }
    term += '"';
    if (prefix) {
        term += '*';
    }
    return term;
}

// A LIKE pattern matching words that begin with `word`.
std::string _like_prefix(const std::string& word) {
    std::string pattern;
    for (const char c : word) {
        // The two LIKE wildcards and the escape character itself are escaped, so they match
        // literally. The word 50% becomes 50\%% in which only the last sign is a wildcard.
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + "%";
}

// The word table's form of a word: marks removed, at most 64 characters as
// the table keeps them.
std::string _stored_form(const std::string& word) {
    const std::string bare = without_marks(word);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < bare.size(); ++i) {
        // In UTF-8 the bytes after a character's first one have the form 10xxxxxx, so this counts
        // first bytes. The cut falls just before the 65th character and cannot split one, however
        // many bytes the characters take.
        if ((static_cast<unsigned char>(bare[i]) & 0xC0) != 0x80) {
            if (chars == 64) {
                return bare.substr(0, i);
            }
            ++chars;
        }
    }
    return bare;
}

// The candidates whose search document matches an FTS5 expression: one
// query over the one document each candidate has.
constexpr const char* SQLITE_DOCUMENT_MATCH =
    "c.id IN (SELECT rowid FROM talvane_search_documents WHERE talvane_search_documents MATCH "
    "%s)";

// Where the server gives no estimate of a word's entries, they are counted up
// to this many.
constexpr long long MYSQL_RARE_WORD = 150000;
// A beginning held by at most this many stored words is tested as those words.
constexpr std::size_t MYSQL_BEGINNING_WORDS = 16;

// The rows `select` reads as the server estimates them (EXPLAIN, from the
// index: nothing is read), or counted up to MYSQL_RARE_WORD when the server
// gives no estimate.
long long _entries(Session& session, const std::string& select, const Params& params) {
    try {
        const std::vector<Row> plan = session.rows("EXPLAIN " + select, params);
        if (!plan.empty() && plan.front().size() > 8 &&
            !std::holds_alternative<std::monostate>(plan.front().at(8))) {
            return _whole(plan.front().at(8));
        }
    } catch (const Error&) {
    }
    return _whole(session
                      .rows("SELECT COUNT(*) FROM (" + select + " LIMIT " +
                                std::to_string(MYSQL_RARE_WORD) + ") x",
                            params)
                      .at(0)
                      .at(0));
}

// On MySQL the rarest word of a search (the fewest entries in the word
// table, as the server estimates them) gives the candidates, through the
// table's word index; each other word is a test of one candidate, read from
// the few rows its key keeps together. A search whose words are all common
// tests the candidates in the list's order instead (the newest first: a
// page is found after a few).
void _add_mysql_words(Filter& filter, const std::vector<std::string>& words, Session& session,
                      bool page_in_list_order) {
    struct Word {
        std::string test;
        std::string value;
        std::vector<long long> skills;
        long long entries = 0;
        // The stored words a beginning stands for, when they are few; each
        // is then one look-up for a candidate.
        std::optional<std::vector<std::string>> whole;
    };
    std::vector<Word> found;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool prefix = i + 1 == words.size();
        const std::string word = _stored_form(words[i]);
        Word w{prefix ? " LIKE %s" : " = %s", prefix ? _like_prefix(word) : word, {}, 0, {}};
        if (!prefix) {
            w.whole = std::vector<std::string>{word};
        } else {
            // One word after another, each the first of the index after the
            // one before (words equal in the column's collation are one):
            // a single look-up each, where a statement grouping the words
            // is planned by the server's sampled statistics, and with some
            // samples it reads every entry of a common word.
            std::vector<std::string> whole;
            while (whole.size() <= MYSQL_BEGINNING_WORDS) {
                const std::vector<Row> next =
                    whole.empty() ? session.rows(
                                        "SELECT word FROM talvane_search_words FORCE INDEX "
                                        "(talvane_search_words_word) WHERE word LIKE %s ORDER BY "
                                        "word LIMIT 1",
                                        {w.value})
                                  : session.rows(
                                        "SELECT word FROM talvane_search_words FORCE INDEX "
                                        "(talvane_search_words_word) WHERE word LIKE %s AND word "
                                        "> %s ORDER BY word LIMIT 1",
                                        {w.value, whole.back()});
                if (next.empty()) {
                    break;
                }
                whole.push_back(_text(next.front().at(0)));
            }
            if (whole.size() <= MYSQL_BEGINNING_WORDS) {
                w.whole = std::move(whole);
            }
        }
        // The skills' words belong to candidate 0, whose rows the key keeps
        // together.
        for (const Row& row : session.rows("SELECT source_id FROM talvane_search_words WHERE "
                                           "candidate_id = 0 AND source = 6 AND word" +
                                               w.test,
                                           {w.value})) {
            w.skills.push_back(_whole(row.at(0)));
        }
        // A word as a range ("LIKE" without a wildcard for a whole word), so
        // that the server estimates it from the index itself.
        std::string range = _like_prefix(word);
        if (!prefix) {
            range.pop_back();
        }
        w.entries = _entries(session,
                             "SELECT 1 FROM talvane_search_words WHERE word LIKE %s AND source < 6",
                             {range});
        if (!w.skills.empty()) {
            std::string ids;
            for (const long long id : w.skills) {
                ids += (ids.empty() ? "" : ", ") + std::to_string(id);
            }
            w.entries += _entries(
                session, "SELECT 1 FROM talvane_candidate_skills WHERE skill_id IN (" + ids + ")",
                {});
        }
        found.push_back(std::move(w));
    }
    std::size_t rarest = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].entries < found[rarest].entries) {
            rarest = i;
        }
    }
    // A page in the list's order is found soon among the candidates tested
    // one by one when its rarest word is held by more than one in twenty.
    // Every match is found sooner from the rarest word unless it is held by
    // about half the store (its candidates are then nearly everyone).
    const long long span =
        _whole(session.rows("SELECT COALESCE(MAX(id) - MIN(id) + 1, 0) FROM talvane_candidates", {})
                   .at(0)
                   .at(0));
    const bool drive = found[rarest].entries * (page_in_list_order ? 20 : 2) < span;
    // A word's test of the candidate `candidate`. Scalar subqueries: the
    // server never turns them into a semi-join that would gather every
    // candidate of a common word first. The index is named because the
    // server estimates the key's run of a candidate as the cheaper read,
    // where the index finds the word and the candidate in one look-up.
    // `valued`: instead of a truth, the source of a row found (9 for a
    // skill link), NULL when none; the subqueries stop at the first found.
    auto test_of = [](const Word& w, const std::string& candidate, bool valued, Params& params) {
        const std::string picked = valued ? "w.source" : "1";
        std::vector<std::string> parts;
        if (w.whole) {
            for (const std::string& one : *w.whole) {
                parts.push_back(
                    "(SELECT " + picked +
                    " FROM talvane_search_words w FORCE INDEX "
                    "(talvane_search_words_word) WHERE w.word = %s AND w.candidate_id = " +
                    candidate + " AND w.source < 6 LIMIT 1)");
                params.emplace_back(one);
            }
        } else {
            parts.push_back("(SELECT " + picked +
                            " FROM talvane_search_words w WHERE w.candidate_id = " + candidate +
                            " AND w.source < 6 AND w.word" + w.test + " LIMIT 1)");
            params.emplace_back(w.value);
        }
        if (!w.skills.empty()) {
            std::string skills;
            for (const long long id : w.skills) {
                skills += (skills.empty() ? "" : ", ") + std::to_string(id);
            }
            parts.push_back(std::string("(SELECT ") + (valued ? "9" : "1") +
                            " FROM talvane_candidate_skills cs WHERE cs.candidate_id = " +
                            candidate + " AND cs.skill_id IN (" + skills + ") LIMIT 1)");
        }
        std::string test;
        for (const std::string& part : parts) {
            if (valued) {
                test += (test.empty() ? "COALESCE(" : ", ") + part;
            } else {
                test += (test.empty() ? "(" : " OR ") + part + " IS NOT NULL";
            }
        }
        if (parts.empty()) {
            return std::string(valued ? "NULL" : "(FALSE)");
        }
        return valued && parts.size() == 1 ? parts.front() : test + ")";
    };
    Params join_params;
    std::string driver;
    Params driver_params;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Word& w = found[i];
        if (drive && i == rarest) {
            std::string skills;
            for (const long long id : w.skills) {
                skills += (skills.empty() ? "" : ", ") + std::to_string(id);
            }
            filter.joins +=
                " JOIN (SELECT DISTINCT candidate_id FROM talvane_search_words WHERE word" +
                w.test + " AND source < 6" +
                (skills.empty() ? std::string()
                                : " UNION SELECT candidate_id FROM "
                                  "talvane_candidate_skills WHERE skill_id IN (" +
                                      skills + ")") +
                ") w0 ON w0.candidate_id = c.id";
            join_params.emplace_back(w.value);
            driver = "SELECT candidate_id, source FROM talvane_search_words WHERE word" + w.test +
                     " AND source < 6" +
                     (skills.empty() ? std::string()
                                     : " UNION ALL SELECT candidate_id, 9 FROM "
                                       "talvane_candidate_skills WHERE skill_id IN (" +
                                           skills + ")");
            driver_params.emplace_back(w.value);
            continue;
        }
        filter.conditions.push_back(test_of(w, "c.id", false, filter.params));
    }
    filter.word_conditions = filter.conditions.size();
    if (drive) {
        // The count reads no candidate's row for a match that a word's row
        // of the candidate itself (its own text or location, sources 0 and
        // 1, which its triggers remove with it) proves stored: the first
        // other word's test gives the source of the row it found. Only the
        // rest look the candidate up, as the words of a child row, or of a
        // skill link, may name a candidate no longer stored.
        Params& count = filter.word_count_params;
        std::string first;
        std::vector<std::string> rest;
        Params rest_params;
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (i == rarest) {
                continue;
            }
            if (first.empty()) {
                first = test_of(found[i], "d.candidate_id", true, count);
            } else {
                rest.push_back(test_of(found[i], "w0.candidate_id", false, rest_params));
            }
        }
        filter.word_count = "SELECT COUNT(*) FROM (SELECT d.candidate_id, MIN(d.source) AS own" +
                            (first.empty() ? std::string() : ", " + first + " AS t") + " FROM (" +
                            driver + ") d GROUP BY d.candidate_id) w0 WHERE ";
        count.insert(count.end(), driver_params.begin(), driver_params.end());
        if (!first.empty()) {
            filter.word_count += "w0.t IS NOT NULL AND ";
        }
        for (const std::string& test : rest) {
            filter.word_count += test + " AND ";
        }
        count.insert(count.end(), rest_params.begin(), rest_params.end());
        filter.word_count +=
            std::string("(") + (first.empty() ? "w0.own" : "LEAST(w0.own, w0.t)") +
            " <= 1 OR EXISTS (SELECT 1 FROM talvane_candidates c WHERE c.id = w0.candidate_id))";
    }
    join_params.insert(join_params.end(), filter.params.begin(), filter.params.end());
    filter.params = std::move(join_params);
}

// An FTS5 expression that the candidates' documents must match, on SQLite:
// joined to the words' own when they come first, so that one read of the
// documents answers both; else a condition of its own.
void _add_document_match(Filter& filter, const std::string& expression) {
    if (!filter.conditions.empty() && filter.conditions.front() == SQLITE_DOCUMENT_MATCH &&
        !filter.params.empty()) {
        if (auto* first = std::get_if<std::string>(&filter.params.front())) {
            *first = "(" + *first + ") AND (" + expression + ")";
            return;
        }
    }
    filter.conditions.emplace_back(SQLITE_DOCUMENT_MATCH);
    filter.params.emplace_back(expression);
}

void _add_words(Filter& filter, const std::string& text, Session& session,
                bool page_in_list_order) {
    const std::vector<std::string> words = search_words(text);
    if (session.sqlite()) {
        if (!words.empty()) {
            std::string expression;
            for (std::size_t i = 0; i < words.size(); ++i) {
                expression += (i == 0 ? "" : " AND ") + _fts_term(words[i], i + 1 == words.size());
            }
            filter.conditions.emplace_back(SQLITE_DOCUMENT_MATCH);
            filter.params.emplace_back(expression);
        }
        return;
    }
    if (!words.empty()) {
        _add_mysql_words(filter, words, session, page_in_list_order);
    }
}

void _add_location(Filter& filter, const std::string& text, bool sqlite) {
    const std::vector<std::string> words = search_words(text);
    if (words.empty()) {
        return;
    }
    if (sqlite) {
        std::string expression;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (!expression.empty()) {
                expression += " AND ";
            }
            expression += "current_location : " + _fts_term(words[i], i + 1 == words.size());
        }
        _add_document_match(filter, expression);
        return;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool prefix = i + 1 == words.size();
        const std::string word = _stored_form(words[i]);
        filter.conditions.push_back(std::string("c.id IN (SELECT source_id FROM "
                                                "talvane_search_words WHERE source = 1 AND ") +
                                    (prefix ? "word LIKE %s" : "word = %s") + ")");
        filter.params.emplace_back(prefix ? _like_prefix(word) : word);
    }
}

std::string _trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Skills are matched by their whole name, folded here so that both engines
// compare alike: the ids of every stored skill whose folded name is the
// wanted one's.
void _add_skills(Filter& filter, Session& session, const std::vector<std::string>& skills) {
    std::vector<std::string> wanted;
    for (const std::string& skill : skills) {
        const std::string name = folded(_trimmed(skill));
        if (!name.empty()) {
            wanted.push_back(name);
        }
    }
    if (wanted.empty()) {
        return;
    }
    std::map<std::string, std::vector<std::pair<long long, std::string>>> ids;
    for (const Row& row : session.rows("SELECT id, name FROM talvane_skills", {})) {
        std::string stored = _text(row.at(1));
        ids[folded(_trimmed(stored))].emplace_back(_whole(row.at(0)), std::move(stored));
    }
    for (const std::string& name : wanted) {
        const auto found = ids.find(name);
        if (found == ids.end()) {
            filter.matches_nothing = true;
            return;
        }
        std::string marks;
        Params skill_ids;
        for (const auto& [id, stored] : found->second) {
            marks += marks.empty() ? "%s" : ", %s";
            skill_ids.emplace_back(id);
        }
        if (!session.sqlite()) {
            filter.params.insert(filter.params.end(), skill_ids.begin(), skill_ids.end());
            filter.conditions.push_back(
                "c.id IN (SELECT candidate_id FROM talvane_candidate_skills WHERE skill_id IN (" +
                marks + "))");
            continue;
        }
        // On SQLite the documents' skills column holds the words of every
        // skill of its candidate: those of the skill's stored names find the
        // candidates that may have it, and their links tell. A name without
        // a word is found by the links alone.
        std::string any;
        for (const auto& [id, stored] : found->second) {
            const std::vector<std::string> name_words = search_words(stored);
            if (name_words.empty()) {
                any.clear();
                break;
            }
            std::string all;
            for (const std::string& word : name_words) {
                all += (all.empty() ? "" : " AND ") + _fts_term(word, false);
            }
            any += (any.empty() ? "(" : " OR (") + all + ")";
        }
        if (!any.empty()) {
            _add_document_match(filter, "skills : (" + any + ")");
        }
        filter.params.insert(filter.params.end(), skill_ids.begin(), skill_ids.end());
        filter.conditions.push_back(
            "EXISTS (SELECT 1 FROM talvane_candidate_skills x WHERE x.candidate_id = c.id AND "
            "x.skill_id IN (" +
            marks + "))");
    }
}

// The last word of a search matches as a word's beginning too. FTS5 answers
// a beginning by merging the lists of all the words it begins, whole, before
// the first match can come out: on a large store a common beginning
// ("engineer", which "engineering" begins with) holds the first page for a
// long time. So the words it begins are read from the index's vocabulary,
// and the search asks for any of them, which FTS5 reads lazily (the newest
// page stops early). The same matches: the beginning itself as a whole
// word, and every longer word of the index that it begins. Only for a
// beginning of ASCII letters and digits, whose form in the index is its
// lower case, and of at most MOST_BEGUN_WORDS longer words; otherwise the
// beginning stays as it is.
constexpr long long MOST_BEGUN_WORDS = 40;

void _sqlite_expand_last_word(Filter& filter, Session& session, const std::string& text) {
    const std::vector<std::string> words = search_words(text);
    if (words.empty() || filter.params.empty()) {
        return;
    }
    auto* expression = std::get_if<std::string>(&filter.params.front());
    const std::string beginning = _fts_term(words.back(), true);
    if (expression == nullptr || expression->size() < beginning.size() ||
        expression->compare(expression->size() - beginning.size(), beginning.size(), beginning) !=
            0) {
        return;
    }
    std::string form;
    for (const char c : words.back()) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 ||
            static_cast<unsigned char>(c) >= 0x80) {
            return;
        }
        form += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::vector<Row> longer;
    try {
        // The vocabulary and the search read one snapshot of the file (see
        // _sqlite_snapshot()), the latest saves' documents with it.
        session.cur().execute(
            "CREATE VIRTUAL TABLE IF NOT EXISTS temp.talvane_search_terms USING "
            "fts5vocab(main, talvane_search_documents, row)");
        session.cur().execute(
            "CREATE VIRTUAL TABLE IF NOT EXISTS temp.talvane_search_recent_terms USING "
            "fts5vocab(temp, talvane_search_recent_documents, row)");
        // Words never hold a character below a blank, so the lower bound
        // leaves out the beginning itself, often the word with the longest list.
        longer = session.rows(
            "SELECT term FROM temp.talvane_search_terms WHERE term >= %s || char(1) AND term < "
            "%s || char(1114111) UNION SELECT term FROM temp.talvane_search_recent_terms WHERE "
            "term >= %s || char(1) AND term < %s || char(1114111) LIMIT %s",
            {form, form, form, form, MOST_BEGUN_WORDS + 1});
    } catch (const Error&) {
        return;
    }
    if (static_cast<long long>(longer.size()) > MOST_BEGUN_WORDS) {
        return;
    }
    std::string any = "(" + _fts_term(form, false);
    for (const Row& row : longer) {
        const auto* term = std::get_if<std::string>(&row.at(0));
        if (term == nullptr) {
            return;
        }
        any += " OR " + _fts_term(*term, false);
    }
    any += ")";
    expression->replace(expression->size() - beginning.size(), beginning.size(), any);
}

// `page_in_list_order`: the statement reads one page (not far down) in the
// order of an index of the candidates.
// On SQLite, a search that reads the documents reads one snapshot of the
// file, in a read transaction that lasts until the session ends (a session
// already in one keeps it), and with it the latest saves' documents, copied
// into an FTS5 table of the connection's own.
void _sqlite_snapshot(Session& session) {
    try {
        session.cur().execute("BEGIN");
    } catch (const Error&) {
    }
    const std::vector<std::string>& statements = sqlite_recent_documents();
    for (std::size_t i = 0; i < statements.size(); ++i) {
        try {
            session.cur().execute(statements[i]);
        } catch (const Error&) {
            // A store that keeps no documents apart (of an older program
            // that has not set it up since) has none of them.
            if (i + 1 < statements.size()) {
                throw;
            }
        }
    }
}

// The latest saves' candidates whose documents match the filter's
// documents' condition, when it has one.
void _sqlite_recent_matches(Filter& filter, Session& session) {
    if (filter.conditions.empty() || filter.conditions.front() != SQLITE_DOCUMENT_MATCH ||
        filter.params.empty()) {
        return;
    }
    for (const Row& row : session.rows("SELECT rowid FROM temp.talvane_search_recent_documents "
                                       "WHERE talvane_search_recent_documents MATCH %s",
                                       {filter.params.front()})) {
        filter.recent.push_back(_whole(row.at(0)));
    }
}

Filter _filter(const CandidateQuery& query, Session& session, bool page_in_list_order = false) {
    Filter filter;
    const bool sqlite = session.sqlite();
    if (sqlite && (!query.words.empty() || !query.location.empty() || !query.skills.empty())) {
        _sqlite_snapshot(session);
    }
    // Joins come first in the statement, so their parameters too.
    _add_words(filter, query.words, session, page_in_list_order);
    if (sqlite) {
        _sqlite_expand_last_word(filter, session, query.words);
    }
    Params join_params;
    if (!sqlite) {
        join_params = std::move(filter.params);
        filter.params.clear();
    }
    _add_location(filter, query.location, sqlite);
    _add_skills(filter, session, query.skills);
    if (query.min_years) {
        filter.conditions.emplace_back("c.total_experience_years >= %s");
        filter.params.emplace_back(*query.min_years);
    }
    if (query.since) {
        filter.conditions.emplace_back("c.created_at >= %s");
        filter.params.emplace_back(*query.since);
    }
    if (sqlite) {
        _sqlite_recent_matches(filter, session);
    }
    if (!sqlite) {
        join_params.insert(join_params.end(), filter.params.begin(), filter.params.end());
        filter.params = std::move(join_params);
    }
    return filter;
}

// The current experience: the one marked current (of several, the one that
// started last), else the one that started last; ties by the later row.
constexpr const char* CURRENT_ORDER =
    "ORDER BY e.currently_working DESC, e.start_date DESC, e.id DESC LIMIT 1";

// Each order ends with the candidate's id in the same direction. Without that tie-break, rows with
// equal values could change places between two queries and appear on two pages or on none.
std::string _order(const CandidateQuery& query, bool sqlite) {
    const std::string dir = query.descending ? " DESC" : " ASC";
    const std::string text_order = sqlite ? " COLLATE NOCASE" : "";
    auto by_text = [&](const std::string& expression) {
        return expression + text_order + dir + ", c.id" + dir;
    };
    // A subquery run per candidate that picks one column of the current experience. %1 is a place
    // for the column name, filled in before the statement is run; it is no bound value.
    const std::string current = std::string(
                                    "(SELECT e.%1 FROM talvane_candidate_experiences e "
                                    "WHERE e.candidate_id = c.id ") +
                                CURRENT_ORDER + ")";
    auto current_of = [&](const std::string& column) {
        std::string text = current;
        text.replace(text.find("%1"), 2, column);
        return text;
    };
    switch (query.sort) {
        case SortColumn::NAME:
            return by_text("c.name");
        // Orders by title and then by employer, both read from the same experience because both
        // subqueries use the same row order.
        case SortColumn::CURRENT_TITLE:
            return current_of("job_title") + text_order + dir + ", " + current_of("company_name") +
                   text_order + dir + ", c.id" + dir;
        case SortColumn::LOCATION:
            return by_text("c.current_location");
        case SortColumn::YEARS:
            return "c.total_experience_years" + dir + ", c.id" + dir;
        case SortColumn::SKILLS:
            // Sorts by the skill with the lowest id, which is also the one listed first in the
            // candidate's row.
            return by_text(
                "(SELECT s.name FROM talvane_candidate_skills cs JOIN talvane_skills s ON s.id = "
                "cs.skill_id WHERE cs.candidate_id = c.id ORDER BY s.id LIMIT 1)");
        case SortColumn::EMAIL:
            return by_text("c.email");
        case SortColumn::PHONE:
            return by_text("c.phone");
        case SortColumn::CREATED_AT:
            break;
    }
    return "c.created_at" + dir + ", c.id" + dir;
}

// The deepest page the newest-first shortcut below serves.
constexpr long long NEWEST_SHORTCUT_ROWS = 1000;

// A page of a word search newest first on SQLite, read from the documents in
// descending id order so that FTS5 stops at the page's end instead of
// gathering every match. Ids follow the order candidates are stored in, so
// the newest matches are nearly always among the highest ids; the page is
// returned only when that is proven: no candidate below the lowest id read
// was created after the page's last row (every match not read has a lower
// id). The matches among the latest saves' documents are all read beside
// them. Otherwise, or when the words are not the first condition, nothing.
std::optional<std::vector<long long>> _newest_from_documents(Session& session, const Filter& filter,
                                                             const CandidateQuery& query) {
    const long long wanted = query.offset + query.limit;
    if (!session.sqlite() || query.sort != SortColumn::CREATED_AT || !query.descending ||
        query.limit <= 0 || wanted > NEWEST_SHORTCUT_ROWS || filter.conditions.empty() ||
        filter.conditions.front() != SQLITE_DOCUMENT_MATCH || !filter.joins.empty()) {
        return std::nullopt;
    }
    std::string sql =
        "SELECT c.id, c.created_at FROM talvane_search_documents CROSS JOIN talvane_candidates c "
        "ON c.id = talvane_search_documents.rowid WHERE talvane_search_documents MATCH %s";
    for (std::size_t i = 1; i < filter.conditions.size(); ++i) {
        sql += " AND " + filter.conditions[i];
    }
    sql += " ORDER BY talvane_search_documents.rowid DESC LIMIT %s";
    Params params = filter.params;
    params.emplace_back(wanted);
    std::vector<std::pair<std::string, long long>> read;
    long long lowest = 0;
    for (const Row& row : session.rows(sql, params)) {
        const auto* created = std::get_if<std::string>(&row.at(1));
        if (created == nullptr) {
            return std::nullopt;
        }
        const long long id = _whole(row.at(0));
        read.emplace_back(*created, id);
        lowest = id;
    }
    const bool every_stored_match = static_cast<long long>(read.size()) < wanted;
    // Every match among the latest saves' documents is read too; those read
    // from the store's are every match from `lowest` up.
    if (!filter.recent.empty()) {
        std::string recent_sql =
            "SELECT c.id, c.created_at FROM talvane_candidates c WHERE c.id IN (" +
            filter.recent_list() + ")";
        for (std::size_t i = 1; i < filter.conditions.size(); ++i) {
            recent_sql += " AND " + filter.conditions[i];
        }
        const Params rest(filter.params.begin() + 1, filter.params.end());
        for (const Row& row : session.rows(recent_sql, rest)) {
            const auto* created = std::get_if<std::string>(&row.at(1));
            if (created == nullptr) {
                return std::nullopt;
            }
            read.emplace_back(*created, _whole(row.at(0)));
        }
    }
    std::sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a > b; });
    if (static_cast<long long>(read.size()) > wanted) {
        read.resize(static_cast<std::size_t>(wanted));
    }
    if (!every_stored_match) {
        const std::vector<Row> later = session.rows(
            "SELECT 1 FROM talvane_candidates INDEXED BY talvane_candidates_created WHERE "
            "created_at >= %s AND id < %s AND (created_at > %s OR id > %s) LIMIT 1",
            {read.back().first, lowest, read.back().first, read.back().second});
        if (!later.empty()) {
            return std::nullopt;
        }
    }
    std::vector<long long> ids;
    for (auto i = static_cast<std::size_t>(query.offset); i < read.size(); ++i) {
        ids.push_back(read[i].second);
    }
    return ids;
}

// The ordered ids of one page (every match when the limit is 0).
std::vector<long long> _matching_ids(Session& session, const CandidateQuery& query) {
    Filter filter = _filter(query, session,
                            query.sort == SortColumn::CREATED_AT && query.limit > 0 &&
                                query.offset + query.limit <= NEWEST_SHORTCUT_ROWS);
    if (filter.matches_nothing) {
        return {};
    }
    if (auto newest = _newest_from_documents(session, filter, query)) {
        return *newest;
    }
    std::string sql = "SELECT c.id FROM talvane_candidates c" + filter.joins + filter.where() +
                      " ORDER BY " + _order(query, session.sqlite());
    if (query.limit > 0 || query.offset > 0) {
        sql += " LIMIT %s OFFSET %s";
        filter.params.emplace_back(query.limit > 0 ? query.limit : 9223372036854775807LL);
        filter.params.emplace_back(query.offset);
    }
    std::vector<long long> ids;
    for (const Row& row : session.rows(sql, filter.params)) {
        ids.push_back(_whole(row.at(0)));
    }
    return ids;
}

// Markers for an IN list: 3 gives "%s, %s, %s". For 0 the text is empty and "IN ()" would be no
// valid SQL on MySQL, so callers must deal with an empty list first.
std::string _marks(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += i == 0 ? "%s" : ", %s";
    }
    return text;
}

// The list's rows of `ids`, in the order of `ids`.
std::vector<CandidateRow> _rows_of(Session& session, const std::vector<long long>& ids) {
    // Reads the candidates, their experiences and their skills in three statements, however many
    // ids there are, and joins them in memory by id. SQL promises no order for an IN list, so the
    // order of `ids` is restored at the end.
    if (ids.empty()) {
        return {};
    }
    // The same values serve all three statements, as each has the one IN list and no other marker.
    Params params(ids.begin(), ids.end());
    const std::string in = "(" + _marks(ids.size()) + ")";
    std::map<long long, CandidateRow> by_id;
    for (const Row& row :
         session.rows("SELECT id, name, current_location, total_experience_years, email, phone, "
                      "created_at FROM talvane_candidates WHERE id IN " +
                          in,
                      params)) {
        CandidateRow out;
        out.id = _whole(row.at(0));
        out.name = _text(row.at(1));
        out.location = _text(row.at(2));
        out.years = _real(row.at(3));
        out.email = _text(row.at(4));
        out.phone = _text(row.at(5));
        out.created_at = _text(row.at(6));
        by_id[out.id] = std::move(out);
    }
    // The best experience so far of each candidate: marked current first,
    // then the later start (a missing date counts as earliest), then the
    // later row, as CURRENT_ORDER says.
    struct Best {
        bool current;
        std::string start;
        bool has_start;
        long long row_id;
    };
    std::map<long long, Best> best;
    for (const Row& row : session.rows(
             "SELECT candidate_id, job_title, company_name, currently_working, start_date, id "
             "FROM talvane_candidate_experiences WHERE candidate_id IN " +
                 in,
             params)) {
        const long long candidate = _whole(row.at(0));
        const auto found = by_id.find(candidate);
        // The statements run one after another, so a candidate may be missing from the first
        // result and still have rows in a later one. Such rows are passed over.
        if (found == by_id.end()) {
            continue;
        }
        // The null test is made on the Value, since _text gives the empty text for a null date as
        // well as for an empty one.
        const Best mine{_truthy(row.at(3)), _text(row.at(4)),
                        !std::holds_alternative<std::monostate>(row.at(4)), _whole(row.at(5))};
        const auto known = best.find(candidate);
        bool better = known == best.end();
        if (!better) {
            const Best& other = known->second;
            // Tuples compare field by field, and the first difference decides. With both marked
            // current, a start of 2021-03-01 in row 12 beats 2019-06-01 in row 30; the row id
            // counts only when the dates are equal.
            better = std::tie(mine.current, mine.has_start, mine.start, mine.row_id) >
                     std::tie(other.current, other.has_start, other.start, other.row_id);
        }
        if (better) {
            // Title and employer change together with the best row, so they come from the same
            // experience.
            best[candidate] = mine;
            found->second.current_title = _text(row.at(1));
            found->second.current_employer = _text(row.at(2));
        }
    }
    for (const Row& row : session.rows(
             "SELECT cs.candidate_id, s.name FROM talvane_candidate_skills cs JOIN talvane_skills "
             "s ON s.id = cs.skill_id WHERE cs.candidate_id IN " +
                 in + " ORDER BY cs.candidate_id, s.id",
             params)) {
        const auto found = by_id.find(_whole(row.at(0)));
        if (found != by_id.end()) {
            found->second.skills.push_back(_text(row.at(1)));
        }
    }
    std::vector<CandidateRow> rows;
    rows.reserve(ids.size());
    // Ids whose candidate was not found are skipped, so the result can be shorter than `ids`. Each
    // row is moved out of the map, so `ids` must not repeat an id.
    for (const long long id : ids) {
        auto found = by_id.find(id);
        if (found != by_id.end()) {
            rows.push_back(std::move(found->second));
        }
    }
    return rows;
}

// Rows are read for this many candidates at a time.
constexpr std::size_t BATCH = 500;

// The cells of one line. Their order must be that of csv_columns(), which supplies the header.
// Skills share one cell, as in "C++; SQL", and unknown years leave theirs empty.
std::vector<std::string> _csv_cells(const CandidateRow& row) {
    std::string skills;
    for (const std::string& skill : row.skills) {
        if (!skills.empty()) {
            skills += "; ";
        }
        skills += skill;
    }
    return {std::to_string(row.id),
            row.name,
            row.current_title,
            row.current_employer,
            row.location,
            row.years ? fmt::format("{}", *row.years) : std::string(),
            skills,
            row.email,
            row.phone,
            row.created_at};
}

// The SHA-256 of a file as lower-case hex, or nothing when it cannot be read.
std::optional<std::string> _file_hash(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The context is held by a unique_ptr, so each early return below frees it.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes are in the buffer. They are counted and hashed before the loop tests the stream
        // again.
        const auto got = in.gcount();
        if (got > 0 &&
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            return std::nullopt;
        }
    }
    // Reaching the end of the file is normal; bad() reports a real read error, after which the
    // hash would cover only part of the file.
    if (in.bad()) {
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return std::nullopt;
    }
    std::string hex;
    // SHA-256 gives 32 bytes, so the text has 64 digits; the width of 2 keeps the leading zero of
    // small bytes.
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

std::string _lower(std::string text) {
    for (char& c : text) {
        // std::tolower is defined for unsigned char values and EOF only, so a negative char must
        // be converted first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Removes a resume file of a deleted candidate when it lies here: a plain
// file (not a link) at an absolute path whose content is the stored resume
// (its SHA-256 is the stored hash), so a path that names some other file on
// this machine is never touched.
bool _remove_resume_file(const std::string& path_text, const std::string& hash) {
    // Without a stored hash the content cannot be compared, so the file stays.
    if (path_text.empty() || hash.empty()) {
        return false;
    }
    const std::filesystem::path path(path_text);
    std::error_code error;
    // symlink_status looks at the path itself and does not follow a link, so a link is not a
    // regular file here. The error_code form reports a missing file as a status instead of
    // throwing.
    if (!path.is_absolute() ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) {
        return false;
    }
    const std::optional<std::string> actual = _file_hash(path);
    // _file_hash writes lower-case digits, while the stored hash may have upper-case ones.
    if (!actual || *actual != _lower(hash)) {
        return false;
    }
    // By now the candidate's rows are gone for good, so a file that cannot be removed is logged
    // and left out of the result rather than raised as an error.
    if (!std::filesystem::remove(path, error)) {
        channel("db")->warn("Could not remove the resume file {}: {}", path_text, error.message());
        return false;
    }
    return true;
}

}  // namespace

// Finds the ordered ids first and then loads their rows over the same session. A limit of 0
// returns every match from the offset on.
std::vector<CandidateRow> search_candidates(const CandidateQuery& query) {
    _check(query);
    return _guarded([&] {
        Session session(false);
        return _rows_of(session, _matching_ids(session, query));
    });
}

long long count_candidates(const CandidateQuery& query) {
    _check(query);
    return _guarded([&] {
        Session session(false);
        Filter filter = _filter(query, session);
        if (filter.matches_nothing) {
            return 0LL;
        }
        if (!session.sqlite() && !filter.word_count.empty() &&
            filter.conditions.size() == filter.word_conditions) {
            const std::vector<Row> rows = session.rows(filter.word_count, filter.word_count_params);
            return rows.empty() ? 0LL : _whole(rows.front().at(0));
        }
        // Words alone are counted in the documents, one per candidate.
        const bool words_alone = session.sqlite() && filter.conditions.size() == 1 &&
                                 filter.conditions.front() == SQLITE_DOCUMENT_MATCH;
        const std::vector<Row> rows = session.rows(
            words_alone
                ? std::string("SELECT COUNT(*) FROM talvane_search_documents WHERE "
                              "talvane_search_documents MATCH %s")
                : "SELECT COUNT(*) FROM talvane_candidates c" + filter.joins + filter.where(),
            filter.params);
        const long long recent = words_alone ? static_cast<long long>(filter.recent.size()) : 0;
        return rows.empty() ? recent : _whole(rows.front().at(0)) + recent;
    });
}

// Names sort by their folded form, so case does not split the list, and names that fold alike
// follow in plain text order. Null and empty names are left out.
std::vector<std::string> skill_names() {
    return _guarded([] {
        Session session(false);
        std::vector<std::pair<std::string, std::string>> keyed;
        for (const Row& row : session.rows("SELECT name FROM talvane_skills", {})) {
            std::string name = _text(row.at(0));
            if (!name.empty()) {
                // std::move is only a cast, and the text is moved inside emplace_back once both
                // arguments are ready, so folded() still sees the full name.
                keyed.emplace_back(folded(name), std::move(name));
            }
        }
        std::sort(keyed.begin(), keyed.end());
        std::vector<std::string> names;
        names.reserve(keyed.size());
        for (auto& [key, name] : keyed) {
            names.push_back(std::move(name));
        }
        return names;
    });
}

// Returns nothing for an unknown id. Otherwise the candidate's own columns come first, followed by
// one array for each related table. The first row stays valid while the cursor is used again,
// because `found` holds the rows itself.
std::optional<nlohmann::json> candidate_detail(long long id) {
    return _guarded([&]() -> std::optional<json> {
        Session session(false);
        const std::vector<Row> found = session.rows(
            "SELECT id, name, email, phone, current_location, total_experience_years, "
            "linkedin_url, github_url, portfolio_url, profile_summary, notice_period, created_at "
            "FROM talvane_candidates WHERE id = %s",
            {id});
        if (found.empty()) {
            return std::nullopt;
        }
        const Row& c = found.front();
        json record = json::object();
        // These names are matched to the SELECT above by position, so a column added to one must
        // be added at the same place in the other.
        const char* keys[] = {"id",
                              "name",
                              "email",
                              "phone",
                              "current_location",
                              "total_experience_years",
                              "linkedin_url",
                              "github_url",
                              "portfolio_url",
                              "profile_summary",
                              "notice_period",
                              "created_at"};
        for (std::size_t i = 0; i < c.size(); ++i) {
            record[keys[i]] = _json_of(c[i]);
        }
        // Replaces years delivered as text or as an integer with a double, so readers of the
        // record see one type. Null stays null.
        if (const auto years = _real(c[5])) {
            record["total_experience_years"] = *years;
        }
        // Reads one related table into an array of objects and names the values by position, as
        // with the keys above. The column at boolean_column, counted from 0, becomes true or false
        // on both engines; -1 means there is none. A candidate without rows gets an empty array,
        // not a missing key.
        auto list = [&](const char* key, const std::string& sql,
                        const std::vector<const char*>& columns, int boolean_column = -1) {
            json items = json::array();
            for (const Row& row : session.rows(sql, {id})) {
                json item = json::object();
                for (std::size_t i = 0; i < columns.size(); ++i) {
                    item[columns[i]] = static_cast<int>(i) == boolean_column
                                           ? json(_truthy(row.at(i)))
                                           : _json_of(row.at(i));
                }
                items.push_back(std::move(item));
            }
            record[key] = std::move(items);
        };
        // The 5 at the end is the position of currently_working among these columns and must move
        // with it.
        list("experiences",
             "SELECT job_title, company_name, employment_type, start_date, end_date, "
             "currently_working, description FROM talvane_candidate_experiences WHERE "
             "candidate_id = %s ORDER BY id",
             {"job_title", "company_name", "employment_type", "start_date", "end_date",
              "currently_working", "description"},
             5);
        list("educations",
             "SELECT degree, field_of_study, college_name, start_year, end_year, grade FROM "
             "talvane_candidate_educations WHERE candidate_id = %s ORDER BY id",
             {"degree", "field_of_study", "college_name", "start_year", "end_year", "grade"});
        list("projects",
             "SELECT project_name, description, tech_stack, project_url FROM "
             "talvane_candidate_projects WHERE candidate_id = %s ORDER BY id",
             {"project_name", "description", "tech_stack", "project_url"});
        list("certifications",
             "SELECT certificate_name, issuing_organization, issue_date, expiry_date, "
             "credential_url FROM talvane_candidate_certifications WHERE candidate_id = %s "
             "ORDER BY id",
             {"certificate_name", "issuing_organization", "issue_date", "expiry_date",
              "credential_url"});
        // The column file_url appears in the record under the key file_path.
        list("resumes",
             "SELECT file_name, file_url, file_hash, parsed_at FROM talvane_candidate_resumes "
             "WHERE candidate_id = %s ORDER BY id",
             {"file_name", "file_path", "file_hash", "parsed_at"});
        // Skills are plain texts rather than objects, so they do not go through `list`. They
        // follow the skill's id, as in the rows of the list.
        json skills = json::array();
        for (const Row& row :
             session.rows("SELECT s.name FROM talvane_candidate_skills cs JOIN talvane_skills s ON "
                          "s.id = cs.skill_id WHERE cs.candidate_id = %s ORDER BY s.id",
                          {id})) {
            skills.push_back(_text(row.at(0)));
        }
        record["skills"] = std::move(skills);
        return record;
    });
}

// MariaDB's error for a transaction that it ended to break a deadlock, and
// how many times a candidate's delete meets it before it is reported.
constexpr int MYSQL_DEADLOCK = 1213;
constexpr int DELETE_ATTEMPTS = 8;

DeleteResult delete_candidates(const std::vector<long long>& ids) {
    DeleteResult result;
    std::vector<std::pair<std::string, std::string>> files;
    _guarded([&] {
        Session session(true);
        UniversalCursor& cur = session.cur();
        // The resume files to remove are read in the transaction that
        // deletes their rows, as those rows stand then: a resume saved in
        // between would otherwise lose its row and keep its file. On MySQL a
        // plain read gives the transaction's snapshot while the deletes take
        // the rows stored now, so the reads lock what they read; on SQLite
        // the transaction takes the write lock before it reads.
        const std::string locking = session.sqlite() ? "" : " FOR UPDATE";
        const auto rollback = [&session] {
            try {
                session.conn().rollback();
            } catch (...) {
            }
        };
        for (const long long id : ids) {
            for (int attempt = 1;; ++attempt) {
                try {
                    if (session.sqlite()) {
                        cur.execute("BEGIN IMMEDIATE");
                    }
                    cur.execute("SELECT id FROM talvane_candidates WHERE id = %s" + locking, {id});
                    if (!cur.fetchone()) {
                        session.conn().rollback();
                        result.missing.push_back(id);
                        break;
                    }
                    cur.execute(
                        "SELECT file_url, file_hash FROM talvane_candidate_resumes WHERE "
                        "candidate_id = %s" +
                            locking,
                        {id});
                    std::vector<std::pair<std::string, std::string>> mine;
                    for (const Row& row : cur.fetchall()) {
                        mine.emplace_back(_text(row.at(0)), _text(row.at(1)));
                    }
                    for (const char* sql : {
                             "DELETE FROM talvane_candidate_resumes WHERE candidate_id = %s",
                             "DELETE FROM talvane_candidate_experiences WHERE candidate_id = %s",
                             "DELETE FROM talvane_candidate_educations WHERE candidate_id = %s",
                             "DELETE FROM talvane_candidate_projects WHERE candidate_id = %s",
                             "DELETE FROM talvane_candidate_certifications WHERE candidate_id = %s",
                             "DELETE FROM talvane_candidate_skills WHERE candidate_id = %s",
                             "DELETE FROM talvane_candidates WHERE id = %s",
                         }) {
                        cur.execute(sql, {id});
                    }
                    session.conn().commit();
                    result.deleted.push_back(id);
                    files.insert(files.end(), mine.begin(), mine.end());
                    break;
                } catch (const Error& e) {
                    rollback();
                    // A save of the same candidate at the same moment may take
                    // its locks in the other order; the server then ends one
                    // of the two whole, and the delete goes again.
                    if (!session.sqlite() && e.code() == MYSQL_DEADLOCK &&
                        attempt < DELETE_ATTEMPTS) {
                        continue;
                    }
                    throw;
                } catch (...) {
                    rollback();
                    throw;
                }
            }
        }
        return 0;
    });
    for (const auto& [path, hash] : files) {
        if (_remove_resume_file(path, hash)) {
            result.removed_files.push_back(path);
        }
    }
    return result;
}

// Writes the matches in the query's order and returns the number of candidate lines, the header
// not counted. Limit and offset apply here too, so a full export needs both at 0.
long long export_candidates_csv(const CandidateQuery& query, std::ostream& out) {
    _check(query);
    return _guarded([&] {
        Session session(false);
        const std::vector<long long> ids = _matching_ids(session, query);
        // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding; it must
        // be the first thing in the output.
        out << "\xEF\xBB\xBF";
        write_csv_line(out, csv_columns());
        long long written = 0;
        // Loading in batches bounds both the memory for rows and the number of bound values in one
        // statement. 1200 ids are read as 500, 500 and 200, with std::min ending the last batch at
        // the list's end.
        for (std::size_t start = 0; start < ids.size(); start += BATCH) {
            const std::vector<long long> batch(
                ids.begin() + static_cast<std::ptrdiff_t>(start),
                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + BATCH)));
            for (const CandidateRow& row : _rows_of(session, batch)) {
                write_csv_line(out, _csv_cells(row));
                // Counts lines written, not ids found, as a candidate deleted in between yields no
                // row.
                ++written;
            }
        }
        out.flush();
        return written;
    });
}

// Prepares the SQLite tables before a search is made; a failure reaches the caller as a
// CandidatesError, like those of the other functions.
void ensure_candidate_search() {
    _guarded([] {
        if (DB_TYPE == "mysql") {
            // The set-up made it on the pool's first connection.
            return 0;
        }
        init_sqlite_tables();
        return 0;
    });
}

}  // namespace db

// The search index beside the eight tables, in its two forms.
//
// SQLite: one FTS5 document per candidate (talvane_search_documents), a
// column per kind of searched text, kept by triggers on the tables, with
// the latest saves' documents waiting beside it (talvane_search_recent) until
// a save moves them in by a batch. The unicode61 tokenizer with
// remove_diacritics 2 folds case and accents, composed or decomposed.
//
// MySQL: one word table, talvane_search_words, filled by triggers on the same
// tables through the procedure talvane_search_add(), which cuts a text into
// words the way unicode61 does (letters, digits and private-use characters;
// combining marks dropped) and stores each word once per row it comes from.
// The word column's collation, utf8mb4_unicode_ci, folds case and accents.
//
// Both forms are created on a new store and built from the stored rows on the
// first start of an older one; both stay right whatever program writes the
// tables, since the engine itself keeps them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "candidates.h"
#include "candidates_internal.h"
#include "db_internal.h"

namespace db {

namespace {

// What each FTS5 table covers: its name, its table and the searched columns.
struct SqliteSource {
    const char* search;
    const char* table;
    std::vector<const char*> columns;
};

const std::vector<SqliteSource>& _sqlite_sources() {
    static const std::vector<SqliteSource> SOURCES = {
        {"talvane_search_candidates",
         "talvane_candidates",
         {"name", "email", "phone", "current_location", "profile_summary"}},
        {"talvane_search_experiences",
         "talvane_candidate_experiences",
         {"job_title", "company_name"}},
        {"talvane_search_educations",
         "talvane_candidate_educations",
         {"degree", "field_of_study", "college_name"}},
        {"talvane_search_projects", "talvane_candidate_projects", {"project_name", "tech_stack"}},
        {"talvane_search_certifications",
         "talvane_candidate_certifications",
         {"certificate_name", "issuing_organization"}},
        {"talvane_search_skills", "talvane_skills", {"name"}},
    };
    return SOURCES;
}

// Indexes the search, the list and the delete read by, in a form both
// engines take.
constexpr const char* INDEX_STATEMENTS[] = {
    "CREATE INDEX IF NOT EXISTS talvane_candidates_created ON talvane_candidates (created_at, id)",
    "CREATE INDEX IF NOT EXISTS talvane_candidate_resumes_candidate ON talvane_candidate_resumes "
    "(candidate_id)",
    "CREATE INDEX IF NOT EXISTS talvane_candidate_experiences_candidate ON "
    "talvane_candidate_experiences (candidate_id)",
    "CREATE INDEX IF NOT EXISTS talvane_candidate_educations_candidate ON "
    "talvane_candidate_educations (candidate_id)",
    "CREATE INDEX IF NOT EXISTS talvane_candidate_projects_candidate ON talvane_candidate_projects "
    "(candidate_id)",
    "CREATE INDEX IF NOT EXISTS talvane_candidate_certifications_candidate ON "
    "talvane_candidate_certifications (candidate_id)",
};

// From a skill to its candidates. MySQL's search reads by it; SQLite's finds
// a skill's candidates through the words of the documents' skills column
// instead, since every save would write into this index at one place per
// skill.
constexpr const char* SKILL_INDEX =
    "CREATE INDEX IF NOT EXISTS talvane_candidate_skills_skill ON talvane_candidate_skills "
    "(skill_id, candidate_id)";
constexpr const char* SQLITE_SKILL_INDEX_DROP =
    "DROP INDEX IF EXISTS talvane_candidate_skills_skill";

// One FTS5 document per candidate (its rowid the candidate's id) holding every
// searched text of the candidate, a column per kind, so that all the words
// of a search are one FTS5 query. It stores its own text, so that a row can
// be replaced without the old values.
constexpr const char* SQLITE_DOCUMENTS = "talvane_search_documents";

// The document of the candidates `c` of a FROM clause, as the select list
// of an INSERT into talvane_search_documents.
constexpr const char* SQLITE_DOCUMENT_OF =
    "SELECT c.id, COALESCE(c.name, '') || ' ' || COALESCE(c.email, '') || ' ' || "
    "COALESCE(c.phone, '') || ' ' || COALESCE(c.profile_summary, ''), c.current_location, "
    "(SELECT group_concat(COALESCE(x.job_title, '') || ' ' || COALESCE(x.company_name, ''), ' ') "
    "FROM talvane_candidate_experiences x WHERE x.candidate_id = c.id), "
    "(SELECT group_concat(COALESCE(x.degree, '') || ' ' || COALESCE(x.field_of_study, '') || ' ' "
    "|| COALESCE(x.college_name, ''), ' ') FROM talvane_candidate_educations x WHERE "
    "x.candidate_id = c.id), "
    "(SELECT group_concat(COALESCE(x.project_name, '') || ' ' || COALESCE(x.tech_stack, ''), ' ') "
    "FROM talvane_candidate_projects x WHERE x.candidate_id = c.id), "
    "(SELECT group_concat(COALESCE(x.certificate_name, '') || ' ' || "
    "COALESCE(x.issuing_organization, ''), ' ') FROM talvane_candidate_certifications x WHERE "
    "x.candidate_id = c.id), "
    "(SELECT group_concat(s.name, ' ') FROM talvane_candidate_skills x JOIN talvane_skills s ON "
    "s.id = x.skill_id WHERE x.candidate_id = c.id) FROM talvane_candidates c";

constexpr const char* SQLITE_DOCUMENT_COLUMNS =
    "rowid, person, current_location, experiences, educations, projects, certifications, "
    "skills";

// Each connection reads the triggers' text when it opens the store, so the
// document's long select is written once, as a view that the triggers name.
constexpr const char* SQLITE_DOCUMENT_VIEW = "talvane_search_document_texts";

// The documents of the latest saves, waiting to join talvane_search_documents
// in a batch: FTS5 writes a segment of its index at every commit, which costs
// a save more than its rows, and one segment for a batch of documents costs
// about what one for a single document does. The search reads these too,
// through an FTS5 table of its own connection (see sqlite_recent_documents()),
// so a saved candidate is found at once. A candidate's document is in one of
// the two tables, never in both.
constexpr const char* SQLITE_RECENT = "talvane_search_recent";
constexpr const char* SQLITE_RECENT_TABLE =
    "CREATE TABLE IF NOT EXISTS talvane_search_recent (candidate_id INTEGER PRIMARY KEY, person "
    "TEXT, current_location TEXT, experiences TEXT, educations TEXT, projects TEXT, "
    "certifications TEXT, skills TEXT)";
constexpr const char* SQLITE_RECENT_COLUMNS =
    "candidate_id, person, current_location, experiences, educations, projects, certifications, "
    "skills";
// A save that finds this many documents waiting moves them: the fewer batches, the less FTS5 merges
// its segments; every search copies those waiting.
constexpr long long SQLITE_RECENT_BATCH = 128;

// What follows "fts5(" for the documents, in the store and in a search's
// own table of the latest ones.
constexpr const char* SQLITE_DOCUMENT_DEFINITION =
    "person, current_location, experiences, educations, projects, certifications, skills, "
    "detail=column, tokenize='unicode61 remove_diacritics 2')";

// Statements that make the documents of the candidates picked by `where`
// (over `c`) anew.
std::string _sqlite_rebuild(const std::string& where) {
    return std::string(
               "DELETE FROM talvane_search_recent WHERE candidate_id IN (SELECT c.id FROM "
               "talvane_candidates c WHERE ") +
           where +
           "); DELETE FROM talvane_search_documents WHERE rowid IN (SELECT c.id FROM "
           "talvane_candidates c WHERE " +
           where + "); INSERT INTO talvane_search_documents (" + SQLITE_DOCUMENT_COLUMNS +
           ") SELECT * FROM " + SQLITE_DOCUMENT_VIEW + " c WHERE " + where + ";";
}

// A child row that is added appends its words to its candidate's document
// (the common write: a save adds rows); a row changed or removed makes the
// document anew.
struct SqliteChild {
    const char* table;
    const char* column;
    const char* text;
};

const std::vector<SqliteChild>& _sqlite_children() {
    static const std::vector<SqliteChild> CHILDREN = {
        {"talvane_candidate_experiences", "experiences",
         "COALESCE(new.job_title, '') || ' ' || COALESCE(new.company_name, '')"},
        {"talvane_candidate_educations", "educations",
         "COALESCE(new.degree, '') || ' ' || COALESCE(new.field_of_study, '') || ' ' || "
         "COALESCE(new.college_name, '')"},
        {"talvane_candidate_projects", "projects",
         "COALESCE(new.project_name, '') || ' ' || COALESCE(new.tech_stack, '')"},
        {"talvane_candidate_certifications", "certifications",
         "COALESCE(new.certificate_name, '') || ' ' || COALESCE(new.issuing_organization, '')"},
        {"talvane_candidate_skills", "skills",
         "COALESCE((SELECT s.name FROM talvane_skills s WHERE s.id = new.skill_id), '')"},
    };
    return CHILDREN;
}

// Candidates whose document a save in progress makes at its end (see
// sqlite_search_deferral()): the row triggers of their child rows wait.
constexpr const char* SQLITE_PENDING_TABLE =
    "CREATE TABLE IF NOT EXISTS talvane_search_pending (candidate_id INTEGER PRIMARY KEY)";

std::string _not_pending(const std::string& row) {
    return "NOT EXISTS (SELECT 1 FROM talvane_search_pending p WHERE p.candidate_id = " + row +
           ".candidate_id)";
}

std::vector<std::string> _sqlite_search_script() {
    std::vector<std::string> script;
    script.emplace_back(SQLITE_PENDING_TABLE);
    script.emplace_back(SQLITE_RECENT_TABLE);
    script.push_back(std::string("CREATE VIEW IF NOT EXISTS ") + SQLITE_DOCUMENT_VIEW + " AS " +
                     SQLITE_DOCUMENT_OF);
    script.push_back(std::string("CREATE VIRTUAL TABLE IF NOT EXISTS ") + SQLITE_DOCUMENTS +
                     " USING fts5(" + SQLITE_DOCUMENT_DEFINITION);
    const std::string base = std::string(SQLITE_DOCUMENTS);
    script.push_back("CREATE TRIGGER IF NOT EXISTS " + base +
                     "_candidate_insert AFTER INSERT ON talvane_candidates BEGIN " +
                     _sqlite_rebuild("c.id = new.id") + " END");
    script.push_back("CREATE TRIGGER IF NOT EXISTS " + base +
                     "_candidate_update AFTER UPDATE ON talvane_candidates BEGIN "
                     "DELETE FROM talvane_search_recent WHERE candidate_id = old.id; "
                     "DELETE FROM talvane_search_documents WHERE rowid = old.id; " +
                     _sqlite_rebuild("c.id = new.id") + " END");
    script.push_back("CREATE TRIGGER IF NOT EXISTS " + base +
                     "_candidate_delete AFTER DELETE ON talvane_candidates BEGIN "
                     "DELETE FROM talvane_search_recent WHERE candidate_id = old.id; "
                     "DELETE FROM talvane_search_documents WHERE rowid = old.id; END");
    for (const SqliteChild& child : _sqlite_children()) {
        const std::string name = base + "_" + std::string(child.table).substr(8);
        const std::string column = child.column;
        const std::string appended = " SET " + column + " = CASE WHEN " + column + " IS NULL OR " +
                                     column + " = '' THEN " + child.text + " ELSE " + column +
                                     " || ' ' || " + child.text + " END";
        script.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_insert AFTER INSERT ON " +
                         child.table + " WHEN " + _not_pending("new") +
                         " BEGIN UPDATE talvane_search_documents" + appended +
                         " WHERE rowid = new.candidate_id; UPDATE talvane_search_recent" +
                         appended + " WHERE candidate_id = new.candidate_id; END");
        script.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_update AFTER UPDATE ON " +
                         child.table + " BEGIN " +
                         _sqlite_rebuild("c.id IN (old.candidate_id, new.candidate_id)") + " END");
        script.push_back("CREATE TRIGGER IF NOT EXISTS " + name + "_delete AFTER DELETE ON " +
                         child.table + " WHEN " + _not_pending("old") + " BEGIN " +
                         _sqlite_rebuild("c.id = old.candidate_id") + " END");
    }
    const std::string linked =
        "c.id IN (SELECT x.candidate_id FROM talvane_candidate_skills x WHERE x.skill_id IN "
        "(old.id, new.id))";
    script.push_back("CREATE TRIGGER IF NOT EXISTS " + base +
                     "_skill_update AFTER UPDATE ON talvane_skills BEGIN " +
                     _sqlite_rebuild(linked) + " END");
    script.push_back("CREATE TRIGGER IF NOT EXISTS " + base +
                     "_skill_delete AFTER DELETE ON talvane_skills BEGIN " +
                     _sqlite_rebuild("c.id IN (SELECT x.candidate_id FROM "
                                     "talvane_candidate_skills x WHERE x.skill_id = old.id)") +
                     " END");
    for (const char* statement : INDEX_STATEMENTS) {
        script.emplace_back(statement);
    }
    script.emplace_back(SQLITE_SKILL_INDEX_DROP);
    return script;
}

}  // namespace

const std::vector<std::string>& sqlite_search_triggers() {
    static const std::vector<std::string> NAMES = [] {
        const std::string head = "CREATE TRIGGER IF NOT EXISTS ";
        std::vector<std::string> names;
        for (const std::string& statement : _sqlite_search_script()) {
            if (statement.compare(0, head.size(), head) == 0) {
                names.push_back(
                    statement.substr(head.size(), statement.find(' ', head.size()) - head.size()));
            }
        }
        return names;
    }();
    return NAMES;
}

namespace {

constexpr const char* SQLITE_DOCUMENT_DELETE =
    "DELETE FROM talvane_search_documents WHERE rowid = %s";

// The statement that makes candidate %s's document from its rows.
const std::string& _sqlite_document_from_view() {
    static const std::string SQL = std::string("INSERT INTO talvane_search_documents (") +
                                   SQLITE_DOCUMENT_COLUMNS + ") SELECT * FROM " +
                                   SQLITE_DOCUMENT_VIEW + " WHERE id = %s";
    return SQL;
}

}  // namespace

SearchDeferral sqlite_search_deferral(bool search_present) {
    if (!search_present) {
        return {};
    }
    return {{"INSERT OR IGNORE INTO talvane_search_pending (candidate_id) VALUES (%s)"},
            {std::string("DELETE FROM ") + SQLITE_RECENT + " WHERE candidate_id = %s",
             SQLITE_DOCUMENT_DELETE, _sqlite_document_from_view(),
             "DELETE FROM talvane_search_pending WHERE candidate_id = %s"}};
}

void write_sqlite_document(UniversalCursor& cur, long long candidate_id,
                           const SearchDocument& document) {
    const auto text = [](const std::optional<std::string>& value) -> Value {
        if (value) {
            return *value;
        }
        return std::monostate{};
    };
    cur.execute(SQLITE_DOCUMENT_DELETE, {candidate_id});
    cur.execute(std::string("INSERT OR REPLACE INTO ") + SQLITE_RECENT + " (" +
                    SQLITE_RECENT_COLUMNS + ") VALUES (%s, %s, %s, %s, %s, %s, %s, %s)",
                {candidate_id, document.person, text(document.current_location),
                 text(document.experiences), text(document.educations), text(document.projects),
                 text(document.certifications), text(document.skills)});
    cur.execute(std::string("SELECT COUNT(*) FROM ") + SQLITE_RECENT);
    const std::optional<Row> waiting = cur.fetchone();
    const auto* count =
        waiting && !waiting->empty() ? std::get_if<long long>(&waiting->front()) : nullptr;
    if (count == nullptr || *count < SQLITE_RECENT_BATCH) {
        return;
    }
    // One segment of the index for the whole batch. A document of one of
    // these candidates could only be there if another program's trigger
    // made it anew, which takes the candidate's waiting one away; replacing
    // keeps the two tables apart in any case.
    cur.execute(std::string("INSERT OR REPLACE INTO talvane_search_documents (") +
                SQLITE_DOCUMENT_COLUMNS + ") SELECT " + SQLITE_RECENT_COLUMNS + " FROM " +
                SQLITE_RECENT);
    cur.execute(std::string("DELETE FROM ") + SQLITE_RECENT);
}

const std::vector<std::string>& sqlite_recent_documents() {
    static const std::vector<std::string> STATEMENTS = {
        std::string("CREATE VIRTUAL TABLE IF NOT EXISTS temp.talvane_search_recent_documents "
                    "USING fts5(") +
            SQLITE_DOCUMENT_DEFINITION,
        "DELETE FROM temp.talvane_search_recent_documents",
        std::string("INSERT INTO temp.talvane_search_recent_documents (") +
            SQLITE_DOCUMENT_COLUMNS + ") SELECT " + SQLITE_RECENT_COLUMNS + " FROM main." +
            SQLITE_RECENT,
    };
    return STATEMENTS;
}

void rebuild_sqlite_document(UniversalCursor& cur, long long candidate_id) {
    cur.execute(std::string("DELETE FROM ") + SQLITE_RECENT + " WHERE candidate_id = %s",
                {candidate_id});
    cur.execute(SQLITE_DOCUMENT_DELETE, {candidate_id});
    cur.execute(_sqlite_document_from_view(), {candidate_id});
}

namespace {

// The search of earlier versions: an FTS5 table per table, with its
// triggers. A store that has it gets the documents instead.
std::vector<std::string> _sqlite_previous_search_drops() {
    std::vector<std::string> script;
    for (const SqliteSource& source : _sqlite_sources()) {
        const std::string search = source.search;
        for (const char* kind : {"_insert", "_delete", "_update"}) {
            script.push_back("DROP TRIGGER IF EXISTS " + search + kind);
        }
        script.push_back("DROP TABLE IF EXISTS " + search);
    }
    return script;
}

void _sqlite_exec_or_throw(sqlite3* conn, const std::string& sql) {
    const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        throw sqlite_error_of(conn, rc);
    }
}

long long _sqlite_count(sqlite3* conn, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr);
    long long n = 0;
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
        throw sqlite_error_of(conn, rc);
    }
    return n;
}

void _report_built(long long candidates, std::chrono::steady_clock::time_point started) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A new store gets it quietly, with its tables.
    if (candidates > 0) {
        channel("db")->warn("Built the candidate search from {} stored candidates in {:.1f} s.",
                            candidates, seconds);
    }
}

// The words of one text for the word table: combining marks dropped first
// (so a decomposed letter stays in its word), then every run of characters
// that are not letters, digits or private-use characters is a break.
// Patterns are built with CHAR(92) for the backslash, so they read the same
// whatever the server's sql_mode says about backslashes in literals. A word
// is held whole, however long (a run of 300 letters in a summary), and only
// its first 64 characters are stored: a shorter variable refused the text,
// and the save with it.
constexpr const char* MYSQL_ADD_PROCEDURE = R"sql(
CREATE PROCEDURE IF NOT EXISTS talvane_search_add(IN p_source TINYINT, IN p_source_id INT,
    IN p_candidate_id INT, IN p_text LONGTEXT CHARACTER SET utf8mb4)
BEGIN
    DECLARE rest LONGTEXT CHARACTER SET utf8mb4;
    DECLARE word LONGTEXT CHARACTER SET utf8mb4;
    IF p_text IS NOT NULL AND p_source_id IS NOT NULL AND p_candidate_id IS NOT NULL THEN
        SET rest = REGEXP_REPLACE(p_text, CONCAT(CHAR(92), 'p{M}+'), '');
        SET rest = REGEXP_REPLACE(rest, CONCAT('[^', CHAR(92), 'p{L}', CHAR(92), 'p{N}',
                                               CHAR(92), 'p{Co}]+'), ' ');
        SET rest = TRIM(rest);
        WHILE rest <> '' DO
            SET word = SUBSTRING_INDEX(rest, ' ', 1);
            INSERT IGNORE INTO talvane_search_words (word, source, source_id, candidate_id)
                VALUES (LEFT(word, 64), p_source, p_source_id, p_candidate_id);
            SET rest = SUBSTRING(rest, CHAR_LENGTH(word) + 2);
        END WHILE;
    END IF;
END)sql";

// One source of the word table: its number, its table, the SQL of the text
// it contributes for a row (`r` standing for new or old), and the candidate.
struct MysqlSource {
    int number;
    const char* table;
    const char* text;
    const char* candidate;
};

const std::vector<MysqlSource>& _mysql_sources() {
    // Source 1, the location, comes from the candidates' table too; source 6,
    // skills, belongs to no candidate (0 stands for none): the skill links
    // lead to them. A row of another table without a candidate can never be
    // found, so it has no words.
    static const std::vector<MysqlSource> SOURCES = {
        {0, "talvane_candidates", "CONCAT_WS(' ', r.name, r.email, r.phone, r.profile_summary)",
         "r.id"},
        {1, "talvane_candidates", "r.current_location", "r.id"},
        {2, "talvane_candidate_experiences", "CONCAT_WS(' ', r.job_title, r.company_name)",
         "r.candidate_id"},
        {3, "talvane_candidate_educations",
         "CONCAT_WS(' ', r.degree, r.field_of_study, r.college_name)", "r.candidate_id"},
        {4, "talvane_candidate_projects", "CONCAT_WS(' ', r.project_name, r.tech_stack)",
         "r.candidate_id"},
        {5, "talvane_candidate_certifications",
         "CONCAT_WS(' ', r.certificate_name, r.issuing_organization)", "r.candidate_id"},
        {6, "talvane_skills", "r.name", "0"},
    };
    return SOURCES;
}

std::string _with_row(std::string text, const std::string& row) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "r.") == 0 && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '(')) {
            out += row + ".";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The tables whose rows have words, each with three triggers.
constexpr const char* MYSQL_SEARCHED_TABLES[] = {"talvane_candidates",
                                                 "talvane_candidate_experiences",
                                                 "talvane_candidate_educations",
                                                 "talvane_candidate_projects",
                                                 "talvane_candidate_certifications",
                                                 "talvane_skills"};

std::vector<std::string> _mysql_trigger_statements() {
    std::vector<std::string> statements;
    for (const char* table : MYSQL_SEARCHED_TABLES) {
        std::string add_new;
        std::string remove_old;
        for (const MysqlSource& source : _mysql_sources()) {
            if (std::string(source.table) != table) {
                continue;
            }
            const std::string number = std::to_string(source.number);
            add_new += "CALL talvane_search_add(" + number + ", NEW.id, " +
                       _with_row(source.candidate, "NEW") + ", " + _with_row(source.text, "NEW") +
                       "); ";
            remove_old += "DELETE FROM talvane_search_words WHERE candidate_id = " +
                          _with_row(source.candidate, "OLD") + " AND source = " + number +
                          " AND source_id = OLD.id; ";
        }
        const std::string base = std::string(table) + "_search";
        statements.push_back("CREATE TRIGGER IF NOT EXISTS " + base + "_insert AFTER INSERT ON " +
                             table + " FOR EACH ROW BEGIN " + add_new + "END");
        statements.push_back("CREATE TRIGGER IF NOT EXISTS " + base + "_delete AFTER DELETE ON " +
                             table + " FOR EACH ROW BEGIN " + remove_old + "END");
        statements.push_back("CREATE TRIGGER IF NOT EXISTS " + base + "_update AFTER UPDATE ON " +
                             table + " FOR EACH ROW BEGIN " + remove_old + add_new + "END");
    }
    return statements;
}

// Keyed by candidate first, so that a row's words are found for its removal
// from its candidate, source and id and a candidate's rows lie together; the
// second index gives the candidates of a word and, in one look-up, whether
// a candidate has a word.
constexpr const char* MYSQL_WORDS_TABLE = R"sql(CREATE TABLE IF NOT EXISTS talvane_search_words (
    word VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
    source TINYINT NOT NULL,
    source_id INT NOT NULL,
    candidate_id INT NOT NULL,
    PRIMARY KEY (candidate_id, source, source_id, word),
    KEY talvane_search_words_word (word, candidate_id, source)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql";

// The table's two indexes as information_schema lists them.
constexpr const char* MYSQL_WORDS_LAYOUT =
    "PRIMARY:candidate_id,PRIMARY:source,PRIMARY:source_id,PRIMARY:word,"
    "talvane_search_words_word:word,talvane_search_words_word:candidate_id,"
    "talvane_search_words_word:source";

void _mysql_run(MYSQL* mysql, const std::string& sql) {
    if (mysql_client().query(mysql, sql.c_str()) != 0) {
        throw mysql_error_of(mysql);
    }
}

std::vector<Row> _mysql_rows(MYSQL* mysql, const std::string& sql) {
    auto native = std::make_unique<NativeCursor>();
    native->session = std::make_shared<Session>();
    native->session->mysql = mysql;
    UniversalCursor cur(std::move(native), false);
    cur.execute(sql, {});
    std::vector<Row> rows = cur.fetchall();
    cur.close();
    return rows;
}

std::string _mysql_layout(MYSQL* mysql) {
    const std::vector<Row> rows = _mysql_rows(
        mysql,
        "SELECT GROUP_CONCAT(index_name, ':', column_name ORDER BY index_name, seq_in_index "
        "SEPARATOR ',') FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
        "table_name = 'talvane_search_words'");
    const auto* text = rows.empty() ? nullptr : std::get_if<std::string>(&rows.front().front());
    return text != nullptr ? *text : std::string();
}

long long _mysql_count(MYSQL* mysql, const std::string& sql) {
    const std::vector<Row> rows = _mysql_rows(mysql, sql);
    if (rows.empty() || rows.front().empty()) {
        return 0;
    }
    if (const auto* n = std::get_if<long long>(&rows.front().front())) {
        return *n;
    }
    return 0;
}

// The search reads each table by its rowid and its searched columns: a table
// of another layout (an older or foreign one) gets no search, so that its
// rows are never refused by a trigger.
void _check_sqlite_layout(sqlite3* conn) {
    for (const SqliteSource& source : _sqlite_sources()) {
        const std::string sql =
            std::string("SELECT name, type, pk FROM pragma_table_info('") + source.table + "')";
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            throw sqlite_error_of(conn, rc);
        }
        bool rowid_key = false;
        std::vector<std::string> columns;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
            const std::string column = name != nullptr ? name : "";
            columns.push_back(column);
            if (column == "id" && type != nullptr && std::string(type) == "INTEGER" &&
                sqlite3_column_int(stmt, 2) == 1) {
                rowid_key = true;
            }
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            throw sqlite_error_of(conn, rc);
        }
        if (!rowid_key) {
            throw Error("OperationalError",
                        std::string(source.table) + ".id is not an INTEGER PRIMARY KEY");
        }
        for (const char* wanted : source.columns) {
            if (std::find(columns.begin(), columns.end(), wanted) == columns.end()) {
                throw Error("OperationalError",
                            std::string(source.table) + " has no column " + wanted);
            }
        }
    }
}

}  // namespace

void init_sqlite_search(sqlite3* conn) {
    _check_sqlite_layout(conn);
    // Decided and done under the write lock, so of two programs starting on
    // an older store at once only one builds.
    _sqlite_exec_or_throw(conn, "BEGIN IMMEDIATE");
    try {
        const bool present = _sqlite_count(conn,
                                           "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                                           "'talvane_search_documents'") > 0;
        const bool recent = _sqlite_count(conn,
                                          "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                                          "'talvane_search_recent'") > 0;
        const auto started = std::chrono::steady_clock::now();
        if (!present) {
            for (const std::string& statement : _sqlite_previous_search_drops()) {
                _sqlite_exec_or_throw(conn, statement);
            }
        }
        // The triggers of a store from before the latest saves' documents
        // waited apart know nothing of them: they are made anew.
        if (!recent) {
            for (const std::string& trigger : sqlite_search_triggers()) {
                _sqlite_exec_or_throw(conn, "DROP TRIGGER IF EXISTS " + trigger);
            }
        }
        for (const std::string& statement : _sqlite_search_script()) {
            _sqlite_exec_or_throw(conn, statement);
        }
        long long candidates = 0;
        if (!present) {
            _sqlite_exec_or_throw(conn, std::string("DELETE FROM ") + SQLITE_RECENT);
            _sqlite_exec_or_throw(conn, std::string("INSERT INTO talvane_search_documents (") +
                                            SQLITE_DOCUMENT_COLUMNS + ") " + SQLITE_DOCUMENT_OF);
            candidates = _sqlite_count(conn, "SELECT COUNT(*) FROM talvane_candidates");
        }
        _sqlite_exec_or_throw(conn, "COMMIT");
        if (!present) {
            _report_built(candidates, started);
        }
    } catch (...) {
        sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The row that says the word table holds every stored row: written by the
// build in the transaction of its words. DDL commits on its own on MySQL, so
// without it a build that failed half-way would leave an empty table that
// looks built.
constexpr int BUILT_MARK_SOURCE = 127;

// The build of an older store's search: the rows of each source are read a
// range of ids at a time, cut here by stored_words() (as the triggers'
// procedure cuts them) and written back as statements of many rows, on
// several connections at once. Nothing in it needs a temporary table on the
// server: the single statement over a recursive query that did the same
// spilled its working tables to disk on large stores and failed there.
namespace {

constexpr long long BUILD_STEP = 5000;
constexpr std::size_t BUILD_ROWS_PER_INSERT = 2000;
constexpr std::size_t BUILD_CONNECTIONS = 6;
constexpr int BUILD_ATTEMPTS = 3;

// The candidates of ids from..to, or (skills) the skills of ids from..to.
struct BuildRange {
    bool skills;
    long long from;
    long long to;
};

struct BuildWord {
    long long candidate;
    int source;
    long long source_id;
    std::string word;
};

// A word as a quoted literal: a stored word holds letters, digits and
// private-use characters only (never a quote or a backslash), so it reads the
// same whatever the server's sql_mode; the connection's character set is
// utf8mb4.
void _append_word_literal(std::string& sql, const std::string& word) {
    sql += '\'';
    sql += word;
    sql += '\'';
}

std::string _id_text(const Value& value) {
    if (const auto* n = std::get_if<long long>(&value)) {
        return std::to_string(*n);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return std::to_string(static_cast<long long>(*d));
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return std::to_string(std::stoll(*text));
    }
    return "NULL";
}

// One range, in one transaction: its rows are read with shared locks, so
// that a program changing one of them meanwhile waits for this commit and
// its trigger then replaces the words written here. The words go in the
// table's key order, so each range fills pages of its own.
void _mysql_build_range(MYSQL* mysql, const BuildRange& range) {
    const std::string bounds =
        " BETWEEN " + std::to_string(range.from) + " AND " + std::to_string(range.to);
    std::vector<BuildWord> words;
    for (const MysqlSource& source : _mysql_sources()) {
        if ((source.number == 6) != range.skills) {
            continue;
        }
        const std::string picked =
            source.number == 6 || source.number <= 1 ? "r.id" : "r.candidate_id";
        const std::vector<Row> rows = _mysql_rows(
            mysql, "SELECT r.id, " + std::string(source.candidate) + ", " + source.text + " FROM " +
                       source.table + " r WHERE " + picked + bounds + " LOCK IN SHARE MODE");
        for (const Row& row : rows) {
            const auto* text = std::get_if<std::string>(&row.at(2));
            const std::string id = _id_text(row.at(0));
            const std::string candidate = _id_text(row.at(1));
            if (text == nullptr || id == "NULL" || candidate == "NULL") {
                continue;
            }
            for (std::string& word : stored_words(*text)) {
                words.push_back(
                    {std::stoll(candidate), source.number, std::stoll(id), std::move(word)});
            }
        }
    }
    std::stable_sort(words.begin(), words.end(), [](const BuildWord& x, const BuildWord& y) {
        return std::tie(x.candidate, x.source, x.source_id) <
               std::tie(y.candidate, y.source, y.source_id);
    });
    const std::string head =
        "INSERT IGNORE INTO talvane_search_words (word, source, source_id, candidate_id) VALUES ";
    std::string sql;
    std::size_t pending = 0;
    for (const BuildWord& word : words) {
        sql += pending == 0 ? head + "(" : ", (";
        _append_word_literal(sql, word.word);
        sql += ", " + std::to_string(word.source) + ", " + std::to_string(word.source_id) + ", " +
               std::to_string(word.candidate) + ")";
        if (++pending == BUILD_ROWS_PER_INSERT) {
            _mysql_run(mysql, sql);
            sql.clear();
            pending = 0;
        }
    }
    if (pending > 0) {
        _mysql_run(mysql, sql);
    }
    if (mysql_client().commit(mysql) != 0) {
        throw mysql_error_of(mysql);
    }
}

// A deadlock or a lock wait with another writer ends only the range's
// transaction: it is done again.
void _mysql_build_range_again_if_locked(MYSQL* mysql, const BuildRange& range) {
    for (int attempt = 1;; ++attempt) {
        try {
            _mysql_build_range(mysql, range);
            return;
        } catch (const Error& e) {
            mysql_client().rollback(mysql);
            if (attempt == BUILD_ATTEMPTS || (e.code() != 1213 && e.code() != 1205)) {
                throw;
            }
        }
    }
}

// The connections beside the caller's, closed and their threads joined
// however the build ends.
class BuildCrew {
public:
    BuildCrew() = default;
    BuildCrew(const BuildCrew&) = delete;
    BuildCrew& operator=(const BuildCrew&) = delete;
    ~BuildCrew() {
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        for (MYSQL* conn : connections) {
            mysql_client().close(conn);
        }
    }
    std::vector<MYSQL*> connections;
    std::vector<std::thread> threads;
};

// Ranges over every candidate id that a row names (also one of a candidate
// no longer stored), and over the skills.
std::vector<BuildRange> _build_ranges(MYSQL* mysql) {
    std::optional<std::pair<long long, long long>> candidates;
    std::optional<std::pair<long long, long long>> skills;
    for (const MysqlSource& source : _mysql_sources()) {
        const std::string column = source.number <= 1 || source.number == 6 ? "id" : "candidate_id";
        const std::vector<Row> rows = _mysql_rows(
            mysql, "SELECT MIN(" + column + "), MAX(" + column + ") FROM " + source.table);
        const auto* first = std::get_if<long long>(&rows.at(0).at(0));
        const auto* last = std::get_if<long long>(&rows.at(0).at(1));
        if (first == nullptr || last == nullptr) {
            continue;
        }
        auto& span = source.number == 6 ? skills : candidates;
        span = span ? std::make_pair(std::min(span->first, *first), std::max(span->second, *last))
                    : std::make_pair(*first, *last);
    }
    std::vector<BuildRange> ranges;
    for (const auto& [span, is_skills] :
         {std::make_pair(candidates, false), std::make_pair(skills, true)}) {
        if (!span) {
            continue;
        }
        for (long long from = span->first; from <= span->second; from += BUILD_STEP) {
            ranges.push_back({is_skills, from, std::min(span->second, from + BUILD_STEP - 1)});
        }
    }
    return ranges;
}

}  // namespace

// Every stored row's words. A server that refuses further connections
// (its max_connections reached) leaves the work to those it gave. Each
// connection takes the ranges of a block of ids of its own, in order, so that
// the connections' inserts land in pages apart (the key's and, for each word,
// the word index's) rather than all at the same ends; one that is done helps
// with the blocks of the others.
void _mysql_build(MYSQL* mysql, const std::function<MYSQL*()>& open) {
    const std::vector<BuildRange> ranges = _build_ranges(mysql);
    std::atomic<bool> failed{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
    // Block b holds the ranges from its start up to the next block's.
    std::vector<std::size_t> starts;
    std::unique_ptr<std::atomic<std::size_t>[]> next;
    auto work = [&](MYSQL* conn, std::size_t own) {
        const std::size_t blocks = starts.size();
        for (std::size_t k = 0; k < blocks && !failed.load(); ++k) {
            const std::size_t b = (own + k) % blocks;
            const std::size_t end = b + 1 < blocks ? starts[b + 1] : ranges.size();
            while (!failed.load()) {
                const std::size_t i = next[b].fetch_add(1);
                if (i >= end) {
                    break;
                }
                try {
                    _mysql_build_range_again_if_locked(conn, ranges[i]);
                } catch (...) {
                    const std::lock_guard<std::mutex> guard(failure_lock);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                    failed.store(true);
                }
            }
        }
    };
    {
        BuildCrew crew;
        while (open && crew.connections.size() + 1 < BUILD_CONNECTIONS &&
               (crew.connections.size() + 1) * 4 < ranges.size()) {
            try {
                crew.connections.push_back(open());
            } catch (const std::exception& e) {
                channel("db")->info("The candidate search is built on {} connections: {}",
                                    crew.connections.size() + 1, e.what());
                break;
            }
        }
        const std::size_t blocks = crew.connections.size() + 1;
        next = std::make_unique<std::atomic<std::size_t>[]>(blocks);
        for (std::size_t b = 0; b < blocks; ++b) {
            starts.push_back(b * ranges.size() / blocks);
            next[b].store(starts.back());
        }
        for (std::size_t c = 0; c < crew.connections.size(); ++c) {
            crew.threads.emplace_back(work, crew.connections[c], c + 1);
        }
        work(mysql, 0);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void init_mysql_search(MYSQL* mysql, const std::function<MYSQL*()>& open) {
    bool table = _mysql_count(mysql,
                              "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                              "DATABASE() AND table_name = 'talvane_search_words'") > 0;
    // The word table of earlier versions was keyed otherwise (by source
    // first, its triggers removing a row's words by source alone): it goes,
    // with them.
    if (table && _mysql_layout(mysql) != MYSQL_WORDS_LAYOUT) {
        for (const char* searched : MYSQL_SEARCHED_TABLES) {
            for (const char* kind : {"_insert", "_delete", "_update"}) {
                _mysql_run(mysql,
                           std::string("DROP TRIGGER IF EXISTS ") + searched + "_search" + kind);
            }
        }
        _mysql_run(mysql, "DROP PROCEDURE IF EXISTS talvane_search_add");
        _mysql_run(mysql, "DROP TABLE talvane_search_words");
        table = false;
    }
    for (const char* statement : INDEX_STATEMENTS) {
        _mysql_run(mysql, statement);
    }
    _mysql_run(mysql, SKILL_INDEX);
    const auto started = std::chrono::steady_clock::now();
    // The table, its procedures and triggers come before the build, and the
    // build reads every row after that, so a row written meanwhile by another
    // program is indexed by its trigger or by the build (a word met twice is
    // stored once).
    _mysql_run(mysql, MYSQL_WORDS_TABLE);
    // The procedure of earlier versions held a word in 255 characters; it is
    // replaced in one statement, so that no trigger ever finds it missing.
    if (_mysql_count(mysql,
                     "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
                     "DATABASE() AND ROUTINE_NAME = 'talvane_search_add' AND ROUTINE_DEFINITION "
                     "LIKE '%word VARCHAR(255)%'") > 0) {
        std::string replacing = MYSQL_ADD_PROCEDURE;
        const std::string created = "CREATE PROCEDURE IF NOT EXISTS";
        replacing.replace(replacing.find(created), created.size(), "CREATE OR REPLACE PROCEDURE");
        _mysql_run(mysql, replacing);
    }
    _mysql_run(mysql, MYSQL_ADD_PROCEDURE);
    for (const std::string& statement : _mysql_trigger_statements()) {
        _mysql_run(mysql, statement);
    }
    const std::string mark = std::to_string(BUILT_MARK_SOURCE);
    const bool built =
        table &&
        _mysql_count(
            mysql,
            "SELECT COUNT(*) FROM talvane_search_words WHERE candidate_id = 0 AND source = " +
                mark) > 0;
    if (!built) {
        // TRUNCATE commits, so the build's connections never wait for the
        // removal of a build that stopped half-way.
        _mysql_run(mysql, "TRUNCATE TABLE talvane_search_words");
        _mysql_build(mysql, open);
        _mysql_run(mysql,
                   "INSERT INTO talvane_search_words (word, source, source_id, candidate_id) "
                   "VALUES ('', " +
                       mark + ", 0, 0)");
    }
    if (mysql_client().commit(mysql) != 0) {
        throw mysql_error_of(mysql);
    }
    if (!built) {
        // The server's statistics of the table were taken when it was
        // emptied; until its own recount, later in the background, it would
        // plan the first searches for an empty table.
        _mysql_rows(mysql, "ANALYZE TABLE talvane_search_words");
        _report_built(_mysql_count(mysql, "SELECT COUNT(*) FROM talvane_candidates"), started);
    }
}

}  // namespace db

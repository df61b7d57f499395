// The connection and cursor adapters: one SQL text in MySQL form runs on
// either engine, with every parameter bound as a value.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <errmsg.h>
#include <mysqld_error.h>

#include "db.h"
#include "db_internal.h"

namespace db {

// One C++ class carries the different error kinds as text in type_name, such as "IntegrityError",
// so callers tell them apart by string rather than by catch clause. The code is the number of the
// engine that failed, so the same kind of error has different codes on SQLite and MySQL.
Error::Error(std::string type_name, const std::string& message, int code)
    : std::runtime_error(message), _type_name(std::move(type_name)), _code(code) {}

const std::string& Error::type_name() const noexcept {
    return _type_name;
}

int Error::code() const noexcept {
    return _code;
}

namespace {

// Works in one pass from left to right and does not scan its own output again, so a replacement
// that contains the search text cannot loop. "a = %s AND b = %s" with "%s" to "?" gives "a = ? AND
// b = ?".
std::string _replace_all(std::string text, const std::string& from, const std::string& to) {
    // An empty search text would match at every position without moving pos forward, so the loop
    // below would not end.
    if (from.empty()) {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) {
            // No further match: the remainder after the last hit is copied, which is the whole
            // text if there was none.
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    return out;
}

// The first word of a statement, upper-cased.
std::string _verb(const std::string& sql) {
    // The casts to unsigned char here and below matter because the cctype functions are undefined
    // for negative char values, which UTF-8 bytes can be.
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i])) != 0) {
        ++i;
    }
    std::string word;
    // Stops at the first character that is not a letter, so "  insert into t" gives "INSERT",
    // while text that opens with a bracket or a digit gives an empty word.
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) != 0) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
        ++i;
    }
    return word;
}

// Expects the upper-cased word from _verb; the comparison is case-sensitive. On SQLite the answer
// decides whether a transaction is opened before the statement runs.
bool _changes_data(const std::string& verb) {
    return verb == "INSERT" || verb == "UPDATE" || verb == "DELETE" || verb == "REPLACE";
}

// Judges what SQLite leaves unparsed after the first statement. Null counts as blank, and so does
// an empty text.
bool _only_blanks(const char* text) {
    for (; text != nullptr && *text != '\0'; ++text) {
        if (std::isspace(static_cast<unsigned char>(*text)) == 0) {
            return false;
        }
    }
    return true;
}

// Builds the error without throwing it, so that the throw stays visible in the calling code. Both
// engines and the connection methods share this wording.
Error _closed_error() {
    return Error("ProgrammingError", "Cannot operate on a closed connection.");
}

void _sqlite_exec(sqlite3* conn, const char* sql) {
    const int rc = sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        throw sqlite_error_of(conn, rc);
    }
}

// One deleter for three handle types: the overload is picked by the pointer type of the
// unique_ptr. A unique_ptr skips its deleter when it holds null, so the overloads are not called
// with null from there.
struct StmtCloser {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
    void operator()(MYSQL_STMT* stmt) const noexcept { mysql_client().stmt_close(stmt); }
    void operator()(MYSQL_RES* res) const noexcept { mysql_client().free_result(res); }
};

// Expects the caller to have matched the number of values with the number of markers already. The
// branches cover the alternatives of Value, with bool as the last one left.
void _sqlite_bind(sqlite3* conn, sqlite3_stmt* stmt, const Params& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] goes to position 1.
        const int pos = static_cast<int>(i) + 1;
        const Value& value = params[i];
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(value)) {
            rc = sqlite3_bind_null(stmt, pos);
        } else if (const auto* whole = std::get_if<long long>(&value)) {
            rc = sqlite3_bind_int64(stmt, pos, *whole);
        } else if (const auto* real = std::get_if<double>(&value)) {
            rc = sqlite3_bind_double(stmt, pos, *real);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on
            // how long the caller's string lives. The explicit size keeps zero bytes inside the
            // text.
            rc = sqlite3_bind_text64(stmt, pos, text->data(), text->size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_int64(stmt, pos, std::get<bool>(value) ? 1 : 0);
        }
        if (rc != SQLITE_OK) {
            throw sqlite_error_of(conn, rc);
        }
    }
}

// Reads the row the statement currently stands on, so it must run between a step that returned
// SQLITE_ROW and the next step. The type is asked per value, not per column, because SQLite lets
// rows differ in the type they store in one column.
Row _sqlite_row(sqlite3_stmt* stmt) {
    const int count = sqlite3_column_count(stmt);
    Row row;
    row.reserve(static_cast<std::size_t>(count));
    for (int col = 0; col < count; ++col) {
        switch (sqlite3_column_type(stmt, col)) {
            case SQLITE_INTEGER:
                row.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt, col)));
                break;
            case SQLITE_FLOAT:
                row.emplace_back(sqlite3_column_double(stmt, col));
                break;
            case SQLITE_NULL:
                row.emplace_back(std::monostate{});
                break;
            // Text and blobs both end up as a std::string of raw bytes. The pointer is fetched
            // before the size, the order SQLite asks for, and a zero-length blob comes back as a
            // null pointer, hence the check.
            default: {
                const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, col));
                const int size = sqlite3_column_bytes(stmt, col);
                row.emplace_back(data == nullptr
                                     ? std::string()
                                     : std::string(data, static_cast<std::size_t>(size)));
                break;
            }
        }
    }
    return row;
}

void _sqlite_execute(NativeCursor& cursor, const std::string& sql, const Params* params) {
    // A closed cursor has no session, and a closed connection leaves a session whose sqlite
    // pointer is null; either way the caller gets the closed-connection error.
    sqlite3* conn = cursor.session ? cursor.session->sqlite : nullptr;
    if (conn == nullptr) {
        throw _closed_error();
    }
    const std::string text = rewrite_for_sqlite(sql);
    const std::string verb = _verb(text);
    // Data changes open a transaction that commit() or rollback() ends, as on
    // MySQL with autocommit off. It takes the write lock at once (waiting for
    // another writer within the busy time-out), so everything it reads
    // afterwards is what it then writes on, never an older snapshot.
    if (_changes_data(verb) && sqlite3_get_autocommit(conn) != 0) {
        _sqlite_exec(conn, "BEGIN IMMEDIATE");
    }
    Session& session = *cursor.session;
    std::unique_ptr<sqlite3_stmt, StmtCloser> stmt;
    // The rewritten text is the key, so the same SQL with other values reuses the compiled
    // statement. It is taken out of the map while in use, which leaves this function as its single
    // owner until KeepPrepared puts it back.
    if (const auto kept = session.prepared.find(text); kept != session.prepared.end()) {
        stmt.reset(kept->second);
        session.prepared.erase(kept);
    } else {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // The length counts the terminating zero, which spares SQLite a copy of the text.
        const int prc =
            sqlite3_prepare_v2(conn, text.c_str(), static_cast<int>(text.size()) + 1, &raw, &tail);
        // Ownership is taken before the result is checked, so each way out of this function is
        // covered by the same deleter.
        stmt.reset(raw);
        if (prc != SQLITE_OK) {
            throw sqlite_error_of(conn, prc);
        }
        // SQLite compiles just the first statement and points tail at the remainder. "SELECT 1; "
        // passes, while "SELECT 1; SELECT 2" is refused before anything of it runs.
        if (!_only_blanks(tail)) {
            throw Error("ProgrammingError", "You can only execute one statement at a time.");
        }
    }
    // Empty text or a lone comment compiles without error to no statement at all, so there is
    // nothing to run and nothing to keep.
    if (!stmt) {
        return;
    }
    // Back to the connection's statements once done, whatever the outcome.
    struct KeepPrepared {
        Session& session;
        const std::string& text;
        std::unique_ptr<sqlite3_stmt, StmtCloser>& stmt;
        ~KeepPrepared() {
            constexpr std::size_t MOST_KEPT = 64;
            // With the connection closed or 64 statements already kept, the statement stays in the
            // unique_ptr, which finalizes it. That works because keep is declared after stmt and
            // is therefore destroyed first.
            if (session.sqlite == nullptr || session.prepared.size() >= MOST_KEPT) {
                return;
            }
            // The reset ends a run that stopped half-way, for instance on an error, so that the
            // statement does not hold on to its locks. Clearing the bindings frees the copied
            // values and keeps them out of the next run.
            sqlite3_reset(stmt.get());
            sqlite3_clear_bindings(stmt.get());
            session.prepared.emplace(text, stmt.release());
        }
    } keep{session, text, stmt};
    // A plain execute(sql) counts as zero values given, so SQL with markers fails here. Without
    // the check SQLite would treat unbound markers as NULL and run the statement anyway.
    const int wanted = sqlite3_bind_parameter_count(stmt.get());
    const std::size_t given = params != nullptr ? params->size() : 0;
    if (static_cast<std::size_t>(wanted) != given) {
        throw Error("ProgrammingError",
                    "Incorrect number of bindings supplied. The current "
                    "statement uses " +
                        std::to_string(wanted) + ", and there are " + std::to_string(given) +
                        " supplied.",
                    SQLITE_RANGE);
    }
    if (params != nullptr) {
        _sqlite_bind(conn, stmt.get(), *params);
    }
    // Remembered so that an insert that changed no row can be told from one that did. SQLite keeps
    // the last row id per connection, so it would otherwise report the id of an earlier insert;
    // lastrowid stays at the 0 set by _run instead.
    const sqlite3_int64 changes_before = sqlite3_total_changes64(conn);
    while (true) {
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            // Rows are copied out as they arrive, so the fetch methods work from memory and the
            // statement is free again when this function returns.
            cursor.rows.push_back(_sqlite_row(stmt.get()));
        } else if (rc == SQLITE_DONE) {
            break;
        } else {
            throw sqlite_error_of(conn, rc);
        }
    }
    if ((verb == "INSERT" || verb == "REPLACE") && sqlite3_total_changes64(conn) > changes_before) {
        cursor.lastrowid = sqlite3_last_insert_rowid(conn);
    }
}

// "%s" placeholders become the client's "?" markers.
std::string _mysql_markers(const std::string& sql) {
    return _replace_all(sql, "%s", "?");
}

// The types fetched into a 64-bit integer, whatever their width on the server. A type that neither
// this nor _is_real_type accepts is fetched as text.
bool _is_whole_type(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
            return true;
        default:
            return false;
    }
}

bool _is_real_type(enum_field_types type) {
    return type == MYSQL_TYPE_FLOAT || type == MYSQL_TYPE_DOUBLE;
}

// Decimals are fetched as text like strings, and this test then picks them out for conversion to
// double.
bool _is_decimal_type(enum_field_types type) {
    return type == MYSQL_TYPE_DECIMAL || type == MYSQL_TYPE_NEWDECIMAL;
}

// Storage behind the bound result columns of one statement.
struct ResultColumn {
    enum_field_types type = MYSQL_TYPE_STRING;
    bool is_unsigned = false;
    long long whole = 0;
    double real = 0.0;
    std::vector<char> text;
    // Set by the client on each fetch to the full length of the value, even where the buffer held
    // less of it; _mysql_read_result relies on that to spot long values.
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

// The binds store addresses into wholes, reals and the strings of params rather than values. The
// caller therefore owns these vectors and must keep them, and params, alive and unresized until
// the statement has executed.
void _mysql_bind_params(MYSQL_STMT* stmt, const Params& params, std::vector<MYSQL_BIND>& binds,
                        std::vector<long long>& wholes, std::vector<double>& reals) {
    // All three vectors get their final size before the first address is taken; growing them
    // inside the loop would leave earlier binds pointing at freed memory. Slots are indexed by
    // parameter, so some stay unused.
    binds.assign(params.size(), MYSQL_BIND{});
    wholes.assign(params.size(), 0);
    reals.assign(params.size(), 0.0);
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& bind = binds[i];
        const Value& value = params[i];
        if (std::holds_alternative<std::monostate>(value)) {
            bind.buffer_type = MYSQL_TYPE_NULL;
        } else if (const auto* whole = std::get_if<long long>(&value)) {
            wholes[i] = *whole;
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = &wholes[i];
        } else if (const auto* real = std::get_if<double>(&value)) {
            reals[i] = *real;
            bind.buffer_type = MYSQL_TYPE_DOUBLE;
            bind.buffer = &reals[i];
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            bind.buffer_type = MYSQL_TYPE_STRING;
            // The const is cast away because MYSQL_BIND serves input and output with one non-const
            // pointer; for parameters the client just reads from it.
            bind.buffer = const_cast<char*>(text->data());
            bind.buffer_length = static_cast<unsigned long>(text->size());
        } else {
            wholes[i] = std::get<bool>(value) ? 1 : 0;
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = &wholes[i];
        }
    }
    if (!params.empty() && mysql_client().stmt_bind_param(stmt, binds.data()) != 0) {
        throw mysql_stmt_error_of(stmt);
    }
}

// Binds one buffer per column, then fetches row after row into those same buffers and copies each
// into a Row. The result must already be stored on the client, as _mysql_execute sees to.
void _mysql_read_result(MYSQL_STMT* stmt, MYSQL_RES* meta, std::vector<Row>& rows) {
    const unsigned int count = mysql_client().num_fields(meta);
    MYSQL_FIELD* fields = mysql_client().fetch_fields(meta);
    // Sized once and not changed afterwards, since the binds hold addresses of the fields in these
    // elements.
    std::vector<ResultColumn> columns(count);
    std::vector<MYSQL_BIND> binds(count, MYSQL_BIND{});
    for (unsigned int i = 0; i < count; ++i) {
        ResultColumn& column = columns[i];
        MYSQL_BIND& bind = binds[i];
        column.type = fields[i].type;
        column.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        if (_is_whole_type(column.type)) {
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = &column.whole;
            bind.is_unsigned = column.is_unsigned ? 1 : 0;
        } else if (_is_real_type(column.type)) {
            bind.buffer_type = MYSQL_TYPE_DOUBLE;
            bind.buffer = &column.real;
        } else {
            // The buffer fits the longest value reported, with a floor of 64 and one byte more: a
            // max_length of 10 gives 65 bytes, 200 gives 201.
            const unsigned long size = std::max<unsigned long>(fields[i].max_length, 64UL) + 1UL;
            column.text.assign(size, '\0');
            bind.buffer_type = MYSQL_TYPE_STRING;
            bind.buffer = column.text.data();
            bind.buffer_length = size;
        }
        bind.length = &column.length;
        bind.is_null = &column.is_null;
        bind.error = &column.error;
    }
    if (mysql_client().stmt_bind_result(stmt, binds.data()) != 0) {
        throw mysql_stmt_error_of(stmt);
    }
    while (true) {
        const int rc = mysql_client().stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) {
            break;
        }
        // 1 is the failure result. A report of truncated data is let through on purpose, because
        // values longer than their buffer are read again below.
        if (rc == 1) {
            throw mysql_stmt_error_of(stmt);
        }
        Row row;
        row.reserve(count);
        for (unsigned int i = 0; i < count; ++i) {
            ResultColumn& column = columns[i];
            // Checked before the type, because a NULL leaves nothing of this row in the column's
            // buffer.
            if (column.is_null != 0) {
                row.emplace_back(std::monostate{});
            } else if (_is_whole_type(column.type)) {
                row.emplace_back(column.whole);
            } else if (_is_real_type(column.type)) {
                row.emplace_back(column.real);
            } else {
                std::string text;
                // With a buffer of 65 bytes, a value of 200 bytes takes this branch and one of 64
                // takes the other.
                if (column.length >= binds[i].buffer_length) {
                    // Longer than the buffer: read the whole value on its own.
                    std::vector<char> whole(column.length + 1UL, '\0');
                    MYSQL_BIND single{};
                    unsigned long length = 0;
                    single.buffer_type = MYSQL_TYPE_STRING;
                    single.buffer = whole.data();
                    single.buffer_length = static_cast<unsigned long>(whole.size());
                    single.length = &length;
                    // Reads column i of the current row again from offset 0, so it has to happen
                    // before the next stmt_fetch moves on.
                    if (mysql_client().stmt_fetch_column(stmt, &single, i, 0) != 0) {
                        throw mysql_stmt_error_of(stmt);
                    }
                    text.assign(whole.data(), length);
                } else {
                    text.assign(column.text.data(), column.length);
                }
                // A decimal such as "12.50" becomes the double 12.5, so callers get a number, with
                // the precision of a double.
                if (_is_decimal_type(column.type)) {
                    row.emplace_back(std::strtod(text.c_str(), nullptr));
                } else {
                    row.emplace_back(std::move(text));
                }
            }
        }
        rows.push_back(std::move(row));
    }
}

void _mysql_execute(NativeCursor& cursor, const std::string& sql, const Params* params) {
    MYSQL* conn = cursor.session ? cursor.session->mysql : nullptr;
    if (conn == nullptr) {
        throw _closed_error();
    }
    // Without params the text goes to the server as written, so a "%s" inside, say, a date format
    // survives. With params, even an empty list, it is turned into markers.
    const std::string text = params != nullptr ? _mysql_markers(sql) : sql;
    std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_client().stmt_init(conn));
    if (!stmt) {
        throw mysql_error_of(conn);
    }
    if (mysql_client().stmt_prepare(stmt.get(), text.data(),
                                    static_cast<unsigned long>(text.size())) != 0) {
        throw mysql_stmt_error_of(stmt.get());
    }
    const unsigned long wanted = mysql_client().stmt_param_count(stmt.get());
    const std::size_t given = params != nullptr ? params->size() : 0;
    // Compared before binding because stmt_bind_param is not told how many binds it gets: it reads
    // as many as the statement has markers.
    if (wanted != given) {
        throw Error("ProgrammingError", wanted > given
                                            ? "Not enough parameters for the SQL statement"
                                            : "Not all parameters were used in the SQL statement");
    }
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> wholes;
    std::vector<double> reals;
    if (params != nullptr) {
        _mysql_bind_params(stmt.get(), *params, binds, wholes, reals);
    }
    // Has the client work out max_length while it stores the result, which _mysql_read_result uses
    // to size its text buffers. It must be set before stmt_store_result.
    my_bool update_max_length = 1;
    mysql_client().stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
    if (mysql_client().stmt_execute(stmt.get()) != 0) {
        throw mysql_stmt_error_of(stmt.get());
    }
    const my_ulonglong id = mysql_client().stmt_insert_id(stmt.get());
    cursor.lastrowid = static_cast<long long>(id);
    // Null for statements that return no rows, such as UPDATE; cursor.rows then stays empty, as
    // _run left it.
    std::unique_ptr<MYSQL_RES, StmtCloser> meta(mysql_client().stmt_result_metadata(stmt.get()));
    if (meta) {
        // The whole result comes over while the statement executes, so the
        // connection is free for the next statement at once.
        if (mysql_client().stmt_store_result(stmt.get()) != 0) {
            throw mysql_stmt_error_of(stmt.get());
        }
        _mysql_read_result(stmt.get(), meta.get(), cursor.rows);
        mysql_client().stmt_free_result(stmt.get());
    }
}

}  // namespace

// Both replacements are plain, case-sensitive text matches. "UPDATE t SET a = %s, b = NOW()"
// becomes "UPDATE t SET a = ?, b = CURRENT_TIMESTAMP". The result is also the key under which the
// compiled statement is kept.
std::string rewrite_for_sqlite(const std::string& sql) {
    return _replace_all(_replace_all(sql, "%s", "?"), "NOW()", "CURRENT_TIMESTAMP");
}

// Sorts MySQL codes into the error class names of Python's DB-API, the same names
// sqlite_error_type returns, so callers can handle a duplicate key alike on both engines.
std::string mysql_error_type(unsigned int code) {
    switch (code) {
        case ER_DUP_ENTRY:
        case ER_DUP_KEY:
        case ER_BAD_NULL_ERROR:
        case ER_NO_REFERENCED_ROW:
        case ER_ROW_IS_REFERENCED:
        case ER_NO_REFERENCED_ROW_2:
        case ER_ROW_IS_REFERENCED_2:
            return "IntegrityError";
        case ER_DATA_TOO_LONG:
        case ER_WARN_DATA_OUT_OF_RANGE:
        case ER_TRUNCATED_WRONG_VALUE:
        case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:
        case ER_DIVISION_BY_ZERO:
            return "DataError";
        case ER_PARSE_ERROR:
        case ER_SYNTAX_ERROR:
        case ER_BAD_FIELD_ERROR:
        case ER_ACCESS_DENIED_ERROR:
        case ER_DBACCESS_DENIED_ERROR:
        case ER_BAD_DB_ERROR:
        case ER_NO_DB_ERROR:
        case ER_TABLE_EXISTS_ERROR:
        case ER_WRONG_VALUE_COUNT_ON_ROW:
            return "ProgrammingError";
        case ER_NO_SUCH_TABLE:
        case ER_LOCK_WAIT_TIMEOUT:
        case ER_LOCK_DEADLOCK:
        case ER_CON_COUNT_ERROR:
        case ER_SERVER_SHUTDOWN:
            return "OperationalError";
        default:
            break;
    }
    // Codes in this range come from the client library itself, not from the server, for example
    // when a connection cannot be made or is lost.
    if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) {
        return "OperationalError";
    }
    return "DatabaseError";
}

namespace {

// Puts code, SQL state and message into one line, as in "1062 (23000): Duplicate entry". A null or
// empty state drops the brackets, and a null message becomes "unknown error".
Error _mysql_error(unsigned int code, const char* state, const char* message) {
    std::string text = std::to_string(code);
    if (state != nullptr && *state != '\0') {
        text += " (";
        text += state;
        text += ")";
    }
    text += ": ";
    text += message != nullptr ? message : "unknown error";
    // The client library never writes the password into its messages, and the
    // store builds none with it, so messages pass unchanged.
    return Error(mysql_error_type(code), text, static_cast<int>(code));
}

}  // namespace

// Reads the last error stored on the connection, so it must be called before any other client call
// on it replaces that error.
Error mysql_error_of(MYSQL* conn) {
    return _mysql_error(mysql_client().errno_of(conn), mysql_client().sqlstate(conn),
                        mysql_client().error(conn));
}

// Prepared statements keep their own error, apart from the connection's. The statement must still
// be open here; at the throw sites it is, since the unique_ptr frees it after the Error has been
// built.
Error mysql_stmt_error_of(MYSQL_STMT* stmt) {
    return _mysql_error(mysql_client().stmt_errno(stmt), mysql_client().stmt_sqlstate(stmt),
                        mysql_client().stmt_error(stmt));
}

std::string sqlite_error_type(int code) {
    // The low byte is the primary code; extended codes add detail above it. A unique violation,
    // 2067, gives 2067 & 0xff = 19, which is SQLITE_CONSTRAINT.
    switch (code & 0xff) {
        case SQLITE_CONSTRAINT:
            return "IntegrityError";
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
            return "DataError";
        case SQLITE_MISUSE:
        case SQLITE_RANGE:
            return "ProgrammingError";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "DatabaseError";
        default:
            // Unknown tables and columns, syntax errors, locks, I/O.
            return "OperationalError";
    }
}

// With a connection, message and code are read from it and rc is not used, so no other SQLite call
// may come between the failure and this one. Without one, rc alone supplies both.
Error sqlite_error_of(sqlite3* conn, int rc) {
    std::string message = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    const int code = conn != nullptr ? sqlite3_errcode(conn) : rc;
    std::string type = sqlite_error_type(code);
    return Error(std::move(type), message, code);
}

// Creates the database file if it does not exist. The caller owns the returned handle.
sqlite3* open_sqlite(const std::string& path, int busy_timeout_ms) {
    sqlite3* conn = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and the message lives in it.
        // The error is therefore built first and the handle closed after; closing a null handle
        // does nothing.
        Error error = sqlite_error_of(conn, rc);
        sqlite3_close_v2(conn);
        throw Error(error.type_name(), std::string(error.what()) + ": " + path, error.code());
    }
    // A second program writing the file makes an operation wait, not fail.
    sqlite3_busy_timeout(conn, busy_timeout_ms);
    return conn;
}

UniversalCursor::UniversalCursor(std::unique_ptr<NativeCursor> cursor, bool is_sqlite_)
    : _cursor(std::move(cursor)), is_sqlite(is_sqlite_) {}

// Defaulted here, where NativeCursor is a complete type, because the unique_ptr needs that to
// delete it.
UniversalCursor::UniversalCursor(UniversalCursor&&) noexcept = default;
UniversalCursor& UniversalCursor::operator=(UniversalCursor&&) noexcept = default;
UniversalCursor::~UniversalCursor() = default;

namespace {

// The gate for running, fetching and lastrowid: it refuses a cursor that was moved from, which
// holds null, as well as one that was closed.
NativeCursor& _open_cursor(const std::unique_ptr<NativeCursor>& cursor) {
    if (!cursor || cursor->closed) {
        throw Error("ProgrammingError", "Cannot operate on a closed cursor.");
    }
    return *cursor;
}

// Both execute overloads end here. The previous result is dropped before the engine is called, so
// a failing statement leaves no rows of the earlier one to be fetched by mistake.
void _run(UniversalCursor& self, const std::string& sql, const Params* params) {
    NativeCursor& cursor = _open_cursor(self._cursor);
    cursor.rows.clear();
    cursor.next = 0;
    cursor.lastrowid = 0;
    if (self.is_sqlite) {
        _sqlite_execute(cursor, sql, params);
    } else {
        _mysql_execute(cursor, sql, params);
    }
}

}  // namespace

// The null pointer means "no parameters", which is not the same as an empty list: on MySQL, "%s"
// is turned into a marker just when a list is given.
void UniversalCursor::execute(const std::string& sql) {
    _run(*this, sql, nullptr);
}

void UniversalCursor::execute(const std::string& sql, const Params& params) {
    _run(*this, sql, &params);
}

// Hands out the next row, or nullopt once all have been taken or the statement returned none.
std::optional<Row> UniversalCursor::fetchone() {
    NativeCursor& cursor = _open_cursor(_cursor);
    if (cursor.next >= cursor.rows.size()) {
        return std::nullopt;
    }
    // The row is moved out and next goes past it, so a row can be fetched once and the emptied
    // slot is not read again.
    return std::move(cursor.rows[cursor.next++]);
}

// Returns what is left, not the whole result: with five rows and two fetchone calls before, it
// gives three. A second call gives an empty vector.
std::vector<Row> UniversalCursor::fetchall() {
    NativeCursor& cursor = _open_cursor(_cursor);
    std::vector<Row> rest;
    rest.reserve(cursor.rows.size() - cursor.next);
    for (; cursor.next < cursor.rows.size(); ++cursor.next) {
        rest.push_back(std::move(cursor.rows[cursor.next]));
    }
    return rest;
}

long long UniversalCursor::lastrowid() const {
    return _open_cursor(_cursor).lastrowid;
}

// May be called repeatedly and on a moved-from cursor. It gives up this cursor's share of the
// session but leaves the connection open for others.
void UniversalCursor::close() noexcept {
    if (_cursor) {
        _cursor->closed = true;
        _cursor->rows.clear();
        _cursor->session.reset();
    }
}

UniversalConnection::UniversalConnection(std::unique_ptr<NativeConnection> conn, bool is_sqlite_)
    : _conn(std::move(conn)), is_sqlite(is_sqlite_) {}

UniversalConnection::UniversalConnection(UniversalConnection&&) noexcept = default;

UniversalConnection& UniversalConnection::operator=(UniversalConnection&& other) noexcept {
    if (this != &other) {
        // The connection held so far goes through close(), so that a pooled one returns to its
        // pool. Afterwards other holds a null _conn, which makes its own close() return at once.
        close();
        _conn = std::move(other._conn);
        is_sqlite = other.is_sqlite;
    }
    return *this;
}

UniversalConnection::~UniversalConnection() {
    close();
}

namespace {

// Having neither engine handle is what marks a session as closed, since close() sets both to null.
Session& _open_session(const std::unique_ptr<NativeConnection>& conn) {
    if (!conn || !conn->session ||
        (conn->session->sqlite == nullptr && conn->session->mysql == nullptr)) {
        throw _closed_error();
    }
    return *conn->session;
}

}  // namespace

UniversalCursor UniversalConnection::cursor() {
    // Called for its check alone: it throws if the connection is closed, before the line below
    // uses _conn.
    _open_session(_conn);
    auto native = std::make_unique<NativeCursor>();
    // The cursor shares the session instead of copying the handle, so when the connection closes,
    // its cursors see the null handle and report a closed connection.
    native->session = _conn->session;
    return UniversalCursor(std::move(native), is_sqlite);
}

namespace {

// Commits or rolls back the open transaction: on SQLite, where one is open
// only after a data change, and on MySQL.
void _end_transaction(const std::unique_ptr<NativeConnection>& conn, bool commit) {
    Session& session = _open_session(conn);
    if (session.sqlite != nullptr) {
        // A zero flag means a transaction is open. Without the check, a commit after nothing but
        // reads would fail, as SQLite rejects COMMIT outside a transaction.
        if (sqlite3_get_autocommit(session.sqlite) == 0) {
            _sqlite_exec(session.sqlite, commit ? "COMMIT" : "ROLLBACK");
        }
        return;
    }
    const MysqlClient& client = mysql_client();
    // Picks one of two function pointers of the client table and calls it; non-zero means failure,
    // whose details are on the connection.
    if ((commit ? client.commit : client.rollback)(session.mysql) != 0) {
        throw mysql_error_of(session.mysql);
    }
}

}  // namespace

void UniversalConnection::commit() {
    _end_transaction(_conn, true);
}

void UniversalConnection::rollback() {
    _end_transaction(_conn, false);
}

// Gives the connection back to where it came from, or closes it if it has no such place. The
// handles in the shared session are nulled on the way, so a second call finds nothing to do and
// remaining cursors can no longer reach them.
void UniversalConnection::close() noexcept {
    if (!_conn || !_conn->session) {
        return;
    }
    Session& session = *_conn->session;
    if (session.sqlite != nullptr && _conn->kept) {
        sqlite3* sqlite = std::exchange(session.sqlite, nullptr);
        // The compiled statements belong to this SQLite handle, so they travel with it and can be
        // reused by whoever gets it next. The clear() after it leaves the moved-from map in a
        // known empty state.
        _conn->kept->give_back(sqlite, std::move(session.prepared));
        session.prepared.clear();
    }
    // Comes before sqlite3_close_v2, because SQLite keeps a connection alive until its last
    // statement is finalized. After a give-back the map is already empty.
    session.forget_prepared();
    if (session.sqlite != nullptr) {
        // An open transaction is rolled back by the engine.
        sqlite3_close_v2(std::exchange(session.sqlite, nullptr));
    }
    if (session.mysql != nullptr) {
        MYSQL* mysql = std::exchange(session.mysql, nullptr);
        // A pooled connection stays open and goes back to the pool; one without a pool is closed
        // for good.
        if (_conn->pool) {
            _conn->pool->give_back(mysql);
        } else {
            mysql_client().close(mysql);
        }
    }
    _conn->pool.reset();
    _conn->kept.reset();
}

}  // namespace db

// The MySQL client library, loaded at run time: a system without it still
// starts, and the store then falls back to SQLite with a warning that names
// the missing library. Only the headers are used at build time; every call
// goes through the one table of functions that load_mysql_client() fills.
#pragma once

#include <mysql.h>

namespace db {

struct MysqlClient {
    decltype(&::mysql_server_init) server_init;
    decltype(&::mysql_init) init;
    decltype(&::mysql_optionsv) optionsv;
    decltype(&::mysql_get_optionv) get_optionv;
    decltype(&::mysql_real_connect) real_connect;
    decltype(&::mysql_close) close;
    decltype(&::mysql_autocommit) autocommit;
    decltype(&::mysql_ping) ping;
    decltype(&::mysql_ping_start) ping_start;
    decltype(&::mysql_ping_cont) ping_cont;
    decltype(&::mysql_get_socket) get_socket;
    decltype(&::mysql_get_timeout_value_ms) get_timeout_value_ms;
    decltype(&::mysql_commit) commit;
    decltype(&::mysql_rollback) rollback;
    decltype(&::mysql_query) query;
    decltype(&::mysql_errno) errno_of;
    decltype(&::mysql_sqlstate) sqlstate;
    decltype(&::mysql_error) error;
    decltype(&::mysql_num_fields) num_fields;
    decltype(&::mysql_fetch_fields) fetch_fields;
    decltype(&::mysql_free_result) free_result;
    decltype(&::mysql_stmt_init) stmt_init;
    decltype(&::mysql_stmt_prepare) stmt_prepare;
    decltype(&::mysql_stmt_param_count) stmt_param_count;
    decltype(&::mysql_stmt_bind_param) stmt_bind_param;
    decltype(&::mysql_stmt_attr_set) stmt_attr_set;
    decltype(&::mysql_stmt_execute) stmt_execute;
    decltype(&::mysql_stmt_insert_id) stmt_insert_id;
    decltype(&::mysql_stmt_result_metadata) stmt_result_metadata;
    decltype(&::mysql_stmt_store_result) stmt_store_result;
    decltype(&::mysql_stmt_bind_result) stmt_bind_result;
    decltype(&::mysql_stmt_fetch) stmt_fetch;
    decltype(&::mysql_stmt_fetch_column) stmt_fetch_column;
    decltype(&::mysql_stmt_free_result) stmt_free_result;
    decltype(&::mysql_stmt_close) stmt_close;
    decltype(&::mysql_stmt_errno) stmt_errno;
    decltype(&::mysql_stmt_sqlstate) stmt_sqlstate;
    decltype(&::mysql_stmt_error) stmt_error;
};

// Loads MYSQL_CLIENT_LIBRARY (once per name; a library once loaded stays
// loaded) and initialises it. Throws db::Error ("InterfaceError") whose
// message is the loader's, which names the library, when it cannot be loaded
// or lacks one of the functions.
const MysqlClient& load_mysql_client();

// The library loaded last. Only called where a MySQL handle exists, which
// only a loaded library can have made.
const MysqlClient& mysql_client() noexcept;

}  // namespace db

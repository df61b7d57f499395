// Loading the MySQL client library with dlopen and filling the function table.
#include "db_mysql_client.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "db.h"

namespace db {

// Fills one table of client functions from a shared library and publishes it for the rest of the
// program. load_mysql_client() opens the library named here, looks up each function, runs the
// library's own initialisation and only then sets the shared pointers; mysql_client() reads the
// published pointer without a lock. A load must therefore have succeeded before mysql_client() is
// called, as the pointer starts out null. A load that fails throws and leaves the table published
// before it in place.
std::string MYSQL_CLIENT_LIBRARY = "libmariadb.so.3";

namespace {

// Held through the whole load, so two threads asking at once cannot both build a table: the second
// waits and then finds the first one's result.
std::mutex _load_lock;
// Tables are never freed: pooled connections may be closed by threads that
// outlive main, and the library is never unloaded.
std::atomic<const MysqlClient*> _current{nullptr};
// Set together with _loaded_name, and only after a complete load, so a failed attempt is not
// remembered and the next call tries again.
const MysqlClient* _loaded = nullptr;
std::string _loaded_name;

// Function is deduced from the slot, so the address takes the signature the header declares. The
// compiler cannot check the symbol's text against the slot: each pair passed in must name the same
// function.
template <typename Function>
void _resolve(void* library, const char* symbol, Function& slot) {
    // Clears any earlier loader error, so that the message read below belongs to this lookup.
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        const char* why = dlerror();
        throw Error("InterfaceError", why != nullptr ? why : std::string(symbol) + " not found");
    }
    slot = reinterpret_cast<Function>(address);
}

}  // namespace

const MysqlClient& load_mysql_client() {
    std::lock_guard<std::mutex> guard(_load_lock);
    // The name is compared too, so a changed MYSQL_CLIENT_LIBRARY takes effect at the next call.
    // Only the last name is remembered: going from A to B and back to A fills a new table for A.
    if (_loaded != nullptr && _loaded_name == MYSQL_CLIENT_LIBRARY) {
        return *_loaded;
    }
    // RTLD_NOW makes an unresolved dependency fail here, where it becomes an Error, not later in
    // the middle of a call; RTLD_LOCAL keeps the library's symbols out of other libraries'
    // lookups.
    void* library = dlopen(MYSQL_CLIENT_LIBRARY.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        throw Error("InterfaceError",
                    why != nullptr ? why : MYSQL_CLIENT_LIBRARY + ": cannot be loaded");
    }
    auto* client = new MysqlClient{};
    // All or nothing: the first missing function ends the load and the half-filled table is
    // deleted, before anyone could have seen it.
    try {
        _resolve(library, "mysql_server_init", client->server_init);
        _resolve(library, "mysql_init", client->init);
        _resolve(library, "mysql_optionsv", client->optionsv);
        _resolve(library, "mysql_get_optionv", client->get_optionv);
        _resolve(library, "mysql_real_connect", client->real_connect);
        _resolve(library, "mysql_close", client->close);
        _resolve(library, "mysql_autocommit", client->autocommit);
        _resolve(library, "mysql_ping", client->ping);
        _resolve(library, "mysql_ping_start", client->ping_start);
        _resolve(library, "mysql_ping_cont", client->ping_cont);
        _resolve(library, "mysql_get_socket", client->get_socket);
        _resolve(library, "mysql_get_timeout_value_ms", client->get_timeout_value_ms);
        _resolve(library, "mysql_commit", client->commit);
        _resolve(library, "mysql_rollback", client->rollback);
        _resolve(library, "mysql_query", client->query);
        _resolve(library, "mysql_errno", client->errno_of);
        _resolve(library, "mysql_sqlstate", client->sqlstate);
        _resolve(library, "mysql_error", client->error);
        _resolve(library, "mysql_num_fields", client->num_fields);
        _resolve(library, "mysql_fetch_fields", client->fetch_fields);
        _resolve(library, "mysql_free_result", client->free_result);
        _resolve(library, "mysql_stmt_init", client->stmt_init);
        _resolve(library, "mysql_stmt_prepare", client->stmt_prepare);
        _resolve(library, "mysql_stmt_param_count", client->stmt_param_count);
        _resolve(library, "mysql_stmt_bind_param", client->stmt_bind_param);
        _resolve(library, "mysql_stmt_attr_set", client->stmt_attr_set);
        _resolve(library, "mysql_stmt_execute", client->stmt_execute);
        _resolve(library, "mysql_stmt_insert_id", client->stmt_insert_id);
        _resolve(library, "mysql_stmt_result_metadata", client->stmt_result_metadata);
        _resolve(library, "mysql_stmt_store_result", client->stmt_store_result);
        _resolve(library, "mysql_stmt_bind_result", client->stmt_bind_result);
        _resolve(library, "mysql_stmt_fetch", client->stmt_fetch);
        _resolve(library, "mysql_stmt_fetch_column", client->stmt_fetch_column);
        _resolve(library, "mysql_stmt_free_result", client->stmt_free_result);
        _resolve(library, "mysql_stmt_close", client->stmt_close);
        _resolve(library, "mysql_stmt_errno", client->stmt_errno);
        _resolve(library, "mysql_stmt_sqlstate", client->stmt_sqlstate);
        _resolve(library, "mysql_stmt_error", client->stmt_error);
    } catch (...) {
        delete client;
        throw;
    }
    // Done under the lock and before publishing, because the library's set-up must be complete
    // before several threads open connections.
    if (client->server_init(0, nullptr, nullptr) != 0) {
        delete client;
        throw Error("InterfaceError", "The MySQL client library " + MYSQL_CLIENT_LIBRARY +
                                          " could not be initialised");
    }
    _loaded = client;
    _loaded_name = MYSQL_CLIENT_LIBRARY;
    // Published last: a thread that sees this pointer also sees the filled table and an
    // initialised library.
    _current.store(client);
    return *client;
}

const MysqlClient& mysql_client() noexcept {
    return *_current.load();
}

}  // namespace db

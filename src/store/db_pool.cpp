// The MySQL connection pool "resume_automation_pool".
#include <string>
#include <utility>

#include "db_internal.h"

namespace db {

ConnectionPool::ConnectionPool(std::string name, std::size_t size, MysqlSettings settings)
    : _name(std::move(name)), _size(size), _settings(std::move(settings)) {
    load_mysql_client();
    // give_back() must not fail, so it never needs to allocate.
    _idle.reserve(_size);
}

ConnectionPool::~ConnectionPool() {
    for (MYSQL* conn : _idle) {
        mysql_client().close(conn);
    }
}

MYSQL* ConnectionPool::_open() const {
    if (_settings.port < 1 || _settings.port > 65535) {
        const std::string shown =
            _settings.port_text.empty() ? std::to_string(_settings.port) : _settings.port_text;
        throw Error("InterfaceError", "DB_PORT " + shown + " is not a port (1-65535)");
    }
    MYSQL* conn = mysql_client().init(nullptr);
    if (conn == nullptr) {
        throw Error("InterfaceError", "The MySQL client could not allocate a connection");
    }
    // TCP also for "localhost", so that DB_PORT is always the one used; the
    // connect time-out keeps an unreachable server from freezing the caller.
    // Reads and writes get a time-out of 120 s by default, well above the
    // server's own lock-wait limit (50 s): a statement that waits for another
    // writer's lock is ended by the server with the engine's answer, and the
    // connection stays usable for the rollback; only a server that stops
    // answering without closing the connection runs into the client's limit.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    my_bool no = 0;
    mysql_client().optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_client().optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &_settings.connect_timeout_s);
    if (_settings.read_timeout_s > 0) {
        mysql_client().optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &_settings.read_timeout_s);
    }
    if (_settings.write_timeout_s > 0) {
        mysql_client().optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &_settings.write_timeout_s);
    }
    mysql_client().optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_client().optionsv(conn, MYSQL_OPT_LOCAL_INFILE, &no);
    if (mysql_client().real_connect(conn, _settings.host.c_str(), _settings.user.c_str(),
                                    _settings.password.c_str(), _settings.database.c_str(),
                                    static_cast<unsigned int>(_settings.port), nullptr,
                                    0) == nullptr) {
        Error error = mysql_error_of(conn);
        mysql_client().close(conn);
        throw error;
    }
    if (mysql_client().autocommit(conn, 0) != 0) {
        Error error = mysql_error_of(conn);
        mysql_client().close(conn);
        throw error;
    }
    return conn;
}

MYSQL* ConnectionPool::take() {
    _attempts.fetch_add(1);
    MYSQL* conn = nullptr;
    {
        std::unique_lock<std::mutex> lock(_lock);
        if (!_returned.wait_for(lock, _settings.take_wait, [this] { return _out < _size; })) {
            throw Error("PoolError",
                        "Failed getting connection; pool exhausted (none came back "
                        "within " +
                            std::to_string(_settings.take_wait.count()) + " ms)");
        }
        ++_out;
        if (!_idle.empty()) {
            conn = _idle.back();
            _idle.pop_back();
        }
    }
    // This caller holds one place in the pool from here on; a failure gives
    // it back.
    try {
        while (conn != nullptr) {
            if (mysql_client().ping(conn) == 0) {
                return conn;
            }
            mysql_client().close(conn);
            conn = nullptr;
            const std::lock_guard<std::mutex> guard(_lock);
            if (!_idle.empty()) {
                conn = _idle.back();
                _idle.pop_back();
            }
        }
        return _open();
    } catch (...) {
        {
            const std::lock_guard<std::mutex> guard(_lock);
            --_out;
        }
        _returned.notify_one();
        throw;
    }
}

void ConnectionPool::give_back(MYSQL* conn) noexcept {
    if (conn == nullptr) {
        return;
    }
    // Work the caller did not commit is not carried over to the next user.
    mysql_client().rollback(conn);
    bool keep = false;
    {
        const std::lock_guard<std::mutex> guard(_lock);
        if (_out > 0) {
            --_out;
        }
        keep = _idle.size() < _size;
        if (keep) {
            _idle.push_back(conn);
        }
    }
    _returned.notify_one();
    if (!keep) {
        mysql_client().close(conn);
    }
}

}  // namespace db

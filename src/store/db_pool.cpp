// The MySQL connection pool "resume_automation_pool".
#include <mutex>
#include <utility>

#include "db_internal.h"

namespace db {

namespace {

std::once_flag _library_once;

void _load_client_library() {
    std::call_once(_library_once, [] {
        if (mysql_library_init(0, nullptr, nullptr) != 0) {
            throw Error("InterfaceError", "The MySQL client library could not be initialised");
        }
    });
}

}  // namespace

ConnectionPool::ConnectionPool(std::string name, std::size_t size, MysqlSettings settings)
    : _name(std::move(name)), _size(size), _settings(std::move(settings)) {
    _load_client_library();
    // give_back() must not fail, so it never needs to allocate.
    _idle.reserve(_size);
}

ConnectionPool::~ConnectionPool() {
    for (MYSQL* conn : _idle) {
        mysql_close(conn);
    }
}

MYSQL* ConnectionPool::_open() const {
    if (_settings.port < 1 || _settings.port > 65535) {
        throw Error("InterfaceError",
                    "DB_PORT " + std::to_string(_settings.port) + " is not a port (1-65535)");
    }
    MYSQL* conn = mysql_init(nullptr);
    if (conn == nullptr) {
        throw Error("InterfaceError", "The MySQL client could not allocate a connection");
    }
    // TCP also for "localhost", so that DB_PORT is always the one used; time-outs
    // keep an unreachable server from freezing the caller.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    my_bool no = 0;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &_settings.connect_timeout_s);
    mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &_settings.read_timeout_s);
    mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &_settings.write_timeout_s);
    mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(conn, MYSQL_OPT_LOCAL_INFILE, &no);
    if (mysql_real_connect(conn, _settings.host.c_str(), _settings.user.c_str(),
                           _settings.password.c_str(), _settings.database.c_str(),
                           static_cast<unsigned int>(_settings.port), nullptr, 0) == nullptr) {
        Error error = mysql_error_of(conn);
        mysql_close(conn);
        throw error;
    }
    if (mysql_autocommit(conn, 0) != 0) {
        Error error = mysql_error_of(conn);
        mysql_close(conn);
        throw error;
    }
    return conn;
}

MYSQL* ConnectionPool::take() {
    _attempts.fetch_add(1);
    std::lock_guard<std::mutex> guard(_lock);
    while (!_idle.empty()) {
        MYSQL* conn = _idle.back();
        _idle.pop_back();
        if (mysql_ping(conn) == 0) {
            ++_out;
            return conn;
        }
        mysql_close(conn);
    }
    if (_out >= _size) {
        throw Error("PoolError", "Failed getting connection; pool exhausted");
    }
    MYSQL* conn = _open();
    ++_out;
    return conn;
}

void ConnectionPool::give_back(MYSQL* conn) noexcept {
    if (conn == nullptr) {
        return;
    }
    // Work the caller did not commit is not carried over to the next user.
    mysql_rollback(conn);
    std::lock_guard<std::mutex> guard(_lock);
    if (_out > 0) {
        --_out;
    }
    if (_idle.size() < _size) {
        _idle.push_back(conn);
    } else {
        mysql_close(conn);
    }
}

}  // namespace db

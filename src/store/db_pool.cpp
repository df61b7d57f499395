// The MySQL connection pool "resume_automation_pool".
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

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
    // Lets _ping() wait for the answer under a limit of its own; every other
    // call stays blocking, as before.
    mysql_client().optionsv(conn, MYSQL_OPT_NONBLOCK, 0);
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

ConnectionPool::Ping ConnectionPool::_ping(MYSQL* conn) const {
    const MysqlClient& client = mysql_client();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(_settings.ping_timeout_s);
    int result = 0;
    int status = client.ping_start(&result, conn);
    bool silent = false;
    while (status != 0) {
        const int fd = client.get_socket(conn);
        pollfd wanted{fd, 0, 0};
        if ((status & MYSQL_WAIT_READ) != 0) {
            wanted.events |= POLLIN;
        }
        if ((status & MYSQL_WAIT_WRITE) != 0) {
            wanted.events |= POLLOUT;
        }
        if ((status & MYSQL_WAIT_EXCEPT) != 0) {
            wanted.events |= POLLPRI;
        }
        long long wait_ms = 0;
        if (!silent) {
            wait_ms = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                       .count());
        }
        bool library_time_out = false;
        if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
            const long long library_ms = client.get_timeout_value_ms(conn);
            if (library_ms <= wait_ms) {
                wait_ms = library_ms;
                library_time_out = true;
            }
        }
        const int ready = silent ? 0 : poll(&wanted, 1, static_cast<int>(wait_ms));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        int happened = 0;
        if (ready > 0) {
            if ((wanted.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                happened |= MYSQL_WAIT_READ;
            }
            if ((wanted.revents & POLLOUT) != 0) {
                happened |= MYSQL_WAIT_WRITE;
            }
            if ((wanted.revents & POLLPRI) != 0) {
                happened |= MYSQL_WAIT_EXCEPT;
            }
        } else if (library_time_out && !silent) {
            happened = MYSQL_WAIT_TIMEOUT;
        } else {
            // No answer in time: with its socket shut down, the library's
            // own read or write ends at once, and so does the ping.
            if (!silent) {
                silent = true;
                shutdown(fd, SHUT_RDWR);
            }
            happened = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
            if (happened == 0) {
                happened = MYSQL_WAIT_TIMEOUT;
            }
        }
        status = client.ping_cont(&result, conn, happened);
    }
    if (silent) {
        return Ping::silent;
    }
    return result == 0 ? Ping::answered : Ping::failed;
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
            const Ping ping = _ping(conn);
            if (ping == Ping::answered) {
                return conn;
            }
            mysql_client().close(conn);
            conn = nullptr;
            std::vector<MYSQL*> dropped;
            {
                const std::lock_guard<std::mutex> guard(_lock);
                if (ping == Ping::silent) {
                    dropped.swap(_idle);
                    _idle.reserve(_size);
                } else if (!_idle.empty()) {
                    conn = _idle.back();
                    _idle.pop_back();
                }
            }
            for (MYSQL* other : dropped) {
                mysql_client().close(other);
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

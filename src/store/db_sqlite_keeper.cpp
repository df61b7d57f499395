// The SQLite connections kept open between calls.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "db_internal.h"

namespace db {

namespace {

// More threads than this holding a connection at once get one of their own
// that is closed afterwards.
constexpr std::size_t MAX_KEPT = 4;

bool _identity(const std::string& path, unsigned long long& device, unsigned long long& inode) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return false;
    }
    device = static_cast<unsigned long long>(info.st_dev);
    inode = static_cast<unsigned long long>(info.st_ino);
    return true;
}

}  // namespace

SqliteKeeper::SqliteKeeper(int busy_timeout_ms, std::string pragmas, bool triggers)
    : _busy_timeout_ms(busy_timeout_ms),
      _pragmas(std::move(pragmas)),
      _triggers(triggers),
      _pid(::getpid()) {
    // give_back() must not fail, so keeping a connection never allocates.
    _idle.reserve(MAX_KEPT);
}

SqliteKeeper::~SqliteKeeper() {
    for (Kept& kept : _idle) {
        _close(kept);
    }
}

void SqliteKeeper::_close(Kept& kept) noexcept {
    for (auto& [text, stmt] : kept.prepared) {
        sqlite3_finalize(stmt);
    }
    kept.prepared.clear();
    sqlite3_close_v2(kept.conn);
}

sqlite3* SqliteKeeper::take(const std::string& path, Prepared& prepared) {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const bool exists = _identity(path, device, inode);
    // A child process never uses (nor closes) its parent's connections.
    const bool own_process = ::getpid() == _pid;
    std::vector<Kept> stale;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto it = _idle.begin(); own_process && it != _idle.end();) {
            if (!exists || it->path != path || it->device != device || it->inode != inode) {
                stale.push_back(std::move(*it));
                it = _idle.erase(it);
            } else {
                ++it;
            }
        }
        if (own_process && !_idle.empty()) {
            Kept kept = std::move(_idle.back());
            _idle.pop_back();
            prepared = std::move(kept.prepared);
            kept.prepared.clear();
            sqlite3* conn = kept.conn;
            _out.push_back(std::move(kept));
            for (Kept& old : stale) {
                _close(old);
            }
            return conn;
        }
    }
    for (Kept& old : stale) {
        _close(old);
    }
    sqlite3* conn = open_sqlite(path, _busy_timeout_ms);
    // Set once, before anything is prepared: changing it later would make
    // the engine prepare every statement again.
    if (!_triggers &&
        sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) != SQLITE_OK) {
        Error error = sqlite_error_of(conn, SQLITE_ERROR);
        sqlite3_close_v2(conn);
        throw error;
    }
    if (!_pragmas.empty()) {
        sqlite3_exec(conn, _pragmas.c_str(), nullptr, nullptr, nullptr);
    }
    Kept kept{conn, path, 0, 0, {}, {}};
    if (!own_process || !_identity(path, kept.device, kept.inode)) {
        kept.path.clear();  // never matches: closed when given back
    }
    try {
        std::lock_guard<std::mutex> guard(_lock);
        _out.push_back(std::move(kept));
    } catch (...) {
        sqlite3_close_v2(conn);
        throw;
    }
    return conn;
}

void SqliteKeeper::give_back(sqlite3* conn, Prepared&& prepared) noexcept {
    if (conn == nullptr) {
        return;
    }
    // An open transaction is the caller's unfinished work: rolled back, as
    // closing the connection would. One that cannot be ended, or a statement
    // still running, leaves the connection unfit to keep.
    bool fit = sqlite3_get_autocommit(conn) != 0 ||
               (sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_get_autocommit(conn) != 0);
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn, nullptr); stmt != nullptr && fit;
         stmt = sqlite3_next_stmt(conn, stmt)) {
        fit = sqlite3_stmt_busy(stmt) == 0;
    }
    Kept back{conn, {}, 0, 0, std::move(prepared), {}};
    bool keep = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const auto it = std::find_if(_out.begin(), _out.end(),
                                     [conn](const Kept& kept) { return kept.conn == conn; });
        if (it != _out.end()) {
            back.path = std::move(it->path);
            back.device = it->device;
            back.inode = it->inode;
            back.facts = it->facts;
            _out.erase(it);
            if (fit && !back.path.empty() && _idle.size() < MAX_KEPT &&
                _idle.capacity() > _idle.size()) {
                _idle.push_back(std::move(back));
                keep = true;
            }
        }
    }
    if (!keep) {
        _close(back);
    }
}

SqliteKeeper::SchemaFacts SqliteKeeper::facts(sqlite3* conn) {
    std::lock_guard<std::mutex> guard(_lock);
    const auto it = std::find_if(_out.begin(), _out.end(),
                                 [conn](const Kept& kept) { return kept.conn == conn; });
    return it != _out.end() ? it->facts : SchemaFacts{};
}

void SqliteKeeper::remember(sqlite3* conn, const SchemaFacts& facts) noexcept {
    std::lock_guard<std::mutex> guard(_lock);
    const auto it = std::find_if(_out.begin(), _out.end(),
                                 [conn](const Kept& kept) { return kept.conn == conn; });
    if (it != _out.end()) {
        it->facts = facts;
    }
}

}  // namespace db

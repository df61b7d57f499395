// The SQLite connections kept open for the statistics.
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "db_internal.h"

namespace db {

namespace {

// Beyond the page cache, reads go through a memory map of the file: a count
// then walks pages the kernel already holds, without a read call per page.
constexpr const char* READER_PRAGMAS = "PRAGMA mmap_size = 1073741824";
// More threads than this asking at once get a connection of their own that
// is closed afterwards.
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

SqliteReaders::SqliteReaders() {
    // give_back() must not fail, so keeping a connection never allocates.
    _idle.reserve(MAX_KEPT);
}

SqliteReaders::~SqliteReaders() {
    for (const Kept& kept : _idle) {
        sqlite3_close_v2(kept.conn);
    }
}

sqlite3* SqliteReaders::take(const std::string& path) {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const bool exists = _identity(path, device, inode);
    std::vector<sqlite3*> stale;
    {
        std::lock_guard<std::mutex> guard(_lock);
        for (auto it = _idle.begin(); it != _idle.end();) {
            if (!exists || it->path != path || it->device != device || it->inode != inode) {
                stale.push_back(it->conn);
                it = _idle.erase(it);
            } else {
                ++it;
            }
        }
        if (!_idle.empty()) {
            Kept kept = _idle.back();
            _idle.pop_back();
            _out.push_back(kept);
            for (sqlite3* conn : stale) {
                sqlite3_close_v2(conn);
            }
            return kept.conn;
        }
    }
    for (sqlite3* conn : stale) {
        sqlite3_close_v2(conn);
    }
    sqlite3* conn = open_sqlite(path, SQLITE_STATS_BUSY_TIMEOUT_MS);
    // A memory map the engine cannot set up leaves ordinary reads, which
    // count the same.
    sqlite3_exec(conn, READER_PRAGMAS, nullptr, nullptr, nullptr);
    Kept kept{conn, path, 0, 0};
    if (!_identity(path, kept.device, kept.inode)) {
        kept.path.clear();  // never matches: closed when given back
    }
    std::lock_guard<std::mutex> guard(_lock);
    _out.push_back(std::move(kept));
    return conn;
}

void SqliteReaders::give_back(sqlite3* conn) noexcept {
    if (conn == nullptr) {
        return;
    }
    if (sqlite3_get_autocommit(conn) == 0) {
        sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool keep = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        const auto it = std::find_if(_out.begin(), _out.end(),
                                     [conn](const Kept& kept) { return kept.conn == conn; });
        if (it != _out.end()) {
            Kept kept = std::move(*it);
            _out.erase(it);
            if (!kept.path.empty() && _idle.size() < MAX_KEPT && _idle.capacity() > _idle.size()) {
                _idle.push_back(std::move(kept));
                keep = true;
            }
        }
    }
    if (!keep) {
        sqlite3_close_v2(conn);
    }
}

}  // namespace db

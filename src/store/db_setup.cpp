// Loading the store: settings from the environment and .env files, the one
// choice of backend at start, the connection hand-out with the desktop's
// one-way switch from MySQL to SQLite (or, for the service, a failure until
// the server is back), and the store's log channels.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>

#include <spdlog/sinks/stdout_sinks.h>

#include "candidates_internal.h"
#include "db_internal.h"
#include "platform.h"

namespace db {

std::string DB_HOST = "localhost";
std::string DB_USER = "root";
std::string DB_PASSWORD;
std::string DB_NAME = "talvane";
int DB_PORT = 3306;
std::string DB_TYPE = "sqlite";
std::shared_ptr<ConnectionPool> mysql_pool;
std::string SQLITE_PATH;

namespace {

constexpr const char* POOL_NAME = "resume_automation_pool";
constexpr std::size_t POOL_SIZE = 5;

std::string _trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// DB_PORT as written, for the message that names a number that is no port
// (one beyond the range of int is held as the nearest end of it).
std::string _port_text;

std::string _env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string(fallback);
}

}  // namespace

std::shared_ptr<spdlog::logger> channel(const std::string& name) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    // Warnings and errors go to standard error as the bare message; info lines
    // stay on the logger, where only added sinks (tests) can see them.
    auto to_stderr = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    to_stderr->set_level(spdlog::level::warn);
    to_stderr->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>(name, to_stderr);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger);
    return logger;
}

namespace {

// The value part of a NAME=value line, as it follows the "=": quoted, the
// text between the quotes; unquoted, the trimmed text before a comment (a
// blank, then #).
std::string _env_value(const std::string& raw) {
    const std::string text = _trim(raw);
    if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
        const std::size_t close = text.find(text.front(), 1);
        if (close != std::string::npos) {
            const std::string rest = _trim(text.substr(close + 1));
            if (rest.empty() || rest.front() == '#') {
                return text.substr(1, close - 1);
            }
        }
    }
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '#' && std::isspace(static_cast<unsigned char>(raw[i - 1])) != 0) {
            return _trim(raw.substr(0, i));
        }
    }
    return text;
}

}  // namespace

void load_env_file(const std::filesystem::path& file, bool override) {
    std::ifstream in(file);
    if (!in) {
        return;
    }
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // Editors on some systems start a UTF-8 file with a byte-order mark.
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) {
            line.erase(0, 3);
        }
        first = false;
        std::string text = _trim(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        if (text.rfind("export", 0) == 0 && text.size() > 6 &&
            std::isspace(static_cast<unsigned char>(text[6])) != 0) {
            text = _trim(text.substr(7));
        }
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string name = _trim(text.substr(0, equals));
        const std::string value = _env_value(text.substr(equals + 1));
        if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
            continue;
        }
        setenv(name.c_str(), value.c_str(), override ? 1 : 0);
    }
}

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
    std::error_code error;
    std::filesystem::path dir = std::filesystem::absolute(start, error);
    if (error) {
        return std::nullopt;
    }
    while (true) {
        const std::filesystem::path candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, error)) {
            return candidate;
        }
        if (!dir.has_parent_path() || dir.parent_path() == dir) {
            return std::nullopt;
        }
        dir = dir.parent_path();
    }
}

int parse_port(const std::string& text) {
    const std::string digits = _trim(text);
    std::size_t pos = 0;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        pos = 1;
    }
    bool valid = pos < digits.size();
    for (std::size_t i = pos; i < digits.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(digits[i])) == 0) {
            valid = false;
            break;
        }
    }
    if (!valid) {
        throw SettingsError("DB_PORT must be a whole number, got '" + text + "'");
    }
    // A whole number of any size is a setting that names no port; it fails
    // the MySQL attempt, which falls back to SQLite. Beyond the range of int
    // it is kept as the nearest end of that range, equally no port.
    errno = 0;
    const long long value = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX) {
        return digits[0] == '-' ? INT_MIN : INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

void load_settings(const std::filesystem::path& app_dir,
                   const std::filesystem::path& search_start) {
    if (const auto found = find_env_file(search_start)) {
        load_env_file(*found, false);
    }
    const std::filesystem::path app_env = app_dir / ".env";
    std::error_code error;
    if (std::filesystem::exists(app_env, error)) {
        load_env_file(app_env, true);
    }
    const char* port = std::getenv("DB_PORT");
    const int port_number = port != nullptr ? parse_port(port) : 3306;
    _port_text = port != nullptr ? _trim(port) : std::string();
    DB_HOST = _env_or("DB_HOST", "localhost");
    DB_USER = _env_or("DB_USER", "root");
    DB_PASSWORD = _env_or("DB_PASSWORD", "");
    DB_NAME = _env_or("DB_NAME", "talvane");
    DB_PORT = port_number;
    DB_TYPE = "sqlite";
    mysql_pool = nullptr;
    SQLITE_PATH = (app_dir / "resumes.db").string();
}

namespace {

// DB_TYPE and mysql_pool as get_connection() reads and switches them: the
// statistics are asked for from worker threads while saves run elsewhere.
std::mutex _backend_lock;
// What the program asked for at set-up (under _backend_lock).
WhenServerLost _when_lost = WhenServerLost::switch_to_sqlite;
// Under WhenServerLost::fail_until_back: the server failed the last take, so
// its return is worth a line (under _backend_lock).
bool _server_away = false;

}  // namespace

void setup_database(const StoreOptions& options) {
    {
        const std::lock_guard<std::mutex> guard(_backend_lock);
        _when_lost = options.when_lost;
        _server_away = false;
    }
    if (options.choice == StoreChoice::sqlite) {
        init_sqlite_tables();
        DB_TYPE = "sqlite";
        channel("db")->info("Using the local SQLite database {}", SQLITE_PATH);
        return;
    }
    try {
        MysqlSettings settings;
        settings.host = DB_HOST;
        settings.user = DB_USER;
        settings.password = DB_PASSWORD;
        settings.database = DB_NAME;
        settings.port = DB_PORT;
        settings.take_wait = options.pool_wait;
        if (!_port_text.empty() && parse_port(_port_text) == DB_PORT) {
            settings.port_text = _port_text;
        }
        auto pool = std::make_shared<ConnectionPool>(
            POOL_NAME, std::max<std::size_t>(options.pool_size, 1), std::move(settings));
        NativeConnection conn;
        conn.session = std::make_shared<Session>();
        conn.session->mysql = pool->take();
        try {
            init_mysql_tables(conn, [&pool] { return pool->open_outside(); });
        } catch (...) {
            mysql_client().close(conn.session->mysql);
            throw;
        }
        pool->give_back(conn.session->mysql);
        mysql_pool = std::move(pool);
        DB_TYPE = "mysql";
        channel("db")->info("Connected to MySQL database '{}' at {}:{}", DB_NAME, DB_HOST, DB_PORT);
    } catch (const std::exception& e) {
        if (options.choice == StoreChoice::mysql) {
            const auto* engine = dynamic_cast<const Error*>(&e);
            throw Error(engine != nullptr ? engine->type_name() : std::string("InterfaceError"),
                        "MySQL database '" + DB_NAME + "' at " + DB_HOST + ":" +
                            std::to_string(DB_PORT) + " cannot be used: " + e.what(),
                        engine != nullptr ? engine->code() : 0);
        }
        channel("db")->warn(
            "MySQL connection unavailable ({}). Falling back to local SQLite database.", e.what());
        init_sqlite_tables();
        DB_TYPE = "sqlite";
    }
}

void load_store(const StoreOptions& options) {
    load_settings(platform::application_directory(), std::filesystem::current_path());
    setup_database(options);
}

int load_store_for_program(const StoreOptions& options) {
    // SQLite keeps a count of the memory in use, under one lock of the whole
    // process taken on every allocation of every connection: threads saving
    // at once queue on it (a fresh connection's schema alone is thousands of
    // allocations). Nothing here reads that count. The engine takes this
    // only before its first use, so a program asks here, before the store
    // opens anything; later it refuses, and nothing changes.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    try {
        load_store(options);
    } catch (const SettingsError& error) {
        std::cerr << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "The candidate store could not be set up: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

namespace {

// A SQLite connection to SQLITE_PATH from `keeper`, which it goes back to
// when closed.
UniversalConnection _kept_sqlite_connection(const std::shared_ptr<SqliteKeeper>& keeper) {
    auto native = std::make_unique<NativeConnection>();
    native->session = std::make_shared<Session>();
    native->session->sqlite = keeper->take(SQLITE_PATH, native->session->prepared);
    native->kept = keeper;
    return UniversalConnection(std::move(native), true);
}

// The saves' connections, kept between saves, without triggers (see
// get_save_connection()). Never destroyed, like the statistics' own.
const std::shared_ptr<SqliteKeeper>& _sqlite_savers() {
    static const auto* savers = new std::shared_ptr<SqliteKeeper>(
        new SqliteKeeper(SQLITE_BUSY_TIMEOUT_MS, std::string(), false));
    return *savers;
}

UniversalConnection _connection(const std::shared_ptr<SqliteKeeper>& sqlite_keeper);

}  // namespace

UniversalConnection get_connection() {
    return _connection(nullptr);
}

namespace {

// Whether no trigger but the search's own is stored (the saves' connections
// then fire none), and whether the search is. Read as the save begins,
// without waiting for its write lock (which the save's first row waits for):
// a trigger that another program makes meanwhile is fired from the next save
// on. The schema is read once per change of it; its version costs a look at
// the file's header.
SqliteKeeper::SchemaFacts _schema_facts(UniversalConnection& conn, SqliteKeeper& keeper) {
    static const std::string OTHER_TRIGGERS = [] {
        std::string sql =
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name NOT IN (";
        const std::vector<std::string>& names = sqlite_search_triggers();
        for (std::size_t i = 0; i < names.size(); ++i) {
            sql += (i == 0 ? "'" : ", '") + names[i] + "'";
        }
        return sql + (names.empty() ? "'')" : ")");
    }();
    const auto count = [&conn](const std::string& sql) -> std::optional<long long> {
        UniversalCursor cur = conn.cursor();
        cur.execute(sql);
        const std::optional<Row> row = cur.fetchone();
        const auto* n = row && !row->empty() ? std::get_if<long long>(&row->front()) : nullptr;
        return n != nullptr ? std::optional<long long>(*n) : std::nullopt;
    };
    SqliteKeeper::SchemaFacts facts;
    try {
        const std::optional<long long> version = count("PRAGMA schema_version");
        sqlite3* native = conn._conn->session->sqlite;
        if (version) {
            const SqliteKeeper::SchemaFacts known = keeper.facts(native);
            if (known.version == *version) {
                return known;
            }
        }
        const std::optional<long long> others = count(OTHER_TRIGGERS);
        const std::optional<long long> search =
            count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'talvane_search_documents'");
        facts.only_search_triggers = others && *others == 0;
        facts.search_present = search && *search > 0;
        // Read after the version: of it, or of a later one whose version
        // makes the next save read them again.
        if (version) {
            facts.version = *version;
            keeper.remember(native, facts);
        }
    } catch (const std::exception&) {
        // The save on an ordinary connection meets the same failure, and
        // reports it as it always has.
        facts = SqliteKeeper::SchemaFacts{};
    }
    return facts;
}

}  // namespace

SaveConnection get_save_connection() {
    const std::shared_ptr<SqliteKeeper>& savers = _sqlite_savers();
    UniversalConnection conn = _connection(savers);
    if (!conn.is_sqlite) {
        return {std::move(conn), SaveSearch::by_engine};
    }
    const SqliteKeeper::SchemaFacts facts = _schema_facts(conn, *savers);
    if (facts.only_search_triggers) {
        return {std::move(conn),
                facts.search_present ? SaveSearch::document_at_end : SaveSearch::by_engine};
    }
    conn.close();
    return {get_connection(), facts.search_present ? SaveSearch::deferred : SaveSearch::by_engine};
}

namespace {

UniversalConnection _connection(const std::shared_ptr<SqliteKeeper>& sqlite_keeper) {
    std::shared_ptr<ConnectionPool> pool;
    {
        std::lock_guard<std::mutex> guard(_backend_lock);
        if (DB_TYPE == "mysql") {
            pool = mysql_pool;
        }
    }
    if (pool) {
        try {
            auto native = std::make_unique<NativeConnection>();
            native->session = std::make_shared<Session>();
            native->session->mysql = pool->take();
            native->pool = pool;
            {
                const std::lock_guard<std::mutex> guard(_backend_lock);
                if (_server_away) {
                    _server_away = false;
                    channel("db")->warn("MySQL connection is back; storing in MySQL again.");
                }
            }
            return UniversalConnection(std::move(native), false);
        } catch (const Error& e) {
            // Every connection busy is no sign of a lost server.
            if (e.type_name() == "PoolError") {
                throw;
            }
            const std::lock_guard<std::mutex> guard(_backend_lock);
            if (_when_lost == WhenServerLost::fail_until_back) {
                if (!_server_away) {
                    _server_away = true;
                    channel("db")->error(
                        "MySQL connection lost ({}); nothing is stored until it answers again.",
                        e.what());
                }
                throw;
            }
            // Of threads that find the pool failing at once, the first one
            // switches; the others go on to SQLite as well.
            if (DB_TYPE == "mysql") {
                channel("db")->error("MySQL connection lost ({}), switching to SQLite fallback.",
                                     e.what());
                init_sqlite_tables();
                DB_TYPE = "sqlite";
            }
        }
    }
    if (sqlite_keeper) {
        return _kept_sqlite_connection(sqlite_keeper);
    }
    auto native = std::make_unique<NativeConnection>();
    native->session = std::make_shared<Session>();
    native->session->sqlite = open_sqlite(SQLITE_PATH);
    return UniversalConnection(std::move(native), true);
}

}  // namespace

UniversalConnection get_stats_connection() {
    bool mysql = false;
    {
        std::lock_guard<std::mutex> guard(_backend_lock);
        mysql = DB_TYPE == "mysql" && mysql_pool;
    }
    if (mysql) {
        return get_connection();
    }
    // Beyond the page cache, reads go through a memory map of the file: a
    // count then walks pages the kernel already holds, without a read call
    // per page.
    // Never destroyed: a statistics call may still run on a worker thread
    // while the program ends.
    static const auto* readers = new std::shared_ptr<SqliteKeeper>(
        new SqliteKeeper(SQLITE_STATS_BUSY_TIMEOUT_MS, "PRAGMA mmap_size = 1073741824"));
    return _kept_sqlite_connection(*readers);
}

std::string get_db_info() {
    std::lock_guard<std::mutex> guard(_backend_lock);
    if (DB_TYPE == "mysql") {
        return "MySQL (" + DB_HOST + ":" + std::to_string(DB_PORT) + " / " + DB_NAME + ")";
    }
    return "SQLite (" + std::filesystem::path(SQLITE_PATH).filename().string() + ")";
}

}  // namespace db

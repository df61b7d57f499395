// Loading the store: settings from the environment and .env files, the one
// choice of backend at start, the connection hand-out with its one-way switch
// from MySQL to SQLite, and the store's log channels.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include <spdlog/sinks/stdout_sinks.h>

#include "db_internal.h"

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

std::string _env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string(fallback);
}

// XDG_DATA_HOME counts only when it is absolute, as the XDG base directory
// rules say; otherwise ~/.local/share.
std::filesystem::path _data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        return xdg;
    }
    return std::filesystem::path(_env_or("HOME", "")) / ".local" / "share";
}

// A folder under /usr belongs to the package manager even when the user
// (root) may write there.
bool _writable_folder(const std::filesystem::path& folder) {
    const std::string text = folder.lexically_normal().string();
    if (text == "/usr" || text.rfind("/usr/", 0) == 0) {
        return false;
    }
    return ::access(folder.c_str(), W_OK) == 0;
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

std::filesystem::path application_directory_for(const std::filesystem::path& exe_dir) {
    if (_writable_folder(exe_dir)) {
        return exe_dir;
    }
    const std::filesystem::path folder = _data_home() / "resume-automation";
    // Every missing folder on the way is made private to the user.
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        ::mkdir(partial.c_str(), 0700);
    }
    return folder;
}

std::filesystem::path application_directory() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) {
        return std::filesystem::current_path();
    }
    return application_directory_for(exe.parent_path());
}

void load_env_file(const std::filesystem::path& file, bool override) {
    std::ifstream in(file);
    if (!in) {
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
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
        std::string value = _trim(text.substr(equals + 1));
        if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
            continue;
        }
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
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
    if (valid) {
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(digits.c_str(), &end, 10);
        if (errno == 0 && value >= INT_MIN && value <= INT_MAX) {
            return static_cast<int>(value);
        }
    }
    throw SettingsError("DB_PORT must be a whole number, got '" + text + "'");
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
    DB_HOST = _env_or("DB_HOST", "localhost");
    DB_USER = _env_or("DB_USER", "root");
    DB_PASSWORD = _env_or("DB_PASSWORD", "");
    DB_NAME = _env_or("DB_NAME", "talvane");
    DB_PORT = port_number;
    DB_TYPE = "sqlite";
    mysql_pool = nullptr;
    SQLITE_PATH = (app_dir / "resumes.db").string();
}

void setup_database() {
    try {
        MysqlSettings settings{DB_HOST, DB_USER, DB_PASSWORD, DB_NAME, DB_PORT};
        auto pool = std::make_shared<ConnectionPool>(POOL_NAME, POOL_SIZE, std::move(settings));
        NativeConnection conn;
        conn.session = std::make_shared<Session>();
        conn.session->mysql = pool->take();
        try {
            init_mysql_tables(conn);
        } catch (...) {
            mysql_close(conn.session->mysql);
            throw;
        }
        pool->give_back(conn.session->mysql);
        mysql_pool = std::move(pool);
        DB_TYPE = "mysql";
        channel("db")->info("Connected to MySQL database '{}' at {}:{}", DB_NAME, DB_HOST, DB_PORT);
    } catch (const std::exception& e) {
        channel("db")->warn(
            "MySQL connection unavailable ({}). Falling back to local SQLite database.",
            mask_secret(e.what()));
        init_sqlite_tables();
        DB_TYPE = "sqlite";
    }
}

void load_store() {
    load_settings(application_directory(), std::filesystem::current_path());
    setup_database();
}

UniversalConnection get_connection() {
    if (DB_TYPE == "mysql" && mysql_pool) {
        try {
            auto native = std::make_unique<NativeConnection>();
            native->session = std::make_shared<Session>();
            native->session->mysql = mysql_pool->take();
            native->pool = mysql_pool;
            return UniversalConnection(std::move(native), false);
        } catch (const std::exception& e) {
            channel("db")->error("MySQL connection lost ({}), switching to SQLite fallback.",
                                 mask_secret(e.what()));
            init_sqlite_tables();
            DB_TYPE = "sqlite";
        }
    }
    auto native = std::make_unique<NativeConnection>();
    native->session = std::make_shared<Session>();
    native->session->sqlite = open_sqlite(SQLITE_PATH);
    return UniversalConnection(std::move(native), true);
}

std::string get_db_info() {
    if (DB_TYPE == "mysql") {
        return "MySQL (" + DB_HOST + ":" + std::to_string(DB_PORT) + " / " + DB_NAME + ")";
    }
    return "SQLite (" + std::filesystem::path(SQLITE_PATH).filename().string() + ")";
}

}  // namespace db

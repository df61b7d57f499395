/*
 * Prepares the database a store test runs against and watches what the store does with it. A test
 * picks its engine by overwriting globals in `db`, so that choice is shared by the whole process.
 * The MySQL route reads the server from the environment, creates a uniquely named database, points
 * the globals at it and lets the store set itself up; the object handed back drops the database
 * when destroyed, so it must live as long as the test uses it. A private MariaDB server, driven
 * through a shell script and signals, covers server death and stalls.
 */
#include "store_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <mysql.h>

#include "db.h"

namespace store_test {

namespace {

// The pid separates processes running side by side, the counter separates calls within one, and
// the random part guards against leftovers of an earlier process with the same pid. Pid and
// counter are decimal, since `std::hex` comes after them.
std::string _unique_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    std::ostringstream out;
    out << getpid() << "_" << counter.fetch_add(1) << "_" << std::hex << device();
    return out.str();
}

// An unset variable and an empty one look alike to callers.
std::string _env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

TempDir::TempDir(const std::string& tag)
    : _path(std::filesystem::temp_directory_path() / ("resume_" + tag + "_" + _unique_suffix())) {
    std::filesystem::create_directories(_path);
}

TempDir::~TempDir() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(_path, error);
}

void use_sqlite(const std::filesystem::path& file) {
    db::mysql_pool = nullptr;
    db::DB_TYPE = "sqlite";
    db::SQLITE_PATH = file.string();
    // Takes no arguments, so the type and path must be set before it.
    db::init_sqlite_tables();
}

// The port alone decides whether there is a server. Host and user keep the defaults of
// `MysqlServer` when their variables are empty, while password and socket are overwritten even
// with an empty string.
std::optional<MysqlServer> test_server() {
    const std::string port = _env("RESUME_TEST_MYSQL_PORT");
    if (port.empty()) {
        return std::nullopt;
    }
    MysqlServer server;
    server.port = std::atoi(port.c_str());
    if (const std::string host = _env("RESUME_TEST_MYSQL_HOST"); !host.empty()) {
        server.host = host;
    }
    if (const std::string user = _env("RESUME_TEST_MYSQL_USER"); !user.empty()) {
        server.user = user;
    }
    server.password = _env("RESUME_TEST_MYSQL_PASSWORD");
    server.socket = _env("RESUME_TEST_MYSQL_SOCKET");
    return server;
}

bool mysql_required() {
    return _env("RESUME_TEST_MYSQL_REQUIRED") == "1";
}

// Returns the error text on failure and nothing on success, so a result that tests true means it
// failed. Each call opens and closes its own connection, apart from the store's pool.
std::optional<std::string> admin_query(const MysqlServer& server, const std::string& sql,
                                       const std::string& database) {
    static std::once_flag library_once;
    // `mysql_init` would otherwise initialise the library implicitly, which must not happen in two
    // threads at once.
    std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* conn = mysql_init(nullptr);
    if (conn == nullptr) {
        return std::string("mysql_init failed");
    }
    // Without this the client library takes "localhost" to mean the Unix socket and ignores the
    // port.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    unsigned int timeout = 5;
    mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    std::optional<std::string> error;
    if (mysql_real_connect(conn, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                           database.empty() ? nullptr : database.c_str(),
                           static_cast<unsigned int>(server.port), nullptr, 0) == nullptr ||
        mysql_query(conn, sql.c_str()) != 0) {
        // The text belongs to the connection, so it is copied before `mysql_close`.
        error = std::string(mysql_error(conn));
    } else if (MYSQL_RES* result = mysql_store_result(conn)) {
        mysql_free_result(result);
    }
    mysql_close(conn);
    return error;
}

MysqlDatabase::MysqlDatabase(MysqlServer server, std::string name)
    : _server(std::move(server)), _name(std::move(name)) {}

MysqlDatabase::~MysqlDatabase() {
    // The store lets go of its pool before the database behind it disappears. An error from the
    // drop is ignored, as a destructor has no one to return it to.
    db::mysql_pool = nullptr;
    admin_query(_server, "DROP DATABASE IF EXISTS `" + _name + "`");
}

std::optional<std::string> MysqlDatabase::query(const std::string& sql) const {
    return admin_query(_server, sql, _name);
}

// Records a test failure and returns null when the database cannot be created; the caller keeps
// running and must check.
std::unique_ptr<MysqlDatabase> create_database(const MysqlServer& server) {
    const std::string name = "rtest_" + _unique_suffix();
    if (const auto error = admin_query(server, "CREATE DATABASE `" + name + "`")) {
        ADD_FAILURE() << "cannot create test database " << name << ": " << *error;
        return nullptr;
    }
    return std::make_unique<MysqlDatabase>(server, name);
}

void point_store_at(const MysqlServer& server, const std::string& database,
                    const std::filesystem::path& sqlite_fallback) {
    db::DB_HOST = server.host;
    db::DB_PORT = server.port;
    db::DB_USER = server.user;
    db::DB_PASSWORD = server.password;
    db::DB_NAME = database;
    db::SQLITE_PATH = sqlite_fallback.string();
    // `use_fresh_mysql` takes "mysql" here after setup as proof of success, so a value left by an
    // earlier test must not survive.
    db::DB_TYPE = "sqlite";
    db::mysql_pool = nullptr;
}

void point_store_at(const MysqlDatabase& database, const std::filesystem::path& sqlite_fallback) {
    point_store_at(database.server(), database.name(), sqlite_fallback);
}

// Null means either that no server is configured, which records no failure, or that creation or
// setup failed, which does. When setup fails, the early return also drops the database just made.
std::unique_ptr<MysqlDatabase> use_fresh_mysql(const std::filesystem::path& sqlite_fallback) {
    const auto server = test_server();
    if (!server) {
        return nullptr;
    }
    auto database = create_database(*server);
    if (!database) {
        return nullptr;
    }
    point_store_at(*database, sqlite_fallback);
    db::setup_database();
    if (db::DB_TYPE != "mysql") {
        ADD_FAILURE() << "the store did not set up on the MySQL test server";
        return nullptr;
    }
    return database;
}

std::vector<db::Row> query(const std::string& sql, const db::Params& params) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute(sql, params);
    auto rows = cur.fetchall();
    cur.close();
    conn.close();
    return rows;
}

void run(const std::string& sql, const db::Params& params) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    cur.execute(sql, params);
    conn.commit();
    cur.close();
    conn.close();
}

long long count(const std::string& table) {
    // `at` and `std::get` throw if the row is missing or the engine delivers the count as another
    // type.
    return std::get<long long>(query("SELECT COUNT(*) FROM " + table).at(0).at(0));
}

// spdlog's `base_sink` already holds `mutex_` when it calls `sink_it_`, so that method must not
// lock it again. The readers lock it themselves because logging may happen on other threads, and
// `lines` hands out a copy.
class ChannelCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return _lines;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        _lines.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        // The message only views its text during this call, hence the copies.
        _lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(level.data(), level.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> _lines;
};

// The same sink joins every named channel, so lines from all of them land in one list in order of
// arrival. spdlog does not guard a logger's list of sinks, so create and destroy a capture while
// no other thread logs to these channels.
ChannelCapture::ChannelCapture(std::vector<std::string> channels)
    : _channels(std::move(channels)), _sink(std::make_shared<Sink>()) {
    for (const auto& name : _channels) {
        db::channel(name)->sinks().push_back(_sink);
    }
}

ChannelCapture::~ChannelCapture() {
    for (const auto& name : _channels) {
        auto& sinks = db::channel(name)->sinks();
        std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(_sink));
    }
}

std::vector<LogLine> ChannelCapture::lines() const {
    return _sink->lines();
}

std::vector<std::string> ChannelCapture::texts(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& line : _sink->lines()) {
        if (line.level == level) {
            out.push_back(line.text);
        }
    }
    return out;
}

void ChannelCapture::clear() {
    _sink->clear();
}

namespace {

// Runs the server script; its standard output, or nothing when it failed.
std::optional<std::string> _run_script(const std::string& command,
                                       const std::filesystem::path& dir) {
    // Standard error goes to `script.err`, leaving only the script's answer in the pipe. The shell
    // opens that file, so `dir` must exist beforehand.
    const std::string line = "bash '" + std::string(RESUME_SOURCE_DIR) +
                             "/scripts/mariadb-test-server' " + command + " '" + dir.string() +
                             "' 2>'" + (dir / "script.err").string() + "'";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    const int status = pclose(pipe);
    if (status != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

PrivateMariadb::PrivateMariadb(std::filesystem::path dir) : _dir(std::move(dir)) {}

PrivateMariadb::~PrivateMariadb() {
    stop();
}

bool PrivateMariadb::start() {
    std::filesystem::create_directories(_dir);
    // Test processes running side by side would pick the same free port:
    // one start at a time, across processes, and a retry if one still lost.
    const int lock =
        open((std::filesystem::temp_directory_path() / "resume_private_mariadb.lock").c_str(),
             O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock >= 0) {
        // Blocks until other processes have finished their start. If the lock file could not be
        // opened, the start goes ahead without it.
        flock(lock, LOCK_EX);
    }
    std::optional<std::string> out;
    for (int attempt = 0; attempt < 3 && !out; ++attempt) {
        out = _run_script("start", _dir);
    }
    if (lock >= 0) {
        flock(lock, LOCK_UN);
        close(lock);
    }
    if (!out) {
        _error =
            "scripts/mariadb-test-server start failed (see " + (_dir / "script.err").string() + ")";
        return false;
    }
    std::istringstream fields(*out);
    // Expects port, socket and pid separated by white space, such as "33071 /tmp/db.sock 4242".
    if (!(fields >> _port >> _socket >> _pid)) {
        _error = "unexpected output of the server script: " + *out;
        return false;
    }
    _running = true;
    return true;
}

// Leaves `_running` set, so a later `stop` still runs the script's own stop. The wait gives up
// silently after 30 seconds.
void PrivateMariadb::kill_server() {
    if (!_running || _pid <= 0) {
        return;
    }
    ::kill(_pid, SIGKILL);
    _paused = false;
    // The server is the script's child, reaped by init once the script has
    // gone: gone means no such process, or a zombie.
    wait_until(
        [&] {
            // Signal 0 only asks whether the process exists. A zombie still does, so its state is
            // read next.
            if (::kill(_pid, 0) != 0) {
                return true;
            }
            std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The program name stands in parentheses and may contain a ')' itself, so the last one
            // counts. In "4242 (mariadbd) S 1" it is at index 14 and the state letter at 16.
            const auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        },
        std::chrono::seconds(30));
}

bool PrivateMariadb::resume() {
    const std::optional<std::string> out = _run_script("resume", _dir);
    int port = 0;
    std::istringstream fields(out.value_or(""));
    // The port must be the one from `start`, because settings already taken from `server()` still
    // name it.
    if (!out || !(fields >> port >> _socket >> _pid) || port != _port) {
        _error = "scripts/mariadb-test-server resume failed (see " +
                 (_dir / "script.err").string() + ")";
        return false;
    }
    _running = true;
    return true;
}

namespace {

// The state letter of /proc/PID/stat ('T' for a stopped process), or 0.
char _process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

}  // namespace

void PrivateMariadb::pause() {
    if (!_running || _pid <= 0 || _paused) {
        return;
    }
    ::kill(_pid, SIGSTOP);
    _paused = true;
    // The signal takes effect asynchronously; waiting for 'T' means the next query meets a stopped
    // server.
    wait_until([&] { return _process_state(_pid) == 'T'; }, std::chrono::seconds(30));
}

void PrivateMariadb::carry_on() {
    if (_paused) {
        ::kill(_pid, SIGCONT);
        _paused = false;
    }
}

void PrivateMariadb::stop() {
    // A paused server could not react to an orderly shutdown, so it is continued first.
    carry_on();
    if (_running) {
        _run_script("stop", _dir);
        _running = false;
    }
}

MysqlServer PrivateMariadb::server() const {
    MysqlServer server;
    server.host = "127.0.0.1";
    server.port = _port;
    server.user = "root";
    server.socket = _socket;
    return server;
}

// Checks the condition before the deadline, so it runs at least once even with a zero limit, and a
// change during the last sleep still counts.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// These become part of the test names, where GoogleTest accepts no spaces or punctuation.
std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::sqlite ? "SQLite" : "MySQL";
}

void PrintTo(Engine engine, std::ostream* out) {
    *out << (engine == Engine::sqlite ? "SQLite" : "MySQL");
}

void EngineTest::SetUp() {
    if (GetParam() == Engine::sqlite) {
        use_sqlite(dir.path() / "resumes.db");
        return;
    }
    STORE_USE_FRESH_MYSQL(fresh, dir.path() / "fallback.db");
    // The macro's variable is local to `SetUp`; moving it into the fixture keeps the database
    // until `TearDown`.
    database = std::move(fresh);
}

void EngineTest::TearDown() {
    // Does nothing for SQLite, where no database is held. The globals then go back to "sqlite" so
    // the next test does not inherit MySQL.
    database.reset();
    db::mysql_pool = nullptr;
    db::DB_TYPE = "sqlite";
}

}  // namespace store_test

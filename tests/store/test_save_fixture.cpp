#include "test_save_fixture.h"

#include <sstream>
#include <variant>

namespace save_test {

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::sqlite ? "SQLite" : "MySQL";
}

void PrintTo(Engine engine, std::ostream* out) {
    *out << (engine == Engine::sqlite ? "SQLite" : "MySQL");
}

std::string text_of(const db::Value& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        return "NULL";
    }
    if (const auto* whole = std::get_if<long long>(&value)) {
        return std::to_string(*whole);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        std::ostringstream out;
        out << *real;
        return out.str();
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return std::get<bool>(value) ? "1" : "0";
}

void StoreEngineTest::SetUp() {
    if (GetParam() == Engine::sqlite) {
        store_test::use_sqlite(dir.path() / "resumes.db");
        return;
    }
    STORE_USE_FRESH_MYSQL(fresh, dir.path() / "fallback.db");
    database = std::move(fresh);
}

void StoreEngineTest::TearDown() {
    database.reset();
}

std::vector<std::vector<std::string>> StoreEngineTest::rows(const std::string& sql,
                                                            const db::Params& params) {
    db::UniversalConnection conn = db::get_connection();
    db::UniversalCursor cur = conn.cursor();
    cur.execute(sql, params);
    std::vector<std::vector<std::string>> out;
    for (const db::Row& row : cur.fetchall()) {
        std::vector<std::string> texts;
        for (const db::Value& value : row) {
            texts.push_back(text_of(value));
        }
        out.push_back(std::move(texts));
    }
    cur.close();
    conn.close();
    return out;
}

std::vector<std::string> StoreEngineTest::column(const std::string& sql, const db::Params& params) {
    std::vector<std::string> out;
    for (auto& row : rows(sql, params)) {
        out.push_back(row.at(0));
    }
    return out;
}

long long StoreEngineTest::count(const std::string& table) {
    return std::stoll(column("SELECT COUNT(*) FROM " + table).at(0));
}

void StoreEngineTest::run(const std::string& sql, const db::Params& params) {
    db::UniversalConnection conn = db::get_connection();
    db::UniversalCursor cur = conn.cursor();
    cur.execute(sql, params);
    conn.commit();
    cur.close();
    conn.close();
}

}  // namespace save_test

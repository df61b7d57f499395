// A fixture for the save_to_db tests that runs each test once per engine: on
// a fresh SQLite file, and on a fresh database of the MySQL test server (the
// MySQL run is skipped when no server is configured, and fails instead when
// one is required). It captures the "save_to_db" channel and reads tables
// back through the store's own adapters, every value rendered as text so that
// both engines compare alike.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db.h"
#include "store_test_support.h"

namespace save_test {

enum class Engine { sqlite, mysql };

std::string engine_name(const ::testing::TestParamInfo<Engine>& info);
void PrintTo(Engine engine, std::ostream* out);

// Text form of a column value: NULL, decimal digits, the shortest real form,
// the text itself; a boolean as 1 or 0.
std::string text_of(const db::Value& value);

class StoreEngineTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override;
    void TearDown() override;

    // All rows of `sql`, each column as text_of() gives it.
    std::vector<std::vector<std::string>> rows(const std::string& sql,
                                               const db::Params& params = {});
    // The rows of one column.
    std::vector<std::string> column(const std::string& sql, const db::Params& params = {});
    long long count(const std::string& table);
    // Runs one statement through the adapters and commits.
    void run(const std::string& sql, const db::Params& params = {});

    store_test::TempDir dir{"save"};
    std::unique_ptr<store_test::MysqlDatabase> database;
    store_test::ChannelCapture capture{{"save_to_db"}};
};

}  // namespace save_test

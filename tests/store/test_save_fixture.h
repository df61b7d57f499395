// A fixture for the save_to_db tests: each test runs once per engine
// (store_test::EngineTest), captures the "save_to_db" channel and reads tables
// back through the store's own adapters, every value rendered as text so that
// both engines compare alike.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.h"
#include "store_test_support.h"

namespace save_test {

// Text form of a column value: NULL, decimal digits, the shortest real form,
// the text itself; a boolean as 1 or 0.
std::string text_of(const db::Value& value);

class StoreEngineTest : public store_test::EngineTest {
protected:
    // All rows of `sql`, each column as text_of() gives it.
    std::vector<std::vector<std::string>> rows(const std::string& sql,
                                               const db::Params& params = {});
    // The rows of one column.
    std::vector<std::string> column(const std::string& sql, const db::Params& params = {});

    store_test::ChannelCapture capture{{"save_to_db"}};
};

}  // namespace save_test

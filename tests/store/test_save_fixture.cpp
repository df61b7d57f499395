/*
 * Turns query results into plain text for the save tests: column() takes its rows from rows(),
 * which passes each value through text_of(), so expectations compare strings whichever engine ran.
 */
#include "test_save_fixture.h"

#include <sstream>
#include <variant>

namespace save_test {

std::string text_of(const db::Value& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        // A stored text "NULL" reads the same as a real null.
        return "NULL";
    }
    if (const auto* whole = std::get_if<long long>(&value)) {
        return std::to_string(*whole);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        std::ostringstream out;
        // Default stream format: six significant digits, no trailing zeros, so 2.50 gives "2.5"
        // and 3.0 gives "3", like the integer 3.
        out << *real;
        return out.str();
    }
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    // Any alternative not tested above must be bool, or std::get throws.
    return std::get<bool>(value) ? "1" : "0";
}

std::vector<std::vector<std::string>> StoreEngineTest::rows(const std::string& sql,
                                                            const db::Params& params) {
    std::vector<std::vector<std::string>> out;
    for (const db::Row& row : store_test::query(sql, params)) {
        std::vector<std::string> texts;
        for (const db::Value& value : row) {
            texts.push_back(text_of(value));
        }
        out.push_back(std::move(texts));
    }
    return out;
}

std::vector<std::string> StoreEngineTest::column(const std::string& sql, const db::Params& params) {
    std::vector<std::string> out;
    for (auto& row : rows(sql, params)) {
        // Columns after the first are ignored; at() throws on a row with none.
        out.push_back(row.at(0));
    }
    return out;
}

}  // namespace save_test

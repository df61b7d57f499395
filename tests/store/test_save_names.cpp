// The file name a save stores: whatever bytes the client sent, the name is
// made valid UTF-8 and cut to the 255 characters of MySQL's column, so that
// no resume is lost over its name; both engines store the same text.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "save_to_db.h"
#include "test_save_fixture.h"

namespace {

using nlohmann::json;
using save_test::StoreEngineTest;
using store_test::Engine;

const std::string REPLACEMENT = "\xEF\xBF\xBD";

std::string times(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

struct NameCase {
    const char* what;
    std::string given;
    std::string stored;
};

std::vector<NameCase> name_cases() {
    return {
        {"plain UTF-8 stays", "Résumé – Zoë 😀.pdf", "Résumé – Zoë 😀.pdf"},
        {"Latin-1 bytes", "r\xE9sum\xE9.pdf", "r" + REPLACEMENT + "sum" + REPLACEMENT + ".pdf"},
        {"overlong slash",
         "a\xC0\xAF"
         "b.pdf",
         "a" + times(REPLACEMENT, 2) + "b.pdf"},
        {"surrogate half", "\xED\xA0\x80.pdf", times(REPLACEMENT, 3) + ".pdf"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", times(REPLACEMENT, 4)},
        {"cut sequence at the end", "abc\xE2\x82", "abc" + times(REPLACEMENT, 2)},
        {"a stray continuation byte", "\x80x", REPLACEMENT + "x"},
        {"nothing", "", ""},
        {"300 ASCII characters", times("a", 296) + ".pdf", times("a", 255)},
        {"300 two-byte characters", times("é", 300), times("é", 255)},
        {"300 four-byte characters", times("😀", 300), times("😀", 255)},
        {"cut between characters, never inside one", times("a", 254) + "éb", times("a", 254) + "é"},
        {"255 characters stay whole", times("é", 255), times("é", 255)},
        {"invalid and long", times("\xFF", 400), times(REPLACEMENT, 255)},
    };
}

TEST(StorableFileName, ValidUtf8OfAtMost255Characters) {
    for (const NameCase& item : name_cases()) {
        EXPECT_EQ(save_to_db::storable_file_name(item.given), item.stored) << item.what;
    }
}

class SaveNames : public StoreEngineTest {};

// Each name is stored as made storable, and the resume with it; MySQL
// refused the raw ones (1366 for bytes that are no UTF-8, 1406 for a name
// past its column).
TEST_P(SaveNames, EveryResumeIsStoredWithItsNameMadeStorable) {
    int n = 0;
    for (const NameCase& item : name_cases()) {
        ++n;
        const std::string id = std::to_string(n);
        const json record = {{"name", "Person " + id}, {"email", "p" + id + "@example.com"}};
        const auto saved =
            save_to_db::save_parsed_resume(record, item.given, "/in/" + id + ".pdf", "hash-" + id);
        ASSERT_TRUE(saved.has_value()) << item.what;
        EXPECT_EQ(column("SELECT file_name FROM talvane_candidate_resumes WHERE file_hash = %s",
                         {std::string("hash-") + id}),
                  std::vector<std::string>{item.stored})
            << item.what;
    }
    EXPECT_THAT(capture.texts("error"), ::testing::ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(Engines, SaveNames, ::testing::Values(Engine::sqlite, Engine::mysql),
                         store_test::engine_name);

}  // namespace

// The date normaliser against one table of inputs: the ordered rules, the six
// patterns with their calendar check, day-first reading, month names in any
// letter case, and every kind of value that gives nothing.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "save_to_db.h"

namespace {

using nlohmann::json;

// One row of the table. An empty expected field means clean_date must give nothing; otherwise its
// text must match character for character. The label serves only to identify the row in a failure
// message.
struct DateCase {
    std::string label;
    // Held as json rather than text, so a row can carry a number, a list, a record or the
    // discarded value that stands for an absent field.
    json input;
    std::optional<std::string> expected;
};

// The table is a function-local static: it is built on the first call, inside the running test,
// and lives until the program ends, so the returned reference stays valid.
const std::vector<DateCase>& date_cases() {
    // The row groups follow the order of the rules, and the first shape that fits decides the
    // result. "2020-13-45" has two digits for both month and day, so it is kept as it stands,
    // impossible or not. "2020-2-30" lacks that shape, reaches pattern 1 and is dropped by the
    // calendar check there. With slashes, "03/04/2020" reads day first as 3 April, while
    // "04/13/2020" has no month 13 and is read again as 13 April. A new row needs its expected
    // value worked out in that same order.
    static const std::vector<DateCase> cases = {
        // Values that count as nothing, and kinds that never read as a date.
        {"absent value", json(json::value_t::discarded), std::nullopt},
        {"null", json(nullptr), std::nullopt},
        {"false", json(false), std::nullopt},
        {"true", json(true), std::nullopt},
        {"number zero", json(0), std::nullopt},
        {"real zero", json(0.0), std::nullopt},
        {"empty text", json(""), std::nullopt},
        {"text of blanks", json("   \t "), std::nullopt},
        {"empty list", json::array(), std::nullopt},
        {"empty record", json::object(), std::nullopt},
        {"list holding a year", json::array({"2020"}), std::nullopt},
        {"record holding a year", json{{"year", 2020}}, std::nullopt},
        {"number with a fraction", json(2020.5), std::nullopt},
        {"whole real number", json(2020.0), std::nullopt},
        {"negative number", json(-2020), std::nullopt},
        {"eight-digit number", json(20200101), std::nullopt},
        {"largest unsigned number", json(18446744073709551615ULL), std::nullopt},

        // Rule 3: a year alone.
        {"number year", json(2020), "2020-01-01"},
        {"text year", json("2020"), "2020-01-01"},
        {"year with blanks around", json("  2020\n"), "2020-01-01"},
        {"year inside no-break spaces", json("\u00a02020\u3000"), "2020-01-01"},
        {"fullwidth digits are not digits", json("\uff12\uff10\uff12\uff10"), std::nullopt},

        // Rules 4 and 5: kept or completed without validation.
        {"year-month-day kept", json("2019-11-30"), "2019-11-30"},
        {"impossible year-month-day kept", json("2020-13-45"), "2020-13-45"},
        {"thirtieth of February kept", json("2020-02-30"), "2020-02-30"},
        {"year-month", json("2020-05"), "2020-05-01"},
        {"impossible year-month completed", json("2020-13"), "2020-13-01"},
        {"year-month with blanks around", json(" 2021-07 "), "2021-07-01"},

        // Pattern 1: one-digit month or day.
        {"one-digit month and day", json("2020-3-7"), "2020-03-07"},
        {"one-digit day", json("2020-03-7"), "2020-03-07"},
        {"one-digit month", json("2020-1"), std::nullopt},
        {"pattern 1 checks the calendar", json("2020-2-30"), std::nullopt},
        {"three-digit month", json("2020-003-07"), std::nullopt},

        // Patterns 2 and 3: day first wins, month first when day first fails.
        {"day first when both read", json("03/04/2020"), "2020-04-03"},
        {"one-digit day and month", json("3/4/2020"), "2020-04-03"},
        {"day first only", json("13/04/2020"), "2020-04-13"},
        {"month first when day first fails", json("04/13/2020"), "2020-04-13"},
        {"christmas month first", json("12/25/2020"), "2020-12-25"},
        {"one-digit month first", json("1/13/2020"), "2020-01-13"},
        {"no thirty-first of February", json("31/02/2020"), std::nullopt},
        {"leap day", json("29/02/2020"), "2020-02-29"},
        {"no leap day outside a leap year", json("29/02/2019"), std::nullopt},
        {"neither reading exists", json("31/04/2020"), std::nullopt},
        {"day zero", json("00/01/2020"), std::nullopt},
        {"year zero", json("01/01/0000"), std::nullopt},
        {"year below 1000 keeps four digits", json("5/1/0005"), "0005-01-05"},
        {"two-digit year", json("03/04/20"), std::nullopt},
        {"five-digit year", json("03/04/20200"), std::nullopt},
        {"three-digit day", json("123/04/2020"), std::nullopt},
        {"slashes with the year first", json("2020/03/07"), std::nullopt},

        // Pattern 4.
        {"day-month-year with hyphens", json("15-08-2019"), "2019-08-15"},
        {"day-month-year, one digit each", json("5-8-2019"), "2019-08-05"},
        {"thirty-first of June", json("31-06-2019"), std::nullopt},

        // Patterns 5 and 6: month names, any letter case, one or more blanks.
        {"full month name", json("March 2020"), "2020-03-01"},
        {"full month name in small letters", json("march 2020"), "2020-03-01"},
        {"full month name in capitals", json("MARCH 2020"), "2020-03-01"},
        {"several blanks before the year", json("March     2020"), "2020-03-01"},
        {"tab and blank before the year", json("March\t 2020"), "2020-03-01"},
        {"May is a full name", json("May 2020"), "2020-05-01"},
        {"September in full", json("September 2020"), "2020-09-01"},
        {"three-letter name", json("Sep 2020"), "2020-09-01"},
        {"three-letter name in capitals", json("MAR 2020"), "2020-03-01"},
        {"three-letter December", json("dec 1999"), "1999-12-01"},
        {"month name and an early year", json("March 0999"), "0999-03-01"},
        {"four-letter name", json("Sept 2020"), std::nullopt},
        {"comma after the name", json("March, 2020"), std::nullopt},
        {"no blank before the year", json("March2020"), std::nullopt},
        {"name of another language", json("Mai 2020"), std::nullopt},
        {"two-digit year after the name", json("March 20"), std::nullopt},
        {"text after the year", json("March 2020 onwards"), std::nullopt},

        // Texts that match nothing.
        {"Present", json("Present"), std::nullopt},
        {"date with a time", json("2020-05-01T00:00:00"), std::nullopt},
        {"word and digits", json("since 2020"), std::nullopt},
    };
    return cases;
}

// One test walks the whole table. Both checks in the loop are of the EXPECT kind, which records a
// failure and goes on, so a single run reports each row that disagrees.
TEST(CleanDate, TableOfCases) {
    for (const DateCase& c : date_cases()) {
        // Adds the label and the serialised input to any failure in this round. The dump shows
        // tabs and line ends as escapes and keeps "" apart from [], which a bare label would not.
        // It runs outside the no-throw check and throws on text that is not valid UTF-8, so inputs
        // must be valid UTF-8.
        SCOPED_TRACE(c.label + " <" + c.input.dump() + ">");
        // Starts empty for each row and stays empty if the call throws. A row that expects nothing
        // would then still compare equal, so the no-throw check on the call is what catches that
        // case.
        std::optional<std::string> result;
        EXPECT_NO_THROW(result = save_to_db::clean_date(c.input));
        // Compares the optionals themselves: two empty ones are equal, and an empty one differs
        // from one holding "". Nothing is dereferenced, so a missing result is reported as a
        // mismatch.
        EXPECT_EQ(result, c.expected);
    }
}

}  // namespace

// The normaliser every reader's lines go through, and the capitals test.
#include <gtest/gtest.h>

#include "extract/extract.h"

namespace {

// One text before and after the normaliser. The name becomes the test's suffix, so it must be
// unique and hold only letters, digits and underscores.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

class Normalise : public testing::TestWithParam<Case> {};

TEST_P(Normalise, Text) {
    EXPECT_EQ(parser::normalise_text(GetParam().in), GetParam().out);
}

// Some inputs are split in two literals because a hex escape takes in the hex digits that follow
// it: "\x7FDoe" would read the D as part of the escape. A bullet at the start is kept once with
// one blank after it, other signs for a bullet become that one there, and a line of nothing but a
// bullet ends empty. Icons between two contact values turn into a blank, so a phone and an address
// do not run together, while rating stars stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalise,
    testing::Values(
        Case{"ligatures", "E\uFB03cient o\uFB03ce \uFB02ow", "Efficient office flow"},
        Case{"full_width", "\uFF2A\uFF41\uFF4E\uFF45 \uFF11\uFF12", "Jane 12"},
        Case{"blanks_folded", "  Jane\t\u00A0 Doe \u2003\n", "Jane Doe"},
        Case{"soft_hyphen_and_zero_width", "de\u00ADvel\u200Bop\u200Ber\uFEFF\u2060", "developer"},
        Case{"bullet_kept_once", "\u2022 \u2022  Led the team", "\u2022 Led the team"},
        Case{"symbol_font_bullet", "\uF0B7\tLed the team", "\u2022 Led the team"},
        Case{"other_bullet_glyphs", "\u25AA Built \u25CF it", "\u2022 Built \u25CF it"},
        Case{"lone_bullet_dropped", " \u2022 ", ""},
        Case{"private_use_inside_dropped", "C++\uF0A7 Python", "C++ Python"},
        Case{"icon_glyphs_part_values",
             "anne@example.org\uF095+1 613 555 0170\U000F0337github.com/anne",
             "anne@example.org +1 613 555 0170 github.com/anne"},
        Case{"pictographs_part_values", "\u260E+44 20 7946 0958\u2709jo@example.org",
             "+44 20 7946 0958 jo@example.org"},
        Case{"emoji_icons_part_values", "Lyon\U0001F4CDFrance \U0001F4DE 0612345678",
             "Lyon France 0612345678"},
        Case{"rating_stars_kept", "Python \u2605\u2605\u2605\u2606",
             "Python \u2605\u2605\u2605\u2606"},
        Case{"symbols_kept", "C++, C#, .NET, CI/CD", "C++, C#, .NET, CI/CD"},
        Case{"accents_composed", "Jose\u0301 Mu\u0308ller", "Jos\u00E9 M\u00FCller"},
        Case{"invalid_utf8", std::string("Jane \xFF Doe"), "Jane \uFFFD Doe"},
        Case{"delete_is_a_blank",
             "Jane\x7F"
             "Doe",
             "Jane Doe"},
        Case{"composed_text_as_it_is", " Zoë  Müller – Genève ", "Zoë Müller – Genève"},
        Case{"bullet_inside_kept", "C++ \u2022 Python", "C++ \u2022 Python"},
        Case{"invisible_inside_composed_text", "Ren\u00E9e\u00AD Dub\u200Bois", "Renée Dubois"},
        Case{"compatibility_form_in_composed_text", "Caf\u00E9 \uFB01nance", "Caf\u00E9 finance"},
        Case{"controls_are_blanks",
             "Jane\x01\x02"
             "Doe",
             "Jane Doe"}),
    [](const testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

// The letters alone decide: digits and signs are passed over, an accented capital counts as a
// capital, and small letters make it false. A text without letters, or with a single one such as
// "A", is not all capitals.
TEST(AllCaps, LettersDecide) {
    EXPECT_TRUE(parser::is_all_caps("WORK EXPERIENCE"));
    EXPECT_TRUE(parser::is_all_caps("SKILLS & TOOLS 2024"));
    EXPECT_TRUE(parser::is_all_caps("\u00C9DUCATION"));
    EXPECT_FALSE(parser::is_all_caps("Work Experience"));
    EXPECT_FALSE(parser::is_all_caps("2019 - 2023"));
    EXPECT_FALSE(parser::is_all_caps("A"));
    EXPECT_FALSE(parser::is_all_caps("IT support"));
}

}  // namespace

// The field parser on Documents built line by line: headings and their
// synonyms, every date style, names with accents, phones as printed, skills
// with symbols and no single letters from running text, entries in the
// common orders, present jobs and the total counted once per month.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "fields/fields.h"
#include "fields/internal.h"

namespace {

using nlohmann::json;
using parser::BlockKind;
using parser::Document;
using parser::fields::Section;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// A line of a built document: its text and how it is set.
struct L {
    // Implicit, so that tables of plain lines read as lists of texts.
    L(const char* text_) : text(text_) {}
    // Needed beside the const char* form because a std::string in a braced list of lines would
    // otherwise have no conversion to L; the notice test mixes such a string with other lines.
    L(const std::string& text_) : text(text_) {}
    // Size and bold are what set a heading apart in these documents: DocBuilder gives heading
    // style to a line that is bold or larger than 10, so L("Employment") stays plain and must be
    // known by its words.
    L(std::string text_, double size_, bool bold_ = false)
        : text(std::move(text_)), size(size_), bold(bold_) {}
    std::string text;
    double size = 10;
    bool bold = false;
};

// Documents as the DOCX reader gives them: no geometry, sizes and bold known.
class DocBuilder {
public:
    // Opens an empty block, and the calls of lines() that follow write into it until the next
    // block() or row(). Calls are chained, since each returns the builder.
    DocBuilder& block(BlockKind kind = BlockKind::body) {
        doc_.blocks.push_back({kind, {}});
        return *this;
    }
    // Adds to the last block and opens a body block first if there is none, so simple documents
    // need no call of block(). The row index of -1 marks lines outside a table.
    DocBuilder& lines(const std::vector<L>& ls, int table_row = -1) {
        if (doc_.blocks.empty()) block();
        for (const L& l : ls) {
            parser::Line line;
            line.text = l.text;
            line.font_size = l.size;
            line.bold = l.bold;
            // The count goes up by one per line and runs on across blocks. It gives an order from
            // top to bottom and not a measured place, so tests that need real edges use laid_out()
            // instead.
            line.y0 = y_++;
            line.table_row = table_row;
            // Judged by ASCII letters alone: the bytes of accented letters are skipped, so
            // "FORMAÇÃO" still counts as capitals by its other letters. A line without ASCII
            // letters, such as "2019 – 2021", has letters false and is no line of capitals.
            bool letters = false, lower = false;
            for (const char c : l.text) {
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters = true;
                if (c >= 'a' && c <= 'z') lower = true;
            }
            line.all_caps = letters && !lower;
            // Bold at body size is enough, which is how the tests make job titles and employers
            // look like headings. The parser then has to tell them apart by other means, such as
            // their words and the dates near them.
            line.heading_style = l.bold || l.size > 10;
            doc_.blocks.back().lines.push_back(line);
        }
        return *this;
    }
    // One table row: each cell a block of its own, as the readers make them.
    DocBuilder& row(int index, const std::vector<std::vector<L>>& cells) {
        // The cells of a row get the same index and a block each, and the index is what ties them
        // together again: a row of a date cell and an employer cell becomes two table_cell blocks
        // with equal table_row.
        for (const auto& cell : cells) {
            block(BlockKind::table_cell);
            lines(cell, index);
        }
        return *this;
    }
    // Returns a copy, so the builder can be read again or built on further. The source is set
    // here; a test about OCR has to overwrite it on the copy it gets.
    Document doc() const {
        Document d = doc_;
        d.source = parser::TextSource::docx;
        d.body_font_size = 10;
        return d;
    }

private:
    Document doc_;
    double y_ = 0;
};

// The reference month stands for now when a present job's length is counted. Fixing it keeps the
// totals the same whatever day the tests run; a test about totals passes its own month.
json parse(const Document& doc, const std::string& month = "2026-12") {
    parser::FieldOptions options;
    options.reference_month = month;
    return parser::parse_fields(doc, options);
}

std::vector<std::string> skills_of(const json& record) {
    return record["skills"].get<std::vector<std::string>>();
}

// ---- dates -------------------------------------------------------------------

struct RangeCase {
    const char* line;
    // A month of 0 means that the line gives the year alone, as in "2018 – 2020", and is not
    // January yet; date_value is what later makes it the first of January.
    int start_year, start_month;
    int end_year, end_month;  // 0 when current
    bool current;
};

class DateRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(DateRanges, ReadsEveryCommonStyle) {
    const RangeCase& c = GetParam();
    const auto r = parser::fields::find_date_range(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(r->start.year, c.start_year) << c.line;
    EXPECT_EQ(r->start.month, c.start_month) << c.line;
    EXPECT_EQ(r->current, c.current) << c.line;
    // A current range has no end at all, not an end equal to the reference month, so the two kinds
    // are checked apart. The end is asserted before it is read through.
    if (c.current) {
        EXPECT_FALSE(r->end.has_value()) << c.line;
    } else {
        ASSERT_TRUE(r->end.has_value()) << c.line;
        EXPECT_EQ(r->end->year, c.end_year) << c.line;
        EXPECT_EQ(r->end->month, c.end_month) << c.line;
    }
}

// Many ways to write a month and a year must meet in one result: "03/2019" and "2019.03" both give
// year 2019 and month 3, "Mar '19" gets its century, and "1. März 2019" drops the day. A word for
// now after the dash, or a word for since before a lone date, makes the range current: "since May
// 2021" is 2021, 5 with no end. Text before or after the range does not disturb it.
INSTANTIATE_TEST_SUITE_P(
    Styles, DateRanges,
    testing::Values(
        RangeCase{"Jan 2020 – Present", 2020, 1, 0, 0, true},
        RangeCase{"03/2019 - 11/2021", 2019, 3, 2021, 11, false},
        RangeCase{"2018 – 2020", 2018, 0, 2020, 0, false},
        RangeCase{"2023-06 to present", 2023, 6, 0, 0, true},
        RangeCase{"September 2023 – October 2025", 2023, 9, 2025, 10, false},
        RangeCase{"Sept. 2019 - Mar. 2021", 2019, 9, 2021, 3, false},
        RangeCase{"Feb 2023 – Nov 2026, London, United Kingdom", 2023, 2, 2026, 11, false},
        RangeCase{"Data Engineer | Acme | Jun 2021 — Current", 2021, 6, 0, 0, true},
        RangeCase{"2019.03 – 2020.11", 2019, 3, 2020, 11, false},
        RangeCase{"since May 2021", 2021, 5, 0, 0, true},
        RangeCase{"Januar 2020 – heute", 2020, 1, 0, 0, true},
        RangeCase{"Mar '19 – Jun '21", 2019, 3, 2021, 6, false},
        RangeCase{"04/2017 till date", 2017, 4, 0, 0, true},
        RangeCase{"Mumbai | Aug 2020 – Till Date", 2020, 8, 0, 0, true},
        RangeCase{"settembre 2019 – attuale", 2019, 9, 0, 0, true},
        RangeCase{"Noy 2023 - Present", 2023, 11, 0, 0, true},  // a scan's "Nov"
        RangeCase{"março 2020 – atual", 2020, 3, 0, 0, true},
        RangeCase{"février 2016 – décembre 2018", 2016, 2, 2018, 12, false},
        RangeCase{"Oct 2015 — Now", 2015, 10, 0, 0, true},
        RangeCase{"Sept 2021 to present · Pune", 2021, 9, 0, 0, true},
        RangeCase{"Sept. 2018 to Aug. 2020", 2018, 9, 2020, 8, false},
        RangeCase{"2021 - now", 2021, 0, 0, 0, true},
        RangeCase{"sept 2017 to now", 2017, 9, 0, 0, true},
        RangeCase{"2016 to 2019", 2016, 0, 2019, 0, false},
        RangeCase{"Sept 2021 – Sept 2023", 2021, 9, 2023, 9, false},
        RangeCase{"From Sept 2020 to date", 2020, 9, 0, 0, true},
        RangeCase{"‘Machine Learning Engineer — Nov 2023:- ‘Present", 2023, 11, 0, 0, true},
        // Other languages: months cut short, "de" before the year, words for
        // now after small words, a day before the month.
        RangeCase{"März 2019 – heute", 2019, 3, 0, 0, true},
        RangeCase{"Mrz. 2019 – Okt. 2021", 2019, 3, 2021, 10, false},
        RangeCase{"janv. 2019 – aujourd'hui", 2019, 1, 0, 0, true},
        RangeCase{"févr. 2017 – juil. 2019", 2017, 2, 2019, 7, false},
        RangeCase{"sept. 2020 – à ce jour", 2020, 9, 0, 0, true},
        RangeCase{"enero 2019 – actualidad", 2019, 1, 0, 0, true},
        RangeCase{"enero de 2019 – diciembre de 2021", 2019, 1, 2021, 12, false},
        RangeCase{"abril de 2018 - a la fecha", 2018, 4, 0, 0, true},
        RangeCase{"ago. 2016 – presente", 2016, 8, 0, 0, true},
        RangeCase{"gennaio 2020 – ad oggi", 2020, 1, 0, 0, true},
        RangeCase{"giu 2015 - ott 2018", 2015, 6, 2018, 10, false},
        RangeCase{"março de 2020 – até o momento", 2020, 3, 0, 0, true},
        RangeCase{"fev 2014 – dez 2016", 2014, 2, 2016, 12, false},
        RangeCase{"mrt 2018 – heden", 2018, 3, 0, 0, true},
        RangeCase{"mei 2017 - okt 2019", 2017, 5, 2019, 10, false},
        RangeCase{"1. März 2019 – 30. Juni 2021", 2019, 3, 2021, 6, false},
        RangeCase{"15 janvier 2019 – aujourd'hui", 2019, 1, 0, 0, true},
        RangeCase{"01/2020 – bis dato", 2020, 1, 0, 0, true},
        RangeCase{"seit März 2019", 2019, 3, 0, 0, true},
        RangeCase{"Projektleiter, seit 04/2020", 2020, 4, 0, 0, true},
        RangeCase{"depuis janvier 2019", 2019, 1, 0, 0, true},
        RangeCase{"desde enero de 2019", 2019, 1, 0, 0, true},
        RangeCase{"dall'aprile 2019", 2019, 4, 0, 0, true},
        RangeCase{"sinds mei 2021", 2021, 5, 0, 0, true},
        RangeCase{"since Jan 2019", 2019, 1, 0, 0, true}));

TEST(RepairedEmail, OnlyWhenTheRepairGivesAWellFormedAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"anne.dubois\u00A9example.org", "anne.dubois@example.org"},
        {"E-mail: s.munoz\u00AEexample.com | +34 600 123 456", "s.munoz@example.com"},
        {"anne.dubois@example,org", "anne.dubois@example.org"},
        {"jo.weber@ example.de", "jo.weber@example.de"},
        {"jo.weber@example. de · Berlin", "jo.weber@example.de"},
        {"Copyright \u00A9 2020 Acme.com", ""},
        {"Acme\u00AE Widgets, example.org", ""},
        {"anne\u00A9example,notatld", ""},
        {"a\u00A9b", ""},
        {"two\u00A9example.org and three\u00A9example.org", ""},
    };
    for (const auto& [line, want] : cases) {
        const auto got = parser::fields::repaired_email(line);
        EXPECT_EQ(got.value_or(""), want) << line;
    }
}

// Digits alone do not make a range: phones, a count that looks like a year, percentages. A lone
// year without a word for since stays a lone year, and "2021 – 2019" is refused because it ends
// before it starts.
TEST(DateRangesNot, PhonesCountsAndLoneYearsAreNoRanges) {
    for (const char* line : {"+44 7700 900457", "Served 2019 customers in 12 countries",
                             "cutting costs by 35%, used by 9 teams", "(206) 555-0100",
                             "Graduated 2015", "2021 – 2019"})
        EXPECT_FALSE(parser::fields::find_date_range(line).has_value()) << line;
}

TEST(DateRangesPlace, TheRangeCanBeCutOutOfItsLine) {
    const std::string line = "Data Scientist — Orion Telecom | 02/2021 - 08/2022";
    const auto r = parser::fields::find_date_range(line);
    ASSERT_TRUE(r.has_value());
    // The place found must match the original line, though the long dash before it takes three
    // bytes for one character. The bar left at the end by the cut goes as well.
    EXPECT_EQ(parser::fields::cut(line, r->begin, r->length), "Data Scientist — Orion Telecom");
}

TEST(DateValues, GoThroughTheStoresNormaliser) {
    // The missing day becomes the first, and a missing month January: {2020, 3} gives "2020-03-01"
    // and {2018, 0} gives "2018-01-01". A month of 13 is treated like a missing one, so the year
    // survives.
    EXPECT_EQ(parser::fields::date_value({2020, 3}), "2020-03-01");
    EXPECT_EQ(parser::fields::date_value({2018, 0}), "2018-01-01");
    EXPECT_TRUE(parser::fields::date_value({2020, 13}).is_string());  // year kept, month dropped
    EXPECT_EQ(parser::fields::date_value({2020, 13}), "2020-01-01");
}

// ---- folding and headings ----------------------------------------------------

TEST(Fold, DropsAccentsAndCaseAndCompatibilityForms) {
    // Letters such as ø and Ł have no accent to take off in Unicode, so dropping combining marks
    // would leave them; they need a mapping of their own. The single character for ffi comes out
    // as three letters.
    EXPECT_EQ(parser::fields::fold("Bjørn Gómez-Ruíz"), "bjorn gomez-ruiz");
    EXPECT_EQ(parser::fields::fold("EXPÉRIENCE PROFESSIONNELLE"), "experience professionnelle");
    EXPECT_EQ(parser::fields::fold("Ștefan Łukasz"), "stefan lukasz");
    EXPECT_EQ(parser::fields::fold("ﬃ"), "ffi");
}

// Folding through the cache that parse_fields holds gives what folding
// without it gives, the first time and from memory, and texts that fold alike
// or nearly alike are kept apart.
TEST(Fold, TheCacheAnswersAsIcuDoes) {
    // The list holds texts that fold alike, such as one city in small letters and in capitals,
    // next to ones that differ by an accent before folding, an empty text and a lone lead byte
    // that is not valid UTF-8. A cache keyed too loosely would hand one text's answer to its
    // neighbour.
    const std::vector<std::string> texts = {
        "Bjørn Gómez-Ruíz", "BJØRN GÓMEZ-RUÍZ", "Zürich",     "Zurich",
        "ZÜRICH",           "Straße",           "Œuvre Æsir", "ﬃ ﬁ",
        "Ștefan",           "plain ascii",      "",           "\xC3",
        "Développeur",      "Developpeur",      "İstanbul"};
    std::vector<std::string> without;
    for (const std::string& text : texts) without.push_back(parser::fields::fold(text));
    {
        // The cache works by being alive in this block: fold() takes no cache argument. Round 0
        // fills it and round 1 asks for the same texts again.
        const parser::fields::FoldCache cache;
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                EXPECT_EQ(parser::fields::fold(texts[i]), without[i]) << texts[i] << " " << round;
            }
            // One made inside leaves the outer one in charge, and its end
            // does not end the outer one.
            { const parser::fields::FoldCache inner; }
        }
    }
    // After the block has ended the cache is gone, and fold() must work without it and not look
    // into memory of the ended one.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(parser::fields::fold(texts[i]), without[i]) << texts[i];
    }
}

TEST(Words, LettersAndDigitsOfAsciiAndOtherScripts) {
    using Words = std::vector<std::string>;
    // Signs part words and are dropped, so "c++" leaves "c" and "node.js" gives two words; the
    // plus signs cannot be recovered from the result. An underscore parts words too, while letters
    // of other scripts stay with their accents.
    EXPECT_EQ(parser::fields::words("c++ and node.js, 2020"),
              (Words{"c", "and", "node", "js", "2020"}));
    EXPECT_EQ(parser::fields::words("zürich-genève / søren"), (Words{"zürich", "genève", "søren"}));
    EXPECT_EQ(parser::fields::words("  -- "), Words{});
    EXPECT_EQ(parser::fields::words("a_b\tc"), (Words{"a", "b", "c"}));
}

TEST(Words, ALongTextGivesEveryWord) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "w" + std::to_string(i) + ", ";
    const auto found = parser::fields::words(text);
    ASSERT_EQ(found.size(), 100U);
    EXPECT_EQ(found.front(), "w0");
    EXPECT_EQ(found.back(), "w99");
}

TEST(CollapseSpaces, OneBlankBetweenRunsNoneAtTheEnds) {
    // Tabs and line ends count as blanks, and a text of blanks alone ends empty. The bytes of "ë"
    // and "ü" must pass untouched, even close beside the blanks.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", ""},
             {"   ", ""},
             {"plain words stay", "plain words stay"},
             {"  two  blanks\tand a tab\r\n", "two blanks and a tab"},
             {"Zoë\n\nMüller ", "Zoë Müller"}}) {
        EXPECT_EQ(parser::fields::collapse_spaces(in), out) << in;
    }
}

TEST(LettersAndBlanks, EverythingButLettersIsOneBlank) {
    // Digits, signs and invalid bytes alike part the words: "E-mail(s)" gives "E mail s". The last
    // text is put together from two strings at run time, because "\xFFcd" in one literal would
    // take c and d into the hex escape.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"", ""},
             {" -- 12 ", ""},
             {"Name and address of employer:", "Name and address of employer"},
             {"  E-mail(s) ", "E mail s"},
             {"Staatsangehörigkeit / Nationalité", "Staatsangehörigkeit Nationalité"},
             {std::string("ab\xFF") + "cd", "ab cd"}}) {
        EXPECT_EQ(parser::fields::letters_and_blanks(in), out) << in;
        // Read only up to a limit: the same while it fits, else a start of it
        // that is longer than the limit.
        for (const std::size_t most : {std::size_t{0}, std::size_t{4}, std::size_t{100}}) {
            // The limit is compared with the bytes of the result. For "E mail s", 8 bytes, a limit
            // of 4 must give back at least 5 bytes, so a caller sees from size() > most that the
            // text did not fit; a limit of 100 gives the whole.
            const std::string part = parser::fields::letters_and_blanks(in, most);
            if (out.size() <= most) {
                EXPECT_EQ(part, out) << in << " " << most;
            } else {
                EXPECT_GT(part.size(), most) << in;
                EXPECT_EQ(out.rfind(part, 0), 0U) << in << " " << most;
            }
        }
    }
}

TEST(PhraseSet, FindsEveryPhraseAlsoInsideLongerOnes) {
    using Words = std::vector<std::string>;
    const std::string_view phrases[] = {"machine learning", "machine learning engineer", "data",
                                        "deep learning ops engineer"};
    const parser::fields::PhraseSet set(phrases);
    // Matches come in the order of their first word, and from the same first word the shorter
    // phrase comes before the longer: "machine learning" is reported although "machine learning
    // engineer" starts there too.
    EXPECT_EQ(set.find(parser::fields::words("senior machine learning engineer, data")),
              (Words{"machine learning", "machine learning engineer", "data"}));
    // A phrase whose first words are no phrase of their own.
    EXPECT_EQ(set.find(parser::fields::words("deep learning ops engineer")),
              Words{"deep learning ops engineer"});
    // Three of a phrase's four words are no match. In the next text the first "machine" leads
    // nowhere, and the search must go on from the word after it rather than skip ahead.
    EXPECT_EQ(set.find(parser::fields::words("deep learning ops")), Words{});
    EXPECT_EQ(set.find(parser::fields::words("machine data machine learning")),
              (Words{"data", "machine learning"}));
}

struct HeadingCase {
    L heading;
    Section section;
};

class Headings : public testing::TestWithParam<HeadingCase> {};

TEST_P(Headings, SynonymsInAnyCaseOrLanguageStartTheirSection) {
    const HeadingCase& c = GetParam();
    const Document doc = DocBuilder()
                             .lines({L("Jane Doe", 20, true), "jane@example.com", c.heading,
                                     "A line of the section"})
                             .doc();
    const auto lines = parser::fields::read_lines(doc);
    ASSERT_EQ(lines.all.size(), 4u);
    EXPECT_TRUE(lines.all[2].heading) << c.heading.text;
    EXPECT_EQ(lines.all[3].section, c.section) << c.heading.text;
    EXPECT_EQ(lines.all[1].section, Section::top);
}

// A number in front ("1. Profile"), a colon at the end or an extra word joined by "&" does not
// hide the heading. "Languages" is known as a heading but opens Section::other, so what follows it
// is kept out of the sections that have fields of their own.
INSTANTIATE_TEST_SUITE_P(
    Lexicon, Headings,
    testing::Values(HeadingCase{L("Work History", 12, true), Section::experience},
                    HeadingCase{L("PROFESSIONAL EXPERIENCE"), Section::experience},
                    HeadingCase{L("Employment"), Section::experience},
                    HeadingCase{L("Berufserfahrung", 12, true), Section::experience},
                    HeadingCase{L("EXPÉRIENCE PROFESSIONNELLE", 12, true), Section::experience},
                    HeadingCase{L("Work Experience & Internships", 12, true), Section::experience},
                    HeadingCase{L("Academic Background", 12, true), Section::education},
                    HeadingCase{L("EDUCATION:"), Section::education},
                    HeadingCase{L("Core Competencies", 12, true), Section::skills},
                    HeadingCase{L("Technical Skills"), Section::skills},
                    HeadingCase{L("Licenses & Certifications", 12, true), Section::certifications},
                    HeadingCase{L("Selected Projects", 12, true), Section::projects},
                    HeadingCase{L("About Me"), Section::summary},
                    HeadingCase{L("1. Profile", 12, true), Section::summary},
                    HeadingCase{L("Esperienza lavorativa", 12, true), Section::experience},
                    HeadingCase{L("FORMAÇÃO ACADÊMICA", 12, true), Section::education},
                    HeadingCase{L("Languages", 12, true), Section::other}));

TEST(HeadingsNot, SentencesAndLabelledLinesAreContent) {
    const Document doc =
        DocBuilder()
            .lines({L("Jane Doe", 20, true), L("Experience", 12, true),
                    "Experience with large data pipelines and the tools round them",
                    "Skills: Python, SQL", L("Education", 12, true)})
            .doc();
    const auto lines = parser::fields::read_lines(doc);
    EXPECT_TRUE(lines.all[1].heading);
    EXPECT_FALSE(lines.all[2].heading);
    EXPECT_FALSE(lines.all[3].heading);
    EXPECT_EQ(lines.all[3].section, Section::experience);
    EXPECT_TRUE(lines.all[4].heading);
}

TEST(HeadingsNot, AJobsWordInAHeadingAfterExperienceStillStartsItsSection) {
    const Document doc =
        DocBuilder()
            .lines({L("Ishaan Varkey", 20, true), L("Experience", 12, true),
                    "Engineer — Corvane Labs", "2019 – 2021", L("Engineering Projects", 10, true),
                    "Ledger Sync, a reconciler for small banks"})
            .doc();
    const auto lines = parser::fields::read_lines(doc);
    // "Engineering" is close to a job title, and the line is bold at body size like a title under
    // Experience; "Projects" in it must weigh more, or the project would be read as part of the
    // job.
    EXPECT_TRUE(lines.all[4].heading);
    EXPECT_EQ(lines.all[5].section, Section::projects);
}

TEST(HeadingsLook, AnUnknownWordSetLikeTheHeadingsEndsTheSection) {
    const Document doc = DocBuilder()
                             .lines({L("Jane Doe", 20, true), L("SKILLS", 13, true), "Python, SQL",
                                     L("EDUCATION", 13, true), "BSc Physics, University of Leeds",
                                     L("VOLUNTEERING ABROAD", 13, true), "Taught Python in Accra"})
                             .doc();
    const auto lines = parser::fields::read_lines(doc);
    EXPECT_EQ(lines.all[6].section, Section::other);
}

TEST(HeadingsLook, AnUnknownHeadingSetLikeTheBoldJobLinesStillEndsTheSkills) {
    // The bold job lines share the headings' look, but they name jobs and
    // employers and have their dates below: "Talks" is still a heading.
    const json r =
        parse(DocBuilder()
                  .lines({L("Ishaan Varkey", 20, true), L("Experience", 10, true),
                          L("Data Engineer, Corvane Labs", 10, true), "Jan 2020 – Present",
                          L("Tindell Bank", 10, true), "Analyst", "2017 – 2019",
                          L("Skills", 10, true), "Go, Java", L("Community", 10, true),
                          "Organiser, Pune Data Meetup", "2018 – 2020", L("Talks", 10, true),
                          "Spoke on streaming joins, 2022", "Mentoring circle"})
                  .doc());
    // If "Talks" did not end the part before it, its free lines such as "Mentoring circle" could
    // be taken for list items. The dated "Organiser" entry under "Community" must stay out too: it
    // has the shape of a job, but the count below allows the two under Experience alone.
    EXPECT_THAT(skills_of(r), ElementsAre("Go", "Java"));
    ASSERT_EQ(r["experiences"].size(), 2u) << r["experiences"].dump(1);
    EXPECT_EQ(r["experiences"][1]["company_name"], "Tindell Bank");
}

TEST(HeadingsLook, BoldEmployersSetLikeTheHeadingsStayInTheirSection) {
    // Headings and employers both bold at body size: an employer's line has
    // its dates below it and is no heading.
    const json r =
        parse(DocBuilder()
                  .lines({L("Katarzyna Nowak", 18, true), L("Berufserfahrung", 10, true),
                          L("Allegro — Warsaw, Poland", 10, true), "Senior Data Engineer",
                          "01.2021 – heute", L("Zalando SE", 10, true), "Data Engineer",
                          "10/2017 – 12/2020", L("Ausbildung", 10, true),
                          "M.Sc. Informatik, Technische Universität München, 2015 – 2017",
                          L("Kenntnisse", 10, true), "Python, Scala"})
                  .doc());
    ASSERT_EQ(r["experiences"].size(), 2u) << r["experiences"].dump(1);
    // The employer's line also holds a city and a country after the dash; they are cut off. The
    // next employer's line directly follows the dates of the first job and must start a new entry
    // rather than a section.
    EXPECT_EQ(r["experiences"][0]["company_name"], "Allegro");
    EXPECT_EQ(r["experiences"][0]["currently_working"], true);
    EXPECT_EQ(r["experiences"][1]["company_name"], "Zalando SE");
    EXPECT_EQ(r["experiences"][1]["job_title"], "Data Engineer");
    EXPECT_EQ(r["educations"][0]["college_name"], "Technische Universität München");
}

TEST(HeadingsNot, ABoldEntryLineUnderExperienceKeepsItsLinesOutOfTheSkills) {
    // The job's lines below a bold "title, company" line are the job's, and
    // dates, places and sentences never become skills.
    for (const bool bold : {true, false}) {
        const json r = parse(DocBuilder()
                                 .lines({L("Ishaan Varkey", 20, true), L("Experience", 12, true),
                                         L("Lead Engineer, Quillmark Technologies", 10, bold),
                                         "Sept 2021 to present · Pune", "Built a ledger.",
                                         L("Skills", 12, true), "Go, Java, PostgreSQL"})
                                 .doc());
        ASSERT_EQ(r["experiences"].size(), 1u) << bold << r["experiences"].dump(1);
        EXPECT_EQ(r["experiences"][0]["job_title"], "Lead Engineer") << bold;
        EXPECT_EQ(r["experiences"][0]["company_name"], "Quillmark Technologies") << bold;
        EXPECT_EQ(r["experiences"][0]["description"], "Built a ledger.") << bold;
        EXPECT_THAT(skills_of(r), ElementsAre("Go", "Java", "PostgreSQL")) << bold;
    }
}

// ---- names, contact details ----------------------------------------------------

struct NameCase {
    std::vector<L> top;
    const char* name;
};

class Names : public testing::TestWithParam<NameCase> {};

TEST_P(Names, TheNameIsChosenByItsLooksAndShape) {
    std::vector<L> lines = GetParam().top;
    lines.push_back(L("Experience", 12, true));
    lines.push_back("Analyst — Acme Corp, 2019 – 2021");
    const json r = parse(DocBuilder().lines(lines).doc());
    EXPECT_EQ(r["name"], GetParam().name);
}

// Larger type and the shape of a name outweigh the order: a job title above the name is passed
// over, and so is a bold "Curriculum Vitae" at 14 against a name at 20. A name in capitals is set
// in mixed case, after an apostrophe as well, so "O'CONNOR" becomes "O'Connor". Letters for a
// degree after a comma are cut off, and a "Name:" label gives way to what follows it.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Names,
    testing::Values(
        NameCase{{L("Bjørn Gómez-Ruíz", 20, true), "s.gomez@example.com"}, "Bjørn Gómez-Ruíz"},
        NameCase{{L("José María García-López", 18), "+34 612 345 678"}, "José María García-López"},
        NameCase{{L("Curriculum Vitae", 14, true), L("Amélie Duréel", 20, true)}, "Amélie Duréel"},
        NameCase{{"Senior Data Engineer", L("Amara Okafor", 18, true), "London, United Kingdom"},
                 "Amara Okafor"},
        NameCase{{"Resume", "Name: Li Wei", "li.wei@example.com"}, "Li Wei"},
        NameCase{{L("ZOLTÁN BARRÉ", 20, true), "Budapest, Hungary"}, "Zoltán Barré"},
        NameCase{{L("Jane van der Berg, MBA", 20, true), "jane@example.com"}, "Jane van der Berg"},
        NameCase{{L("DANIEL O'CONNOR", 20, true), "Austin, TX 78701"}, "Daniel O'Connor"},
        // Surnames that are also trades are names all the same.
        NameCase{{L("Jane Baker", 20, true), "Pastry Chef", "jane@example.com"}, "Jane Baker"},
        NameCase{{L("James Dean Carpenter", 18), "Site Foreman"}, "James Dean Carpenter"},
        // A line of languages or of skills over the name is never the name.
        NameCase{{"Deutsch Muttersprache", L("Lena Vogel", 18, true), "lena@example.de"},
                 "Lena Vogel"},
        NameCase{{"Python Tableau", L("Omar Haddad", 16), "omar@example.com"}, "Omar Haddad"}));

TEST(Contact, EmailPhoneLinksLocationAndNoticeFromASidebar) {
    // Similar values stand in both columns: a phone number in the sidebar and phone digits in a
    // job's bullet, a profile link in the sidebar and a link to a repository under Projects. The
    // parser must not mix them up.
    const Document doc =
        DocBuilder()
            .block(BlockKind::sidebar)
            .lines({L("Martin Cole", 21, true), L("Contact", 11, true), "martin.cole@example.com",
                    "(206) 555-0100", "Bengaluru, India", "linkedin.com/in/peter-khan-886",
                    "github.com/pkhan", "pkhan.dev"})
            .block(BlockKind::body)
            .lines({L("Profile", 11, true), "Auditor with 5+ years of experience in reporting.",
                    "Notice period: 2 months", L("Experience", 11, true),
                    "Auditor — Kestrel Insurance | 2019 – 2024",
                    "• Phone banking audit: 555-0100 calls", L("Projects", 11, true),
                    "Nebula — https://github.com/pkhan/nebula"})
            .doc();
    const json r = parse(doc);
    EXPECT_EQ(r["name"], "Martin Cole");
    EXPECT_EQ(r["email"], "martin.cole@example.com");
    EXPECT_EQ(r["phone"], "(206) 555-0100");
    EXPECT_EQ(r["current_location"], "Bengaluru, India");
    // The links are printed without a scheme and stored with https in front. The bare domain that
    // is neither of the two known sites becomes the portfolio.
    EXPECT_EQ(r["linkedin_url"], "https://linkedin.com/in/peter-khan-886");
    EXPECT_EQ(r["github_url"], "https://github.com/pkhan");
    EXPECT_EQ(r["portfolio_url"], "https://pkhan.dev");
    // Both the summary and the notice period come from the lines under "Profile": the notice line
    // goes to its own field and is left out of the summary.
    EXPECT_EQ(r["notice_period"], "2 months");
    EXPECT_EQ(r["profile_summary"], "Auditor with 5+ years of experience in reporting.");
}

TEST(Contact, ASidebarsEducationGivesNoLocationAndNoName) {
    const json r =
        parse(DocBuilder()
                  .block(BlockKind::sidebar)
                  .lines({L("Contact", 11, true), "ana@example.com", L("Education", 11, true),
                          "University of Toronto, Canada", "Project Management"})
                  .block(BlockKind::body)
                  .lines({L("Experience", 11, true), "Analyst — Acme Corp, 2019 – 2021"})
                  .doc());
    EXPECT_EQ(r["email"], "ana@example.com");
    // "University of Toronto, Canada" ends like a place and "Project Management" has the shape of
    // a two-word name, but both stand under Education. With no other candidate the fields stay
    // null rather than take a guess.
    EXPECT_TRUE(r["current_location"].is_null()) << r["current_location"];
    EXPECT_TRUE(r["name"].is_null()) << r["name"];
}

TEST(Contact, AnAddressWithTheBlankOcrSetsBeforeItsAt) {
    // The first @ has a blank on both sides and no domain after it, so it is no address. In the
    // second the blank stands before the sign alone, and it is closed up to give the address.
    const json r = parse(DocBuilder()
                             .lines({L("Bjørn Muñoz", 20), "Meet me @ the office, or write:",
                                     "s.munoz1 @example.com | +49 30 90182888"})
                             .doc());
    EXPECT_EQ(r["email"], "s.munoz1@example.com");
}

struct PhoneCase {
    const char* line;
    const char* phone;
};

class Phones : public testing::TestWithParam<PhoneCase> {};

TEST_P(Phones, PossibleNumbersAreKeptAsPrinted) {
    const json r = parse(DocBuilder().lines({L("Ana Silva", 20, true), GetParam().line}).doc());
    // The label and the neighbours on the line are cut away; blanks, brackets and the plus sign
    // stay as printed, so "(206) 555-0100" is not turned into an international form.
    EXPECT_EQ(r["phone"], GetParam().phone) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Printed, Phones,
    testing::Values(PhoneCase{"ana@example.com • +44 7700 900457 • Leeds, UK", "+44 7700 900457"},
                    PhoneCase{"Phone: (206) 555-0100", "(206) 555-0100"},
                    PhoneCase{"Mobile +1 555 123 4567", "+1 555 123 4567"},
                    PhoneCase{"+91 98765 43210 | Pune, India", "+91 98765 43210"},
                    PhoneCase{"Tel. +49 30 90182777", "+49 30 90182777"},
                    PhoneCase{"+33 6 98 76 54 21", "+33 6 98 76 54 21"}));

TEST(PhonesNot, DateRangesAndFiguresAreNoNumbers) {
    const json r = parse(DocBuilder()
                             .lines({L("Ana Silva", 20, true), "2019 – 2021 | 2015 – 2017",
                                     L("Experience", 12, true), "Analyst — Acme Corp, 2019 – 2021",
                                     "• Served 4,500,000 users across 1200 sites"})
                             .doc());
    // The two ranges hold sixteen digits with dashes between, and the bullet has a figure with
    // seven digits; neither may pass as a phone number.
    EXPECT_TRUE(r["phone"].is_null()) << r["phone"];
}

TEST(Contact, AStreetAddressGivesItsTownAsTheLocation) {
    const json r = parse(DocBuilder()
                             .lines({L("Ana Silva", 20, true),
                                     "12 Main St, Springfield, IL 62704 | ana@example.com"})
                             .doc());
    // The street and its number are dropped; the town, the state and the postal code are kept
    // together, and the email after the bar is not part of the place.
    EXPECT_EQ(r["current_location"], "Springfield, IL 62704");
}

TEST(Summary, WithoutAHeadingTheFirstRunningTextNotTheContactLine) {
    const json r = parse(
        DocBuilder()
            .lines({L("Ana Silva", 20, true),
                    "+351 912 345 678 | Rua Augusta 100, Lisbon, Portugal | Open to relocation "
                    "within the European Union",
                    "Analyst who turns messy ledgers into clean monthly reports for finance teams.",
                    L("Experience", 12, true), "Analyst — Acme Corp, 2019 – 2021"})
            .doc());
    // The contact line comes first and is long enough to look like prose, with a sentence-like
    // end. The line after it has to win, being running text without contact details.
    EXPECT_EQ(r["profile_summary"],
              "Analyst who turns messy ledgers into clean monthly reports for finance teams.");
}

TEST(Notice, NotFromAJobsDescription) {
    const json r = parse(
        DocBuilder()
            .lines({L("Ana Silva", 20, true), L("Experience", 12, true),
                    "SRE — Acme Corp, 2019 – 2021", "• Raised availability to 99.99% in 3 months"})
            .doc());
    // The bullet holds both "availability" and "3 months", which next to each other would read
    // like a notice period; standing in a job it must not count.
    EXPECT_TRUE(r["notice_period"].is_null()) << r["notice_period"];
}

TEST(Notice, SpelledAndImmediate) {
    // Number words become figures ("two weeks" gives "2 weeks"), the unit stays as written, and a
    // phrase for at once becomes the single word "Immediate".
    for (const auto& [line, value] : std::vector<std::pair<std::string, std::string>>{
             {"Notice period: 30 days", "30 days"},
             {"Availability / notice: two weeks", "2 weeks"},
             {"Available immediately", "Immediate"},
             {"Notice: 1 month", "1 month"}}) {
        const json r = parse(DocBuilder().lines({L("Ana Silva", 20, true), line}).doc());
        EXPECT_EQ(r["notice_period"], value) << line;
    }
}

// ---- skills ----------------------------------------------------------------------

// The taxonomy tells what a skill is; the resume tells how it is written
// ("k8s", "golang" and "Postgres" as printed, "GCP" never "Google Cloud").
TEST(Skills, SymbolsKeptAndSkillsStoredAsPrinted) {
    const json r =
        parse(DocBuilder()
                  .lines({L("Ana Silva", 20, true), L("Technical Skills", 12, true),
                          "Languages: C++, C#, Python, golang",
                          "Platforms: .NET | Node.js | k8s | Postgres",
                          "Practices: CI/CD • A/B Testing • GD&T", "Stakeholder Management; Excel.",
                          "Illustrator, GCP, python, Design Systems"})
                  .doc());
    // The order is that of the page. "python" in the last line repeats "Python" in other case and
    // is dropped, the first spelling staying. Group labels such as "Platforms:" are cut off, and
    // commas, bars, bullets, semicolons and a closing full stop end an item, yet the slash in
    // "CI/CD", the dot in "Node.js" and the ampersand in "GD&T" do not.
    EXPECT_THAT(skills_of(r),
                ElementsAre("C++", "C#", "Python", "golang", ".NET", "Node.js", "k8s", "Postgres",
                            "CI/CD", "A/B Testing", "GD&T", "Stakeholder Management", "Excel",
                            "Illustrator", "GCP", "Design Systems"));
}

// A skill's level drawn as dots, stars or bars is no part of its name.
TEST(Skills, RatingMarksAreNoPartOfASkill) {
    const json r = parse(
        DocBuilder()
            .lines({L("Ana Silva", 20, true), L("Skills", 12, true), "Python ●●●●○", "SQL ▪▪▪▫▫",
                    "Excel ★★★★☆", "Tableau ■■■□□", "Design Systems ◆◆◇◇◇", "●●●○○"})
            .doc());
    EXPECT_THAT(skills_of(r), ElementsAre("Python", "SQL", "Excel", "Tableau", "Design Systems"));
}

TEST(Skills, ALabelledLineSetLikeAHeadingKeepsItsItems) {
    const json r =
        parse(DocBuilder()
                  .lines({L("Ana Silva", 20, true), L("Summary", 12, true),
                          "Analyst of many years.", L("TECHNICAL SKILLS: Python, Java", 12, true),
                          L("Education", 12, true), "BSc Physics, University of Leeds"})
                  .doc());
    // The line does two jobs: its label ends the summary and opens the skills, and the rest of it
    // is read as the list. Taken as a heading alone it would lose both items.
    EXPECT_THAT(skills_of(r), ElementsAre("Python", "Java"));
    EXPECT_EQ(r["profile_summary"], "Analyst of many years.");
}

TEST(Skills, GroupLabelsOnTheirOwnLineAreNoSkills) {
    const json r = parse(
        DocBuilder()
            .lines({L("Ana Silva", 20, true), L("Skills", 12, true), L("Design tools", 10, true),
                    "Figma, Sketch, Adobe XD", "Research methods:", "User Research, A/B Testing"})
            .doc());
    // "Design tools" is bold and so has heading style, and "Research methods:" ends in a colon.
    // Each names a group inside the section: neither becomes a skill, and neither ends the
    // section, or the items below would be lost.
    EXPECT_THAT(skills_of(r),
                ElementsAre("Figma", "Sketch", "Adobe XD", "User Research", "A/B Testing"));
}

TEST(Skills, SingleLettersOnlyAsWholeItemsOfAList) {
    const json listed = parse(
        DocBuilder().lines({L("Ana Silva", 20, true), L("Skills", 12, true), "R, C, SQL"}).doc());
    EXPECT_THAT(skills_of(listed), ElementsAre("R", "C", "SQL"));

    // No skills list: only names safe in running text, never a letter or a
    // common word.
    const json text =
        parse(DocBuilder()
                  .lines({L("Ana Silva", 20, true), L("Summary", 12, true),
                          "A go-getter who can lead R and C teams, excel at "
                          "spreadsheets and ship Kubernetes clusters with Terraform."})
                  .doc());
    // The sentence holds "go", "R", "C" and "excel", which are names of skills in a list but
    // ordinary words or letters in prose. The two names left are found although there is no skills
    // section.
    EXPECT_THAT(skills_of(text), ElementsAre("Kubernetes", "Terraform"));
}

TEST(Skills, NonSoftwareSkillsAndUnknownItemsOfAList) {
    const auto& taxonomy = parser::fields::SkillTaxonomy::instance();
    for (const char* name : {"Financial Modelling", "SEO", "Adobe Photoshop", "AutoCAD",
                             "Lead Generation", "IFRS", "Copywriting"})
        EXPECT_EQ(taxonomy.lookup(name), std::optional<std::string>(name)) << name;
    // lookup() ignores case and takes other spellings and long forms, answering with the
    // taxonomy's own name; an ordinary word such as "the" gives nothing.
    EXPECT_EQ(taxonomy.lookup("financial modeling"), "Financial Modelling");
    EXPECT_EQ(taxonomy.lookup("search engine optimization"), "SEO");
    EXPECT_FALSE(taxonomy.lookup("the").has_value());
    EXPECT_THAT(parser::fields::skills_in_list_line("Salesforce, Cold Outreach Sequencing"),
                ElementsAre("Salesforce", "Cold Outreach Sequencing"));
    // Spoken languages are no skills; programming languages are.
    EXPECT_THAT(parser::fields::skills_in_list_line("Languages: English (native), Spanish, Python"),
                ElementsAre("Python"));
    // Levels and years are said of a skill, they are none.
    EXPECT_THAT(parser::fields::skills_in_list_line(
                    "Python (Expert), SQL - 5 years, Tableau (advanced), Negotiation (fluent)"),
                ElementsAre("Python", "SQL", "Tableau", "Negotiation"));
    // A phrase of running text is no item.
    EXPECT_THAT(parser::fields::skills_in_list_line("Ledger Sync, a tool for banks, the rest"),
                ElementsAre("Ledger Sync"));
}

TEST(Skills, DatesPlacesAndSentencesInTheListAreNoSkills) {
    // Lines of a job that landed under a skills heading keep only the
    // skills they name.
    const json r =
        parse(DocBuilder()
                  .lines({L("Ishaan Varkey", 20, true), L("Skills", 12, true), "Sep 2021 – Present",
                          "Bengaluru", "Lisbon, Portugal", "Built a ledger.",
                          "Migrated billing to Kafka.", "2019", "Go, Java, Okapi Mapping"})
                  .doc());
    // A line that reads as a sentence gives just the known names inside it: "Migrated billing to
    // Kafka." leaves one skill and "Built a ledger." none. The line of plain items still keeps
    // "Okapi Mapping" as a whole item, so the shape of the line matters as well as the words in
    // it.
    EXPECT_THAT(skills_of(r), ElementsAre("Kafka", "Go", "Java", "Okapi Mapping"));
}

// ---- experience -------------------------------------------------------------------

struct EntryCase {
    std::vector<L> lines;
    const char* title;
    const char* company;
    const char* start;
    // A json value, so that a case can give either a date text or nullptr, which compares equal to
    // the record's null for a present job.
    json end;
    bool current;
};

class Entries : public testing::TestWithParam<EntryCase> {};

TEST_P(Entries, TitleCompanyAndDatesInAnyCommonOrder) {
    const EntryCase& c = GetParam();
    std::vector<L> lines = {L("Ana Silva", 20, true), L("Experience", 12, true)};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back("• Built the billing pipeline, used by 9 teams");
    const json r = parse(DocBuilder().lines(lines).doc());
    ASSERT_EQ(r["experiences"].size(), 1u) << r["experiences"].dump();
    const json& e = r["experiences"][0];
    EXPECT_EQ(e["job_title"], c.title);
    EXPECT_EQ(e["company_name"], c.company);
    EXPECT_EQ(e["start_date"], c.start);
    EXPECT_EQ(e["end_date"], c.end);
    EXPECT_EQ(e["currently_working"], c.current);
    // The bullet sign is dropped and a full stop added. Comparing the whole text also shows that
    // no title, place or date line slipped into the description.
    EXPECT_EQ(e["description"], "Built the billing pipeline, used by 9 teams.");
}

// The parts may stand in one line or in up to four, with the dates above or below them or at the
// end of a line. Places are left out of the company, "(Full-time)" is cut from the title, and a
// comma inside a title ("Vice President, Equity Research") does not split it when a dash already
// parts it from the employer. Dates without a month become January: "2018 – 2020" gives 2018-01-01
// and 2020-01-01.
INSTANTIATE_TEST_SUITE_P(
    Orders, Entries,
    testing::Values(
        EntryCase{{"Data Engineer — Orion Telecom", "Jan 2020 – Present"},
                  "Data Engineer",
                  "Orion Telecom",
                  "2020-01-01",
                  nullptr,
                  true},
        EntryCase{{"Orion Telecom | Data Engineer | 03/2019 - 11/2021"},
                  "Data Engineer",
                  "Orion Telecom",
                  "2019-03-01",
                  "2021-11-01",
                  false},
        EntryCase{{L("Vectra Labs", 10, true), "Senior Accountant    2018 – 2020"},
                  "Senior Accountant",
                  "Vectra Labs",
                  "2018-01-01",
                  "2020-01-01",
                  false},
        EntryCase{{"2023-06 to present", "SEO Analyst (Full-time)", "Riverbend Logistics",
                   "Montréal, Canada"},
                  "SEO Analyst",
                  "Riverbend Logistics",
                  "2023-06-01",
                  nullptr,
                  true},
        EntryCase{{"Backend Developer at Brightwater Media · Copenhagen, Denmark",
                   "December 2023 – October 2026"},
                  "Backend Developer",
                  "Brightwater Media",
                  "2023-12-01",
                  "2026-10-01",
                  false},
        EntryCase{{"Auditor, Meridian Bank S.A.", "Sept. 2019 - Mar. 2021, Toronto, Canada"},
                  "Auditor",
                  "Meridian Bank S.A.",
                  "2019-09-01",
                  "2021-03-01",
                  false},
        EntryCase{{"GOOGLE", "Software Engineer", "Jan 2019 – Present"},
                  "Software Engineer",
                  "GOOGLE",
                  "2019-01-01",
                  nullptr,
                  true},
        EntryCase{{"2019 – 2021", "Software Engineer", "Acme"},
                  "Software Engineer",
                  "Acme",
                  "2019-01-01",
                  "2021-01-01",
                  false},
        EntryCase{{L("DBS Bank — Vice President, Equity Research", 10, true), "2022 – now"},
                  "Vice President, Equity Research",
                  "DBS Bank",
                  "2022-01-01",
                  nullptr,
                  true},
        EntryCase{
            {L("Airbnb, San Francisco, CA", 10, true), "Product Designer | Jul 2017 – Mar 2021"},
            "Product Designer",
            "Airbnb",
            "2017-07-01",
            "2021-03-01",
            false},
        // A bold "title, company" line of body size over its dates is the
        // entry's heading, not a section's, "Technologies" or not.
        EntryCase{{L("Staff Engineer, Quillmark Technologies", 10, true), "Sep 2021 – Present"},
                  "Staff Engineer",
                  "Quillmark Technologies",
                  "2021-09-01",
                  nullptr,
                  true},
        EntryCase{
            {L("Staff Engineer — Quillmark Technologies", 10, true), "Sept 2021 to present · Pune"},
            "Staff Engineer",
            "Quillmark Technologies",
            "2021-09-01",
            nullptr,
            true},
        EntryCase{{L("Project Manager", 10, true), "Tindell Logistics", "Jan 2020 – Present"},
                  "Project Manager",
                  "Tindell Logistics",
                  "2020-01-01",
                  nullptr,
                  true},
        // A title that starts with a word of an achievement ("Lead",
        // "Test") is still a title.
        EntryCase{{"Lead Analyst, Corvane Bank", "Sep 2021 – Present"},
                  "Lead Analyst",
                  "Corvane Bank",
                  "2021-09-01",
                  nullptr,
                  true},
        EntryCase{{"Staff Engineer, Quillmark Technologies", "Sep 2021 – Present"},
                  "Staff Engineer",
                  "Quillmark Technologies",
                  "2021-09-01",
                  nullptr,
                  true},
        EntryCase{{L("Platform Architect at Tindell Systems", 10, true), "Sept. 2020 to now"},
                  "Platform Architect",
                  "Tindell Systems",
                  "2020-09-01",
                  nullptr,
                  true}));

TEST(Experience, EmploymentTypeAndTheTotalOfPresentJobs) {
    const json r = parse(
        DocBuilder()
            .lines({L("Ana Silva", 20, true), L("Work History", 12, true),
                    "Data Scientist (Contract) — Birch & Stone Consulting", "Jan 2020 – Present",
                    "Analysed churn, with a team of 7", "Data Analyst — Brightwater Media",
                    "03/2017 – 12/2019", "Modelled the experimentation platform"})
            .doc(),
        "2026-12");
    ASSERT_EQ(r["experiences"].size(), 2u);
    EXPECT_EQ(r["experiences"][0]["employment_type"], "Contract");
    EXPECT_EQ(r["experiences"][0]["description"], "Analysed churn, with a team of 7.");
    EXPECT_TRUE(r["experiences"][1]["employment_type"].is_null());
    // Jan 2020 to Dec 2026 is 83 months, Mar 2017 to Dec 2019 33: 116 / 12.
    EXPECT_EQ(r["total_experience_years"], 9.7);
    // The same jobs measured in another month.
    EXPECT_EQ(parse(DocBuilder()
                        .lines({L("Ana Silva", 20, true), L("Experience", 12, true),
                                "Data Scientist — Lumen Labs", "Jan 2020 – Present"})
                        .doc(),
                    "2021-01")["total_experience_years"],
              1.0);
}

TEST(Experience, AnExportWithDurationsAndTheCompanyOnItsOwnLine) {
    const json r =
        parse(DocBuilder()
                  .lines({L("Marta Gómez", 20, true), L("Experience", 12, true),
                          L("Senior Recruiter", 10, true), "Telefónica · Full-time",
                          "Mar 2021 - Present · 3 yrs 10 mos", "Madrid, Community of Madrid, Spain",
                          "Hired 120 engineers a year", L("Recruiter", 10, true), "Indra",
                          "Jan 2018 - Feb 2021 (3 years 2 months)"})
                  .doc());
    // Company and type share a line split by a middle dot. The printed lengths ("3 yrs 10 mos")
    // and the place line must not reach the description, which is compared whole below.
    ASSERT_EQ(r["experiences"].size(), 2u) << r["experiences"].dump(1);
    const json& now = r["experiences"][0];
    EXPECT_EQ(now["job_title"], "Senior Recruiter");
    EXPECT_EQ(now["company_name"], "Telefónica");
    EXPECT_EQ(now["employment_type"], "Full-time");
    EXPECT_EQ(now["description"], "Hired 120 engineers a year.");
    const json& before = r["experiences"][1];
    EXPECT_EQ(before["job_title"], "Recruiter");
    EXPECT_EQ(before["company_name"], "Indra");
    EXPECT_EQ(before["end_date"], "2021-02-01");
}

TEST(Experience, OverlappingJobsCountEachMonthOnce) {
    const json r = parse(
        DocBuilder()
            .lines({L("Ana Silva", 20, true), L("Experience", 12, true), "Engineer — Acme Corp",
                    "2018 – 2021", "Consultant — Beta Labs", "2020 – 2022"})
            .doc());
    ASSERT_EQ(r["experiences"].size(), 2u);
    // Year ranges run from January to January: 36 months for the first job and 24 for the second,
    // with the 12 from January 2020 to January 2021 shared. 36 + 24 - 12 = 48 months, or 4.0
    // years.
    EXPECT_EQ(r["total_experience_years"], 4.0);  // 2018-01 to 2022-01, not 5 years
}

// "Employer | Title | Place" where the title's words are unknown: the part
// that ends in a legal form is the company, the other one the title; without
// a legal form the first part stays the title.
TEST(Experience, AnEmployerFirstBeforeAnUnknownTitle) {
    const struct {
        const char* line;
        const char* title;
        const char* company;
    } cases[] = {
        {"Vogel & Partner KG | Teamleiterin Konstruktion | Stuttgart\t04/2021 – 02/2024",
         "Teamleiterin Konstruktion", "Vogel & Partner KG"},
        {"Nordlicht Software AG | Softwareentwicklerin | Hamburg\tFeb. 2019 – Jan. 2021",
         "Softwareentwicklerin", "Nordlicht Software AG"},
        {"Teamleiterin Data Science — Stadtwerke Kiel\tAug. 2023 – Juni 2025",
         "Teamleiterin Data Science", "Stadtwerke Kiel"},
        {"Harbour Bank plc | Relationship Lead | Leeds\tMar 2018 – Jun 2020", "Relationship Lead",
         "Harbour Bank plc"},
    };
    // A tab sets the dates off from the heading's parts, and a third part is a place that must
    // reach neither field. The line with a dash and no place has no legal form in it, so its first
    // part stays the title.
    for (const auto& c : cases) {
        const json r = parse(DocBuilder()
                                 .lines({L("Ana Silva", 20, true), L("Experience", 12, true),
                                         c.line, "• Ran the weekly planning meeting."})
                                 .doc());
        ASSERT_EQ(r["experiences"].size(), 1u) << c.line << r["experiences"].dump(1);
        EXPECT_EQ(r["experiences"][0]["job_title"], c.title) << c.line;
        EXPECT_EQ(r["experiences"][0]["company_name"], c.company) << c.line;
    }
}

// Where neither part of an entry's heading has a word that tells the title
// from the employer, the document's other entries tell the order: each
// document sets its entries one way.
TEST(Experience, EntriesWithUnknownWordsFollowTheDocumentsOrder) {
    const struct {
        const char* name;
        std::vector<L> lines;
        std::vector<std::pair<const char*, const char*>> expected;  // title, company
    } cases[] = {
        {"employer first on one line",
         {"Nordlicht Software AG | Data Scientist | Hamburg\t02/2023 – heute",
          "• Aufbau einer Datenplattform.",
          "Stadtwerke Kiel | Softwareentwicklerin | Berlin\t09/2019 – 01/2023",
          "• Entwicklung eines Prognosemodells."},
         {{"Data Scientist", "Nordlicht Software AG"},
          {"Softwareentwicklerin", "Stadtwerke Kiel"}}},
        {"employer's line above the title's line",
         {L("Construcciones Herrera S.A., Madrid", 10, true),
          "Contable sénior\t06/2024 – actualidad", "• Cierre contable mensual.",
          L("Clínica San Rafael, Sevilla", 10, true), "Contable\t03/2021 – 04/2024",
          "• Preparación de la auditoría anual."},
         {{"Contable sénior", "Construcciones Herrera S.A."}, {"Contable", "Clínica San Rafael"}}},
        {"title first",
         {"Data Analyst — Harbour Bank plc\tJan 2022 – Present", "• Built the risk dashboards.",
          "Contable — Clínica San Rafael\tMar 2019 – Dec 2021", "• Closed the monthly accounts."},
         {{"Data Analyst", "Harbour Bank plc"}, {"Contable", "Clínica San Rafael"}}},
    };
    // In the first document the opening entry has a legal form and a known title, which settles
    // employer before title; the second entry, with neither clue, is read the same way. The other
    // two documents check that order with the employer on a line of its own, and the opposite
    // order.
    for (const auto& c : cases) {
        std::vector<L> lines = {L("Ana Silva", 20, true), L("Experience", 12, true)};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        const json r = parse(DocBuilder().lines(lines).doc());
        ASSERT_EQ(r["experiences"].size(), c.expected.size()) << c.name << r["experiences"].dump(1);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(r["experiences"][i]["job_title"], c.expected[i].first) << c.name;
            EXPECT_EQ(r["experiences"][i]["company_name"], c.expected[i].second) << c.name;
        }
    }
}

// An employer's line that ends in a legal form ("S.L.", "SARL", "OHG") is a
// heading line, however many words it holds.
TEST(Experience, AnEmployersLineWithALegalFormUnderTheTitle) {
    const struct {
        const char* title;
        const char* employer;
        const char* company;
    } cases[] = {
        {"Contable", "Navarro y Ortega Asesores S.L.,", "Navarro y Ortega Asesores S.L."},
        {"Chargée de clientèle", "Cabinet Morel et Fils de Lyon SARL",
         "Cabinet Morel et Fils de Lyon SARL"},
        {"Buchhalterin", "Schneider und Söhne Bau OHG,", "Schneider und Söhne Bau OHG"},
    };
    // The dates stand above and the place below, so the employer's line has to be found between
    // title and place. A comma at its end is cut, while the full stop that belongs to "S.L."
    // stays. The seven words of the longest one, small words among them, could pass for a
    // sentence.
    for (const auto& c : cases) {
        const json r = parse(DocBuilder()
                                 .lines({L("Ana Silva", 20, true), L("Experience", 12, true),
                                         "05/2020 – 02/2022", L(c.title, 10, true), c.employer,
                                         "Bilbao", "• Cierre contable mensual de tres sociedades."})
                                 .doc());
        ASSERT_EQ(r["experiences"].size(), 1u) << c.employer << r["experiences"].dump(1);
        EXPECT_EQ(r["experiences"][0]["job_title"], c.title) << c.employer;
        EXPECT_EQ(r["experiences"][0]["company_name"], c.company) << c.employer;
    }
}

// A column of dates so narrow that a range takes three lines, or that its
// "since" stands over its date, each piece read at the head of a line of the
// entry beside it: the pieces are one range again, the lines keep the rest.
TEST(Experience, ARangeInPiecesAtTheHeadsOfThreeLines) {
    const struct {
        const char* name;
        std::vector<L> lines;
        struct Job {
            const char* title;
            const char* company;
            const char* start;
            const char* end;  // nullptr: current
        };
        std::vector<Job> jobs;
    } cases[] = {
        {"Spanish, long month names",
         {"agosto 2019 – Contable sénior, Clínica San Rafael, Barcelona",
          "noviembre Cierre contable mensual de tres sociedades.", "2022",
          "noviembre Contable, Navarro y Ortega Asesores S.L., Barcelona",
          "2017 – agosto Preparación de la auditoría anual.", "2019"},
         {{"Contable sénior", "Clínica San Rafael", "2019-08-01", "2022-11-01"},
          {"Contable", "Navarro y Ortega Asesores S.L.", "2017-11-01", "2019-08-01"}}},
        {"French, since over its date",
         {"depuis Ingénieur logiciel senior, Atelier Numérique Mireille, Toulouse",
          "06/2025 Développement de l'API de suivi des colis.",
          "06/2023 – Ingénieur logiciel, Transports Garnier SA, Paris",
          "06/2025 Réduction de 30 % du temps de réponse du portail client."},
         {{"Ingénieur logiciel senior", "Atelier Numérique Mireille", "2025-06-01", nullptr},
          {"Ingénieur logiciel", "Transports Garnier SA", "2023-06-01", "2025-06-01"}}},
    };
    // The Spanish pieces "agosto 2019 –", "noviembre" and "2022" join to one range, 2019-08-01 to
    // 2022-11-01, and the next three to 2017-11-01 to 2019-08-01. The line "2022" is used up whole
    // by its piece. In the French document "depuis" takes the date under it and leaves the job
    // open at its end, while "06/2023 –" and "06/2025" make a closed range.
    for (const auto& c : cases) {
        std::vector<L> lines = {L("Ana Silva", 20, true), L("Experience", 12, true)};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        const json r = parse(DocBuilder().lines(lines).doc());
        ASSERT_EQ(r["experiences"].size(), c.jobs.size()) << c.name << r["experiences"].dump(1);
        for (std::size_t i = 0; i < c.jobs.size(); ++i) {
            const json& e = r["experiences"][i];
            EXPECT_EQ(e["job_title"], c.jobs[i].title) << c.name;
            EXPECT_EQ(e["company_name"], c.jobs[i].company) << c.name;
            EXPECT_EQ(e["start_date"], c.jobs[i].start) << c.name;
            // A null pointer marks a current job. It must be turned into JSON null here, since
            // making a json text from a null char pointer would be undefined.
            EXPECT_EQ(e["end_date"], c.jobs[i].end ? json(c.jobs[i].end) : json(nullptr)) << c.name;
        }
    }
}

TEST(Experience, TableRowsBoundTheItems) {
    DocBuilder b;
    b.lines({L("Ana Silva", 18, true), L("Work Experience", 13, true)});
    // The row with the column titles holds no date and must not become an entry.
    b.row(0, {{"Period"}, {"Role / Employer"}, {"Highlights"}});
    b.row(1, {{"2020-11 to 2023-06"},
              {"Digital Marketing Manager", "Orion Telecom", "Copenhagen, Denmark"},
              {"• Launched a newsletter programme", "• Planned product launch campaigns"}});
    b.row(2,
          {{"2017-02 to 2020-07"}, {"Marketing Specialist", "Vectra Labs"}, {"• Ran paid search"}});
    const json r = parse(b.doc());
    // Each dated row is one entry put together from its three cells, with the dates from the
    // first, title and employer from the second and the description from the third.
    ASSERT_EQ(r["experiences"].size(), 2u) << r["experiences"].dump();
    EXPECT_EQ(r["experiences"][0]["job_title"], "Digital Marketing Manager");
    EXPECT_EQ(r["experiences"][0]["company_name"], "Orion Telecom");
    EXPECT_EQ(r["experiences"][0]["description"],
              "Launched a newsletter programme. Planned product launch campaigns.");
    EXPECT_EQ(r["experiences"][1]["company_name"], "Vectra Labs");
    EXPECT_EQ(r["experiences"][1]["end_date"], "2020-07-01");
}

TEST(LayoutTable, OneRowHoldingTheSidebarAndTheMainColumn) {
    DocBuilder b;
    // Same shape as a row of a job table, but its cells hold whole sections with headings. Treated
    // as one entry, the row would tie the contact details and both jobs together.
    b.row(0, {{L("Contact", 12, true), "ana@example.com", "+351 912 345 678", "Lisbon, Portugal",
               L("Skills", 12, true), "Python, SQL, Tableau"},
              {L("Ana Silva", 20, true), L("Experience", 12, true), "Analyst — Acme Corp",
               "2021 – Present", "• Built the monthly report", "Intern — Beta Labs", "2019 – 2020",
               L("Education", 12, true), "BSc Economics, University of Porto, 2016 – 2019",
               "MSc Statistics, University of Lisbon, 2019 – 2021"}});
    const json r = parse(b.doc());
    EXPECT_EQ(r["name"], "Ana Silva");
    EXPECT_EQ(r["email"], "ana@example.com");
    EXPECT_THAT(skills_of(r), ElementsAre("Python", "SQL", "Tableau"));
    ASSERT_EQ(r["experiences"].size(), 2u) << r["experiences"].dump(1);
    EXPECT_EQ(r["experiences"][1]["company_name"], "Beta Labs");
    ASSERT_EQ(r["educations"].size(), 2u) << r["educations"].dump(1);
    EXPECT_EQ(r["educations"][1]["college_name"], "University of Lisbon");
}

// ---- education, projects, certifications ------------------------------------------------

TEST(Education, DegreeFieldCollegeYearsAndGrade) {
    const json r =
        parse(DocBuilder()
                  .lines({L("Ana Silva", 20, true), L("Academic Background", 12, true),
                          "B.Sc. in Computer Science", "University of Edinburgh, 2013 – 2017",
                          "GPA 3.8/4.0", "Master of Business Administration in Finance",
                          "École Polytechnique (2018 – 2020); Magna Cum Laude",
                          "Bachelor of Arts, Economics — Politecnico di Milano, 2010"})
                  .doc());
    // The six lines are three entries of different length: three lines, two and one. A degree
    // begins each of them.
    ASSERT_EQ(r["educations"].size(), 3u) << r["educations"].dump();
    const json& a = r["educations"][0];
    // Short forms of degrees are written out, and what follows "in" or a comma is the field.
    // "Business Administration" stays in the degree, so the field there is Finance.
    EXPECT_EQ(a["degree"], "Bachelor of Science");
    EXPECT_EQ(a["field_of_study"], "Computer Science");
    EXPECT_EQ(a["college_name"], "University of Edinburgh");
    EXPECT_EQ(a["start_year"], 2013);
    EXPECT_EQ(a["end_year"], 2017);
    EXPECT_EQ(a["grade"], "GPA 3.8/4.0");
    const json& b = r["educations"][1];
    EXPECT_EQ(b["degree"], "Master of Business Administration");
    EXPECT_EQ(b["field_of_study"], "Finance");
    EXPECT_EQ(b["college_name"], "École Polytechnique");
    EXPECT_EQ(b["grade"], "Magna Cum Laude");
    const json& c = r["educations"][2];
    EXPECT_EQ(c["field_of_study"], "Economics");
    EXPECT_EQ(c["college_name"], "Politecnico di Milano");
    // A single year is taken as the year of finishing, so the start stays null.
    EXPECT_TRUE(c["start_year"].is_null());
    EXPECT_EQ(c["end_year"], 2010);
}

TEST(Education, ABoldCourseNamingACertificateIsAnEntryNotAHeading) {
    const json r =
        parse(DocBuilder()
                  .lines({L("Ishaan Varkey", 20, true), L("Education", 12, true),
                          L("Postgraduate Certificate in Data Analytics", 10, true),
                          "Tindell University, 2019 – 2020", L("B.Sc. Physics", 10, true),
                          "Corvane College, 2015 – 2018", L("Certifications", 12, true),
                          "Corvane Cloud Practitioner, 2021"})
                  .doc());
    // "Certificate" is a word of another section and the line is bold, but a course with its
    // college and years below it is an entry. Read as a heading it would move both degrees out of
    // education.
    ASSERT_EQ(r["educations"].size(), 2u) << r["educations"].dump(1);
    EXPECT_EQ(r["educations"][0]["college_name"], "Tindell University");
    EXPECT_EQ(r["educations"][0]["end_year"], 2020);
    EXPECT_EQ(r["educations"][0]["degree"], "Postgraduate Certificate");
    EXPECT_EQ(r["educations"][0]["field_of_study"], "Data Analytics");
    EXPECT_EQ(r["educations"][1]["college_name"], "Corvane College");
    EXPECT_EQ(r["educations"][1]["degree"], "Bachelor of Science");
    ASSERT_EQ(r["certifications"].size(), 1u) << r["certifications"].dump(1);
}

TEST(Education, FieldInBracketsAndTheCollegeAfterADash) {
    const json r =
        parse(DocBuilder()
                  .lines({L("Priya Raghunathan", 20, true), L("Education", 12, true),
                          "MBA (Marketing) – Symbiosis Institute of Business Management, "
                          "Pune – 2017 – 68%",
                          "B.Com – University of Mumbai – 2014"})
                  .doc());
    ASSERT_EQ(r["educations"].size(), 2u) << r["educations"].dump(1);
    // The dash parts college, place, year and grade here, and the comma does so too: the college
    // ends before ", Pune". The bracket after the degree gives the field. A percentage is a grade,
    // and the lone year 2014 the end of the course.
    EXPECT_EQ(r["educations"][0]["field_of_study"], "Marketing");
    EXPECT_EQ(r["educations"][0]["college_name"], "Symbiosis Institute of Business Management");
    EXPECT_EQ(r["educations"][0]["grade"], "68%");
    EXPECT_EQ(r["educations"][1]["degree"], "Bachelor of Commerce");
    EXPECT_EQ(r["educations"][1]["college_name"], "University of Mumbai");
    EXPECT_EQ(r["educations"][1]["end_year"], 2014);
}

// A grade after the college and a comma is the grade, not part of the
// college's name, in words or in figures.
TEST(Education, AGradeAfterTheCollegeAndAComma) {
    const struct {
        const char* line;
        const char* college;
        const char* grade;
    } cases[] = {
        {"2017 – 2019 Master of Science Data Science, King's College London, First Class Honours",
         "King's College London", "First Class Honours"},
        {"2013 – 2016 Bachelor of Science Wirtschaftsinformatik, Universität Hamburg, 1,7",
         "Universität Hamburg", "1,7"},
        {"2012 – 2016 Grado en Derecho, Universidad de Sevilla, Sevilla, 8,2",
         "Universidad de Sevilla", "8,2"},
        {"2011 – 2014 BA History, University of York, York, UK, GPA 3.7/4.0", "University of York",
         "GPA 3.7/4.0"},
    };
    // In "1,7" and "8,2" the comma is the decimal sign, while elsewhere in the same line it parts
    // the pieces, so splitting at each comma would break the grade in two. A town after the
    // college, with or without a country, belongs to neither value.
    for (const auto& c : cases) {
        const json r = parse(
            DocBuilder().lines({L("Ana Silva", 20, true), L("Education", 12, true), c.line}).doc());
        ASSERT_EQ(r["educations"].size(), 1u) << c.line << r["educations"].dump(1);
        EXPECT_EQ(r["educations"][0]["college_name"], c.college) << c.line;
        EXPECT_EQ(r["educations"][0]["grade"], c.grade) << c.line;
    }
}

// A college whose name holds no word that names a school ("INSA Lyon") is
// the plain piece after the degree on its line; a grade's word wrapped onto
// the next line is no college.
TEST(Education, ACollegeWithoutASchoolsWord) {
    const struct {
        std::vector<L> lines;
        const char* college;
        const char* field;
    } cases[] = {
        {{"2015–2019 Diplôme d'ingénieur Informatique, INSA Lyon, Mention bien"},
         "INSA Lyon",
         "Informatique"},
        {{"Diplôme d'ingénieur Informatique, INSA Lyon, 2016 – 2019, Mention", "bien"},
         "INSA Lyon",
         "Informatique"},
        {{"2014 – 2016 Master Systèmes d'information, Sciences Po Lyon"},
         "Sciences Po Lyon",
         "Systèmes d'information"},
    };
    // With no telling word in the name, its place in the line is the clue. In the second document
    // the line ends in "Mention" and "bien" stands alone below; taking that line for a college
    // would replace the true one. The degree's own words are kept apart from the field, as in
    // "Diplôme d'ingénieur" and "Informatique".
    for (const auto& c : cases) {
        std::vector<L> lines = {L("Ana Silva", 20, true), L("Formation", 12, true)};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        const json r = parse(DocBuilder().lines(lines).doc());
        ASSERT_EQ(r["educations"].size(), 1u) << c.lines[0].text << r["educations"].dump(1);
        EXPECT_EQ(r["educations"][0]["college_name"], c.college) << c.lines[0].text;
        EXPECT_EQ(r["educations"][0]["field_of_study"], c.field) << c.lines[0].text;
    }
}

// OCR drops the accent of a capital ("Ecole" for "École"): a college read
// by OCR gets it back; text that a document printed so stays as printed.
TEST(Education, ACapitalsAccentThatOcrDroppedComesBack) {
    const struct {
        parser::TextSource source;
        const char* line;
        const char* college;
    } cases[] = {
        {parser::TextSource::ocr, "2016 – 2019 Bachelor of Engineering, Ecole Polytechnique",
         "École Polytechnique"},
        {parser::TextSource::ocr, "2012 – 2014 Master, Ecole des Hautes Etudes Commerciales",
         "École des Hautes Études Commerciales"},
        {parser::TextSource::ocr, "2010 – 2013 BSc Physics, University of Ecoleville",
         "University of Ecoleville"},
        {parser::TextSource::docx, "2016 – 2019 Bachelor of Engineering, Ecole Polytechnique",
         "Ecole Polytechnique"},
    };
    for (const auto& c : cases) {
        Document doc =
            DocBuilder().lines({L("Ana Silva", 20, true), L("Education", 12, true), c.line}).doc();
        // Set after doc(), which marks its copy as docx. The source is the one input that differs
        // between the first and the last case, and the accent comes back for OCR alone.
        doc.source = c.source;
        const json r = parse(doc);
        ASSERT_EQ(r["educations"].size(), 1u) << c.line << r["educations"].dump(1);
        EXPECT_EQ(r["educations"][0]["college_name"], c.college) << c.line;
    }
}

TEST(Certifications, ANameAloneThenItsIssuerWithTheDate) {
    const json r = parse(DocBuilder()
                             .lines({L("Ana Silva", 20, true), L("Certifications", 12, true),
                                     "AWS Certified Developer", "Amazon Web Services — Jan 2024",
                                     "Certified ScrumMaster (CSM)", "Scrum Alliance, 2019",
                                     "PMP — PMI, 2020", "Expires: 2026"})
                             .doc());
    // Six lines give three certificates. An issuer with a date joins the name above it, a line
    // holding name, issuer and year stands for itself, and "Expires: 2026" belongs to the
    // certificate just before it.
    ASSERT_EQ(r["certifications"].size(), 3u) << r["certifications"].dump(1);
    EXPECT_EQ(r["certifications"][0]["issuing_organization"], "Amazon Web Services");
    EXPECT_EQ(r["certifications"][0]["issue_date"], "2024-01-01");
    EXPECT_EQ(r["certifications"][1]["certificate_name"], "Certified ScrumMaster (CSM)");
    EXPECT_TRUE(r["certifications"][1]["expiry_date"].is_null());
    EXPECT_EQ(r["certifications"][2]["certificate_name"], "PMP");
    EXPECT_EQ(r["certifications"][2]["issuing_organization"], "PMI");
    EXPECT_EQ(r["certifications"][2]["expiry_date"], "2026-01-01");
}

TEST(Certifications, ALevelAfterADashBelongsToTheName) {
    const json r = parse(DocBuilder()
                             .lines({L("Jordan Lee", 20, true), L("Certifications", 12, true),
                                     "AWS Certified Developer – Associate (2020)"})
                             .doc());
    ASSERT_EQ(r["certifications"].size(), 1u);
    // A dash can part name and issuer, as in the test before, but "Associate" is a level of the
    // certificate. No issuer is left then, and the field is null; the year in brackets is the
    // issue date.
    EXPECT_EQ(r["certifications"][0]["certificate_name"], "AWS Certified Developer – Associate");
    EXPECT_TRUE(r["certifications"][0]["issuing_organization"].is_null());
    EXPECT_EQ(r["certifications"][0]["issue_date"], "2020-01-01");
}

TEST(ProjectsAndCertifications, NamesLinksToolsIssuersAndExpiry) {
    const json r = parse(
        DocBuilder()
            .lines({L("Ana Silva", 20, true), L("Projects", 12, true),
                    "Anchor CLI https://github.com/asilva/harbor-cli",
                    "Designed a payments API for a hackathon.", "Technologies: Terraform, C++",
                    "Summit Tracker", "Optimised a microservice platform.",
                    L("Certifications", 12, true),
                    "AWS Certified Solutions Architect – Associate — Amazon Web Services, Jan "
                    "2024 (expires Jan 2027)",
                    "https://credentials.example.org/aws/1234",
                    "Certified ScrumMaster (CSM), Scrum Alliance, Dec 2019"})
            .doc());
    // The link on the name's line is cut off the name, and the "Technologies:" line goes to the
    // tools. "Summit Tracker" follows as a plain line without bold, bullet or link and must still
    // open a second project.
    ASSERT_EQ(r["projects"].size(), 2u) << r["projects"].dump();
    EXPECT_EQ(r["projects"][0]["project_name"], "Anchor CLI");
    EXPECT_EQ(r["projects"][0]["project_url"], "https://github.com/asilva/harbor-cli");
    EXPECT_EQ(r["projects"][0]["tech_stack"], "Terraform, C++");
    EXPECT_EQ(r["projects"][1]["project_name"], "Summit Tracker");
    EXPECT_TRUE(r["projects"][1]["tech_stack"].is_null());
    ASSERT_EQ(r["certifications"].size(), 2u) << r["certifications"].dump();
    const json& aws = r["certifications"][0];
    // Two dashes: the level behind the first stays in the name and the issuer follows the second.
    // "expires" inside the bracket tells the second date from the date of issue.
    EXPECT_EQ(aws["certificate_name"], "AWS Certified Solutions Architect – Associate");
    EXPECT_EQ(aws["issuing_organization"], "Amazon Web Services");
    EXPECT_EQ(aws["issue_date"], "2024-01-01");
    EXPECT_EQ(aws["expiry_date"], "2027-01-01");
    // The link stands alone on the line below and belongs to the certificate above it.
    EXPECT_EQ(aws["credential_url"], "https://credentials.example.org/aws/1234");
    EXPECT_EQ(r["certifications"][1]["issuing_organization"], "Scrum Alliance");
    EXPECT_TRUE(r["certifications"][1]["expiry_date"].is_null());
    // The project's repository is no profile link.
    EXPECT_TRUE(r["github_url"].is_null());
}

TEST(Projects, DatesAndToolsBesideTheNameAreNoPartOfIt) {
    const json r =
        parse(DocBuilder()
                  .lines({L("Ana Silva", 20, true), L("Projects", 12, true), "Atlas (2022)",
                          "Built a tracker.", "Orbit | Mar 2021 | React, Node.js", "A game."})
                  .doc());
    ASSERT_EQ(r["projects"].size(), 2u) << r["projects"].dump(1);
    // A year in brackets is a date and is cut from the name. In the other project the bars part
    // name, date and tools, so the tools come without a "Technologies:" label.
    EXPECT_EQ(r["projects"][0]["project_name"], "Atlas");
    EXPECT_EQ(r["projects"][1]["project_name"], "Orbit");
    EXPECT_EQ(r["projects"][1]["tech_stack"], "React, Node.js");
    EXPECT_EQ(r["projects"][1]["description"], "A game.");
}

// Lines with their places on the page, as the PDF reader gives them: the
// joining of wrapped lines needs the column's edge.
Document laid_out(const std::vector<std::tuple<std::string, double, double, bool>>& lines) {
    // The tuple holds the text, its left and right edge and whether it is bold. The lines share
    // one body block, so joining them is left to the parser.
    Document doc;
    doc.source = parser::TextSource::pdf_text;
    doc.body_font_size = 9;
    doc.blocks.push_back({BlockKind::body, {}});
    double y = 60;
    for (const auto& [text, x0, x1, bold] : lines) {
        parser::Line l;
        l.text = text;
        l.x0 = x0;
        l.x1 = x1;
        l.y0 = y;
        l.y1 = y + 9;
        l.font_size = bold ? 12 : 9;
        l.bold = bold;
        l.heading_style = bold;
        doc.blocks.back().lines.push_back(l);
        y += 12;
    }
    return doc;
}

TEST(WrappedLines, JoinedAtTheColumnsEdgeButNotAfterALink) {
    // The longest line reaches 480, which puts the column's edge there. The link's line ends at
    // 478 but must not be joined to the next, as a link closes its line. "Built the settlement
    // service" ends at 476, close to the edge, so "three banks." is its continuation. "Anchor CLI"
    // ends at 250 and stays a name of its own.
    const json r = parse(laid_out({
        {"Ana Silva", 200, 300, true},
        {"Projects", 200, 260, true},
        {"Comet Tracker — https://github.com/asilva/nebula-tracker", 200, 478, false},
        {"Streamlined the reconciliations for a charity.", 200, 420, false},
        {"Anchor CLI", 200, 250, false},
        {"Built the settlement service that clears card payments for", 200, 476, false},
        {"three banks.", 200, 255, false},
        {"Tech: Kafka, Go, Postgres with a long tail of other things to fill", 200, 480, false},
    }));
    ASSERT_EQ(r["projects"].size(), 2u) << r["projects"].dump(1);
    EXPECT_EQ(r["projects"][0]["project_name"], "Comet Tracker");
    EXPECT_EQ(r["projects"][0]["project_url"], "https://github.com/asilva/nebula-tracker");
    EXPECT_EQ(r["projects"][0]["description"], "Streamlined the reconciliations for a charity.");
    EXPECT_EQ(r["projects"][1]["description"],
              "Built the settlement service that clears card payments for three banks.");
}

TEST(Record, EveryKeyTheStoreReadsEvenForAnEmptyDocument) {
    // A document without blocks still gives the full set of keys: null for single values, an empty
    // array for lists. Code that reads the record can so look a key up without asking first
    // whether it is there.
    const json r = parse(Document{});
    for (const char* key :
         {"name", "email", "phone", "current_location", "total_experience_years", "linkedin_url",
          "github_url", "portfolio_url", "profile_summary", "notice_period"})
        EXPECT_TRUE(r.contains(key) && r[key].is_null()) << key;
    for (const char* key : {"experiences", "educations", "projects", "certifications", "skills"})
        EXPECT_TRUE(r[key].is_array() && r[key].empty()) << key;
}

}  // namespace

// The PDF reader on PDFs drawn by cairo: lines from word boxes, columns and
// sidebars in reading order, right-aligned dates on their job line, table
// cells of word-processor exports, fonts (bold, size), ligatures; and the
// refusals: password-protected, truncated, garbage, no text layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "extract/extract.h"
#include "extract_test_support.h"
#include "test_documents.h"
#include "test_support.h"

namespace {

using namespace test_documents;
using parser::Block;
using parser::BlockKind;
using parser::Document;
using parser::Failure;
using parser::Line;
using testing::ElementsAre;
using testing::ElementsAreArray;

using extract_test::all_texts;
using extract_test::Extracted;
using extract_test::texts;

// The options come before the kind here, the other way round from the helper in the DOCX tests, so
// that a test can pass options and leave the kind at pdf.
Extracted extract(const std::string& bytes, const parser::ExtractOptions& options = {},
                  parser::DocumentKind kind = parser::DocumentKind::pdf) {
    return extract_test::extract_bytes(bytes, "resume.pdf", kind, options);
}

// Lines of text set one under the other from (x, y) at the given pitch.
void column(PdfPage& page, double x, double y, double pitch, const std::vector<std::string>& lines,
            double size = 10, bool bold = false) {
    // Line i stands at y + i * pitch: nine lines from 120 at a pitch of 14 end at 232. The y
    // counted up here is the function's own copy, so a caller can use the same start for a second
    // column.
    for (const std::string& text : lines) {
        page.emplace_back(text, x, y, size, bold);
        y += pitch;
    }
}

// For such a run x is the right edge, not the left: the flag set after adding it tells the drawing
// code to end the text there. Texts of different lengths then line up on the right, as dates at a
// right margin do.
void flush_right(PdfPage& page, const std::string& text, double right, double y) {
    page.emplace_back(text, right, y, 10);
    page.back().flush_right = true;
}

// This list and the next serve both as what is drawn and as what is expected, so a change to a
// line needs no second edit.
const std::vector<std::string> LEFT_COLUMN = {
    "Experience",
    "Senior Engineer at Acme Corp",
    "Built the billing platform used by",
    "twelve teams across three offices",
    "Engineer at Initech",
    "Kept the reporting service running",
    "through two data centre moves",
    "Education",
    "BSc Computer Science, Uni Leeds",
};
const std::vector<std::string> RIGHT_COLUMN = {
    "Projects",
    "Ledger: an open source accounting",
    "tool with four hundred users",
    "Certifications",
    "AWS Solutions Architect Associate",
    "Languages",
    "English, German, Polish",
};

TEST(PdfLayout, TwoColumnsAreReadOneAfterTheOther) {
    // Two equal columns under a full-width header, in one font; the pitch of
    // each column is its own (a heading takes extra space before it).
    for (double right_pitch : {13.0, 14.0}) {
        // The right column starts at 127, half a line below the left one. At a pitch of 14 its
        // lines stay midway between their neighbours; at 13 they drift until they are nearly
        // level, as with 205 against 204 in the seventh line. The columns have to be kept apart in
        // both cases.
        PdfPage page;
        page.emplace_back("Jane Doe", 50, 60, 20, true);
        // The double spaces between the parts come back as single ones in the expected text.
        page.emplace_back("jane.doe@example.org  +44 20 7946 0958  London", 50, 84, 10);
        column(page, 50, 120, 14, LEFT_COLUMN);
        column(page, 320, 127, right_pitch, RIGHT_COLUMN);
        Extracted e = extract(text_pdf({page}));
        ASSERT_EQ(e.failure, Failure::none) << e.detail;
        ASSERT_EQ(e.doc.blocks.size(), 3u) << testing::PrintToString(all_texts(e.doc));
        EXPECT_THAT(texts(e.doc.blocks[0]),
                    ElementsAre("Jane Doe", "jane.doe@example.org +44 20 7946 0958 London"));
        EXPECT_THAT(texts(e.doc.blocks[1]), ElementsAreArray(LEFT_COLUMN));
        EXPECT_THAT(texts(e.doc.blocks[2]), ElementsAreArray(RIGHT_COLUMN));
        // Two columns of like width are both body text. Neither counts as a sidebar, although one
        // stands beside the other.
        EXPECT_EQ(e.doc.blocks[1].kind, BlockKind::body);
        EXPECT_EQ(e.doc.blocks[2].kind, BlockKind::body);
    }
}

TEST(PdfLayout, SidebarOnEitherSideIsItsOwnBlock) {
    const std::vector<std::string> sidebar = {"Contact", "jane@example.org", "+1 415 555 0134",
                                              "Skills",  "C++ | Python",     "Kubernetes | SQL"};
    const std::vector<std::string> main = {
        "Profile",
        "Platform engineer with ten years of building payment systems.",
        "Experience",
        "Staff Engineer, Northwind Traders",
        "Led the move of the ledger to an event store with zero downtime.",
        "Senior Engineer, Contoso",
        "Cut the nightly batch from six hours to forty minutes."};
    // The same page is drawn twice with the columns swapped: the sidebar starts at 30 beside a
    // main column at 190, or at 430 beside one at 30. The sidebar is also smaller and tighter, 8.5
    // at a pitch of 12 against 10 at 15.
    for (bool sidebar_left : {true, false}) {
        PdfPage page;
        double sidebar_x = sidebar_left ? 30 : 430;
        double main_x = sidebar_left ? 190 : 30;
        page.emplace_back("Jane Doe", sidebar_left ? 30 : 30, 50, 22, true);
        column(page, sidebar_x, 100, 12, sidebar, 8.5);
        column(page, main_x, 100, 15, main, 10);
        Extracted e = extract(text_pdf({page}));
        ASSERT_EQ(e.failure, Failure::none) << e.detail;
        ASSERT_EQ(e.doc.blocks.size(), 3u) << testing::PrintToString(all_texts(e.doc));
        EXPECT_THAT(texts(e.doc.blocks[0]), ElementsAre("Jane Doe"));
        // Columns come left to right after the name, whatever their kind. A sidebar on the left is
        // therefore block 1 and one on the right is block 2; the kind marks it as a sidebar but
        // does not move it.
        const Block& first = e.doc.blocks[1];
        const Block& second = e.doc.blocks[2];
        const Block& side = sidebar_left ? first : second;
        const Block& body = sidebar_left ? second : first;
        EXPECT_EQ(side.kind, BlockKind::sidebar) << sidebar_left;
        EXPECT_EQ(body.kind, BlockKind::body) << sidebar_left;
        EXPECT_THAT(texts(side), ElementsAreArray(sidebar));
        EXPECT_THAT(texts(body), ElementsAreArray(main));
    }
}

// A wide white gap can part two columns or merely a job from its dates. Here it must not split the
// page: each date or place is joined to the text at its own height with one space, and the whole
// page remains a single block.
TEST(PdfLayout, RightAlignedDatesStayOnTheirLine) {
    PdfPage page;
    page.emplace_back("Experience", 56, 80, 12, true);
    page.emplace_back("Senior Engineer, Acme Corp", 56, 100, 10, true);
    // The date ends at 540 and shares the height 100 with the job title. The description below
    // runs across the gap, which is a hint that there are no two columns here.
    flush_right(page, "Jan 2020 – Present", 540, 100);
    page.emplace_back("Built the billing platform that serves every team in the company today", 56,
                      114, 10);
    page.emplace_back("Engineer, Initech", 56, 134, 10, true);
    flush_right(page, "Mar 2016 – Dec 2019", 540, 134);
    page.emplace_back("Kept the reporting service running through two moves of the data centre", 56,
                      148, 10);
    // Education without descriptions: date and degree lines alone, so that
    // nothing crosses the white between them for several rows; these years
    // stand at a tab stop, not flush right.
    page.emplace_back("Education", 56, 180, 12, true);
    page.emplace_back("MSc Computer Science, ETH Zurich", 56, 200, 10);
    // These years begin at 470, so their left edges line up just as the lines of a real second
    // column would. Three such rows follow one another at 200, 214 and 228.
    page.emplace_back("2014 – 2016", 470, 200, 10);
    page.emplace_back("BSc Mathematics, University of Leeds", 56, 214, 10);
    page.emplace_back("2011 – 2014", 470, 214, 10);
    page.emplace_back("Exchange year, Uppsala University", 56, 228, 10);
    page.emplace_back("2012 – 2013", 470, 228, 10);
    // Places flush right, no dates among them.
    page.emplace_back("Volunteering", 56, 260, 12, true);
    page.emplace_back("Mentor, Code Club", 56, 280, 10);
    flush_right(page, "Leeds, UK", 540, 280);
    page.emplace_back("Treasurer, Chess Society", 56, 294, 10);
    flush_right(page, "York, UK", 540, 294);
    page.emplace_back("Coach, Junior Football", 56, 308, 10);
    flush_right(page, "Hull, UK", 540, 308);
    Extracted e = extract(text_pdf({page}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_THAT(
        all_texts(e.doc),
        ElementsAre("Experience", "Senior Engineer, Acme Corp Jan 2020 – Present",
                    "Built the billing platform that serves every team in the company today",
                    "Engineer, Initech Mar 2016 – Dec 2019",
                    "Kept the reporting service running through two moves of the data centre",
                    "Education", "MSc Computer Science, ETH Zurich 2014 – 2016",
                    "BSc Mathematics, University of Leeds 2011 – 2014",
                    "Exchange year, Uppsala University 2012 – 2013", "Volunteering",
                    "Mentor, Code Club Leeds, UK", "Treasurer, Chess Society York, UK",
                    "Coach, Junior Football Hull, UK"));
    // One block shows that no column was split off, even for a part of the page; the joined texts
    // alone would not tell.
    ASSERT_EQ(e.doc.blocks.size(), 1u);
}

TEST(PdfLayout, WordProcessorTableIsReadCellByCell) {
    // A table exported from a word processor: dates and employer on the left,
    // role and achievements on the right, rows starting level on both sides.
    PdfPage page;
    page.emplace_back("Work History", 56, 70, 13, true);
    // The start heights of the two rows. The right cell of the first row has four lines, the last
    // at 139, and the next row starts at 170: a step of 31 against 13 within a cell, which parts
    // the rows on both sides.
    const double rows[] = {100, 170};
    const std::vector<std::vector<std::string>> left = {{"2019 – 2023", "Acme Corp", "Berlin"},
                                                        {"2016 – 2019", "Initech", "Austin, TX"}};
    const std::vector<std::vector<std::string>> right = {
        {"Senior Engineer", "Built the billing platform", "Mentored four engineers",
         "Ran the on-call rota"},
        {"Engineer", "Kept reporting running", "Wrote the deploy tooling"}};
    // Both cells of a row start at the same height but differ in length, three lines against four
    // in the first row. A level start is what makes this a table and not two free columns.
    for (std::size_t r = 0; r < 2; ++r) {
        column(page, 56, rows[r], 13, left[r]);
        column(page, 220, rows[r], 13, right[r]);
    }
    Extracted e = extract(text_pdf({page}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    ASSERT_EQ(e.doc.blocks.size(), 5u) << testing::PrintToString(all_texts(e.doc));
    EXPECT_THAT(texts(e.doc.blocks[0]), ElementsAre("Work History"));
    // Block 0 is the heading, then the cells follow in pairs: row 0 is blocks 1 and 2, row 1 is
    // blocks 3 and 4.
    for (std::size_t r = 0; r < 2; ++r) {
        const Block& l = e.doc.blocks[1 + 2 * r];
        const Block& rt = e.doc.blocks[2 + 2 * r];
        EXPECT_EQ(l.kind, BlockKind::table_cell);
        EXPECT_EQ(rt.kind, BlockKind::table_cell);
        EXPECT_THAT(texts(l), ElementsAreArray(left[r]));
        EXPECT_THAT(texts(rt), ElementsAreArray(right[r]));
        // The position is read from the first line of the left cell and from the last line of the
        // right one, so it has to be set beyond a cell's first line.
        EXPECT_EQ(l.lines.front().table_row, static_cast<int>(r));
        EXPECT_EQ(l.lines.front().table_column, 0);
        EXPECT_EQ(rt.lines.back().table_row, static_cast<int>(r));
        EXPECT_EQ(rt.lines.back().table_column, 1);
    }
}

// The period and the role are read as one cell: "2021 – 2024" joins "Data Engineer", which stands
// at the same height, and the highlights form the second cell. Reading column by column instead
// would put the highlights of both jobs after both roles.
TEST(PdfLayout, ThreeColumnTableKeepsEachJobTogether) {
    // Period | Role / Employer | Highlights, as a word processor exports a
    // table: each row's highlights stay with its role, and the period stays
    // on the role's first line.
    PdfPage page;
    page.emplace_back("Work Experience", 56, 70, 13, true);
    page.emplace_back("Period", 56, 100, 10, true);
    page.emplace_back("Role / Employer", 170, 100, 10, true);
    page.emplace_back("Highlights", 340, 100, 10, true);
    // The first job's lines stand at 124, 137 and 150, and the second starts at 175. That step of
    // 25 is less than two lines of 13, so the rows lie closer together than in the two-column
    // table above.
    column(page, 56, 124, 13, {"2021 – 2024"});
    column(page, 170, 124, 13, {"Data Engineer", "Vectra Labs", "Munich"});
    column(page, 340, 124, 13, {"• Built the lakehouse", "• Cut query costs by 30%"});
    column(page, 56, 175, 13, {"2018 – 2021"});
    column(page, 170, 175, 13, {"Analyst", "Orion Telecom", "Lisbon"});
    column(page, 340, 175, 13,
           {"• Ran the churn model", "• Wrote the KPI pack", "• Trained six analysts"});
    Extracted e = extract(text_pdf({page}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_THAT(
        all_texts(e.doc),
        ElementsAre("Work Experience", "Period Role / Employer", "Highlights",
                    "2021 – 2024 Data Engineer", "Vectra Labs", "Munich", "• Built the lakehouse",
                    "• Cut query costs by 30%", "2018 – 2021 Analyst", "Orion Telecom", "Lisbon",
                    "• Ran the churn model", "• Wrote the KPI pack", "• Trained six analysts"));
    // The title, two header cells and two cells for each of the two jobs make seven blocks. The
    // check also guards the indexing from the end below.
    ASSERT_GE(e.doc.blocks.size(), 7u);
    const Block& highlights = e.doc.blocks[e.doc.blocks.size() - 1];
    EXPECT_EQ(highlights.kind, BlockKind::table_cell);
    // The highlights are drawn as the third column but numbered 1, since period and role together
    // are column 0. The block before them is that job's role cell and must have the same row
    // number.
    EXPECT_EQ(highlights.lines.front().table_column, 1);
    EXPECT_EQ(highlights.lines.front().table_row,
              e.doc.blocks[e.doc.blocks.size() - 2].lines.front().table_row);
}

// Calls the layout step directly with hand-made boxes, as such values could hardly be drawn into a
// PDF. The broken words must vanish without taking their neighbours with them.
TEST(PdfLayout, OddWordBoxesAreDroppedNotTrusted) {
    // Boxes as a damaged file may give them: not finite, inverted, empty,
    // far off the page; beside them real words on a page-wide row.
    auto word = [](std::string text, double x0, double y0, double x1, double y1) {
        parser::PageWord w;
        w.text = std::move(text);
        w.x0 = x0;
        w.y0 = y0;
        w.x1 = x1;
        w.y1 = y1;
        w.font_size = 10;
        return w;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Where the line is drawn: the word at 1e9 is dropped, while "wide" at 50000 is odd but kept.
    // "Jane" and "Doe" are 4 points apart and become one line. A word that is just a space gives
    // no line.
    std::vector<parser::PageWord> words = {
        word("ghost", nan, 10, 20, 20),      word("inverted", 50, 30, 40, 40),
        word(" ", 60, 100, 70, 110),         word("far", 1e9, 100, 1e9 + 10, 110),
        word("Jane", 56, 100, 80, 110),      word("Doe", 84, 100, 100, 110),
        word("wide", 50000, 100, 50020, 110)};
    // Eight rows with a word at 56 and another at 90000, which leaves a gap far wider than any
    // page. The layout has to cope with that width, and these words count as real.
    for (int i = 0; i < 8; ++i) {
        words.push_back(word("line" + std::to_string(i), 56, 130 + 14 * i, 90, 140 + 14 * i));
        words.push_back(word("far" + std::to_string(i), 90000, 130 + 14 * i, 90030, 140 + 14 * i));
    }
    std::vector<Block> blocks = parser::layout_page(words, 0);
    std::vector<std::string> texts_seen;
    for (const Block& b : blocks)
        for (const Line& l : b.lines) texts_seen.push_back(l.text);
    ASSERT_FALSE(texts_seen.empty());
    // The far column is a column of its own, 90000 points away; the words
    // with broken boxes are gone.
    EXPECT_EQ(texts_seen.front(), "Jane Doe");
    // "Jane Doe", the eight near lines, "wide" and the eight far lines make 18. Joining across the
    // gap would give fewer, and a kept broken word would give more.
    EXPECT_EQ(texts_seen.size(), 1u + 8u + 1u + 8u);
    for (const std::string& t : texts_seen) {
        EXPECT_EQ(t.find("ghost"), std::string::npos);
        EXPECT_EQ(t.find("inverted"), std::string::npos);
        // Compared as a whole and not searched for, because "far0" to "far7" are expected in the
        // result.
        EXPECT_NE(t, "far");
    }
}

TEST(PdfText, LetterSpacedHeadingReadsAsWords) {
    // Letters set one by one with wide tracking, as design tools write
    // spaced-out headings: half an em and more, the PDF library gives one
    // word per letter.
    for (double tracking : {6.0, 10.0}) {
        PdfPage page;
        page.emplace_back("WORK EXPERIENCE", 56, 80, 12, true);
        page.back().letter_spacing = tracking;
        page.emplace_back("Senior Engineer at Acme Corp", 56, 100, 10);
        // The counter-example: single letters that are words of their own. Joining them as if they
        // were a spaced heading would give "AB testing".
        page.emplace_back("A B testing and C programming", 56, 114, 10);
        Extracted e = extract(text_pdf({page}));
        ASSERT_EQ(e.failure, Failure::none) << e.detail;
        EXPECT_THAT(all_texts(e.doc), ElementsAre("WORK EXPERIENCE", "Senior Engineer at Acme Corp",
                                                  "A B testing and C programming"))
            << tracking;
    }
}

TEST(PdfText, FontsPagesAndNormalisedText) {
    PdfPage first;
    first.emplace_back("Jane Doe", 56, 60, 24, true);
    // The line holds three things to put right: ligatures, which become plain letters, a no-break
    // space, which becomes a normal one, and a zero-width space, which disappears. Left as they
    // are, a search for "Efficient" or "workflows" would miss the line.
    first.emplace_back("Eﬃcient oﬃce workﬂows\u00A0and\u200B more", 56, 100, 10);
    first.emplace_back("• Cut costs by 20%", 66, 114, 10);
    first.emplace_back("SKILLS", 56, 140, 12, true, "DejaVu Serif");
    PdfPage second;
    second.emplace_back("References on request", 56, 60, 10);
    Extracted e = extract(text_pdf({first, second}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_EQ(e.doc.source, parser::TextSource::pdf_text);
    EXPECT_EQ(e.doc.page_count, 2);
    EXPECT_THAT(all_texts(e.doc),
                ElementsAre("Jane Doe", "Efficient office workflows and more", "• Cut costs by 20%",
                            "SKILLS", "References on request"));
    const Line& name = e.doc.blocks[0].lines[0];
    EXPECT_TRUE(name.bold);
    EXPECT_NEAR(name.font_size, 24, 0.6);
    // A PDF has no paragraph styles as Word has, so the flag has to come from the look of the
    // line: the name is bold and 24 points, while the plain line at 10 points does not get it.
    EXPECT_TRUE(name.heading_style);
    EXPECT_EQ(name.page, 0);
    EXPECT_NEAR(name.x0, 56, 1.5);
    // Heights grow downwards, so y0 is the top of the box. The text is drawn at a height of 60,
    // and the box must reach above that and extend below 55; the exact edges depend on the font.
    EXPECT_LT(name.y0, 60);
    EXPECT_GT(name.y1, 55);
    const Line& text = e.doc.blocks[0].lines[1];
    EXPECT_FALSE(text.bold);
    EXPECT_NEAR(text.font_size, 10, 0.6);
    EXPECT_FALSE(text.heading_style);
    // The fourth line of the same block, after the name, the text and the bullet. The change of
    // font and size does not start a new block.
    const Line& skills = e.doc.blocks[0].lines[3];
    EXPECT_TRUE(skills.bold);
    EXPECT_TRUE(skills.all_caps);
    EXPECT_EQ(e.doc.blocks.back().lines.back().page, 1);
    // Three of the five lines are set at 10, and the large name does not pull the value up. It is
    // compared exactly, while the sizes of single lines are allowed to be 0.6 off.
    EXPECT_DOUBLE_EQ(e.doc.body_font_size, 10);
}

TEST(PdfText, ReadsAtMostThirtyPages) {
    std::vector<PdfPage> pages;
    for (int i = 1; i <= 32; ++i) {
        // The lines differ by their number alone and stand at the same place on every page, much
        // like a page footer. At a height of 400 they are in the middle of the page, so they must
        // not be merged as one.
        pages.push_back({PdfRun("Part " + std::to_string(i) + " of the file", 56, 400, 10)});
    }
    Extracted e = extract(text_pdf(pages));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    // The page count tells the file's real length, 32, and not how many pages were read. Going
    // past the limit is not a failure: the first 30 pages are returned.
    EXPECT_EQ(e.doc.page_count, 32);
    std::vector<std::string> all = all_texts(e.doc);
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front(), "Part 1 of the file");
    EXPECT_EQ(all.back(), "Part 30 of the file");
}

TEST(PdfText, RepeatedPageHeaderAndFooterAreKeptOnce) {
    // The header at 40 and the footer at 815 return on every page. The footer's number changes,
    // yet "Page 2 of 3" and "Page 3 of 3" still count as repeats of the first.
    auto page = [](int n, const std::string& first_line) {
        PdfPage p;
        p.emplace_back("Jane Doe | jane.doe@example.org | +44 20 7946 0958", 56, 40, 9);
        p.emplace_back(first_line, 56, 120, 10);
        // This line repeats at the same place as well, but in the middle of the page, where a
        // résumé may well say the same thing twice. It is kept all three times.
        p.emplace_back("Engineer 2019 – 2021", 56, 400, 10);
        p.emplace_back("Page " + std::to_string(n) + " of 3", 270, 815, 8);
        return p;
    };
    Extracted e = extract(text_pdf({page(1, "Profile"), page(2, "Experience"), page(3, "Skills")}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_THAT(all_texts(e.doc),
                ElementsAre("Jane Doe | jane.doe@example.org | +44 20 7946 0958", "Profile",
                            "Engineer 2019 – 2021", "Page 1 of 3", "Experience",
                            "Engineer 2019 – 2021", "Skills", "Engineer 2019 – 2021"));
    EXPECT_EQ(e.doc.blocks.front().kind, BlockKind::page_header);
    // The kept footer stays with page 0, after that page's body and before the text of the second
    // page. It is block 2 because the two body lines share block 1.
    EXPECT_EQ(e.doc.blocks[2].kind, BlockKind::page_footer);
    EXPECT_EQ(e.doc.blocks[2].lines.front().page, 0);
}

// A PDF that reads without trouble as it stands, so that what happens to it in the tests below is
// due to the password or the cut.
std::string simple_pdf() {
    PdfPage page;
    page.emplace_back("Jane Doe", 56, 60, 20, true);
    page.emplace_back("jane.doe@example.org", 56, 90, 10);
    return text_pdf({page});
}

TEST(PdfText, OwnerPasswordOnlyIsRead) {
    // Only restricted (no user password): it opens for anyone, so it is read.
    Extracted e = extract(encrypt_pdf(simple_pdf(), ""));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_THAT(all_texts(e.doc), ElementsAre("Jane Doe", "jane.doe@example.org"));
}

// As in the DOCX tests, one refused input and its reason, but without a kind, since these cases
// are all read as PDF. The name ends up in the test's name and must be unique, of letters, digits
// and underscores.
struct RefusalCase {
    std::string name;
    std::string bytes;
    parser::ExtractOptions options;
    Failure expected;
};

// Stops the reader from falling back to OCR, so that a page without a text layer ends as no text.
// With OCR on, the image of a name could be read and the case would not be refused.
parser::ExtractOptions no_ocr() {
    parser::ExtractOptions o;
    o.allow_ocr = false;
    return o;
}

const std::vector<RefusalCase>& refusal_cases() {
    // The garbage case starts with a PDF header, so it claims to be a PDF and is expected as
    // damaged rather than as an unsupported format. The table is built once and kept, so
    // references to its entries stay valid.
    static const std::vector<RefusalCase> cases = {
        {"password", encrypt_pdf(simple_pdf(), "s3cret"), {}, Failure::encrypted},
        {"truncated", truncated(simple_pdf(), 0.4), {}, Failure::damaged},
        {"garbage_after_header", "%PDF-1.7\n" + garbage(30000), {}, Failure::damaged},
        {"image_only_without_ocr", image_pdf({{{"Jane Doe", 56, 60, 20, true}}}), no_ocr(),
         Failure::no_text},
        {"empty_page_without_ocr", text_pdf({{}}), no_ocr(), Failure::no_text},
    };
    return cases;
}

class PdfRefusal : public testing::TestWithParam<int> {};

// The index runs from 0 to the size of the table, so the lookup stays in range. Besides the
// reason, a refusal has to give a detail text and must not hand over blocks read before it failed.
TEST_P(PdfRefusal, IsRefusedWithItsReason) {
    const RefusalCase& c = refusal_cases()[static_cast<std::size_t>(GetParam())];
    Extracted e = extract(c.bytes, c.options);
    EXPECT_EQ(e.failure, c.expected) << c.name << ": " << e.detail;
    EXPECT_FALSE(e.detail.empty()) << c.name;
    EXPECT_TRUE(e.doc.blocks.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PdfRefusal, testing::Range(0, static_cast<int>(refusal_cases().size())),
    [](const testing::TestParamInfo<int>& param_info) {
        return refusal_cases()[static_cast<std::size_t>(param_info.param)].name;
    });

TEST(PdfReader, LinkAnnotationsBringTheirTargetsToTheLinesUnderThem) {
    PdfPage page;
    page.emplace_back("Anne Dubois", 40, 60, 18, true);
    page.emplace_back("anne-dubois", 40, 90, 10);
    // The link belongs to the run added last, so it has to be set before the next run is added.
    page.back().link = "https://www.linkedin.com/in/anne-dubois-4711";
    // Drawn at the same height as the handle before it but 260 points further right. The two may
    // be read as one line with both links or as two lines with one each, and the test accepts
    // either.
    page.emplace_back("adubois", 300, 90, 10);
    page.back().link = "https://github.com/adubois";
    page.emplace_back("E-mail", 40, 110, 10);
    page.back().link = "mailto:anne.dubois@example.org";
    page.emplace_back("Plain line", 40, 130, 10);
    Extracted e = extract(text_pdf({page}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    std::vector<std::string> row_links, mail_links, plain_links;
    for (const Block& b : e.doc.blocks) {
        for (const Line& l : b.lines) {
            // Neither handle contains the other, so both are searched for. If they share a line,
            // the single condition makes sure its links are collected once and not twice.
            if (l.text.find("adubois") != std::string::npos ||
                l.text.find("anne-dubois") != std::string::npos)
                row_links.insert(row_links.end(), l.links.begin(), l.links.end());
            if (l.text == "E-mail") mail_links = l.links;
            if (l.text == "Plain line") plain_links = l.links;
        }
    }
    // Sorting makes the comparison independent of the order in which the links were found;
    // "github" then comes before "www".
    std::sort(row_links.begin(), row_links.end());
    EXPECT_THAT(row_links, ElementsAre("https://github.com/adubois",
                                       "https://www.linkedin.com/in/anne-dubois-4711"));
    EXPECT_THAT(mail_links, ElementsAre("mailto:anne.dubois@example.org"));
    EXPECT_TRUE(plain_links.empty());
}

}  // namespace

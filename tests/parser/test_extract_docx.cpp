// The DOCX reader on documents made as Word writes them: page header first,
// the body in order, tables cell by cell, text boxes once, styles and run
// bold; and the refusals: zip bombs (declared and lying), too many entries,
// archives that hold no Word document, encrypted Office files, damage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

using extract_test::all_texts;
using extract_test::Extracted;
using extract_test::find_line;
using extract_test::texts;

// Sends the bytes through the shared extract_bytes under one fixed file name, so that calls differ
// in content, kind and options alone. The kind defaults to docx; a refusal case passes unknown
// when the caller is to claim no format.
Extracted extract(const std::string& bytes, parser::DocumentKind kind = parser::DocumentKind::docx,
                  const parser::ExtractOptions& options = {}) {
    return extract_test::extract_bytes(bytes, "resume.docx", kind, options);
}

// One document holds every kind of block this reader tells apart, so order and block kind are
// checked together. The thirteen expected lines fall into nine blocks: the header, two body lines,
// four table cells with 1, 2, 1 and 2 lines, a text box with two lines, a last body line and the
// footer. The footer comes at the very end, after the whole body.
TEST(DocxReader, ReadsHeaderBodyTableAndTextBoxOnceInOrder) {
    DocxContent content;
    content.header = {{"Jane Doe | jane.doe@example.org | +1 415 555 0134"}};
    content.footer = {{"Page 1"}};
    // The text box is built with its fallback copy, so its words stand twice in the markup and
    // must come out once. The last paragraph is a list item, which is read with a bullet in front
    // of its text.
    content.body = {
        DocxParagraph{"Jane Doe", "Title"},
        DocxParagraph{"Experience", "Heading1"},
        DocxTable{{{{{"2019 – 2023"}}, {{"Senior Engineer", "", true}, {"Acme Corp, Berlin"}}},
                   {{{"2016 – 2019"}}, {{"Engineer", "", true}, {"Initech"}}}}},
        DocxTextBox{{{"Skills", "Heading2"}, {"C++, Python"}}, true},
        DocxParagraph{"Led the payments team", "", false, true},
    };
    content.pages = 2;
    Extracted e = extract(docx(content));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_EQ(e.doc.source, parser::TextSource::docx);
    EXPECT_EQ(e.doc.page_count, 2);
    EXPECT_THAT(all_texts(e.doc),
                ElementsAre("Jane Doe | jane.doe@example.org | +1 415 555 0134", "Jane Doe",
                            "EXPERIENCE", "2019 – 2023", "Senior Engineer", "Acme Corp, Berlin",
                            "2016 – 2019", "Engineer", "Initech", "Skills", "C++, Python",
                            "• Led the payments team", "Page 1"));

    // This has to be an ASSERT: the checks below index blocks up to 8, and with fewer blocks they
    // would read past the end of the vector.
    ASSERT_EQ(e.doc.blocks.size(), 9u);
    EXPECT_EQ(e.doc.blocks[0].kind, BlockKind::page_header);
    EXPECT_EQ(e.doc.blocks[1].kind, BlockKind::body);
    // Blocks 2 to 5 are the cells, row by row and left to right within a row, so block 3 is the
    // right cell of the first row. Both of its paragraphs stay in that one block.
    for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(e.doc.blocks[i].kind, BlockKind::table_cell) << i;
    EXPECT_THAT(texts(e.doc.blocks[3]), ElementsAre("Senior Engineer", "Acme Corp, Berlin"));
    EXPECT_EQ(e.doc.blocks[6].kind, BlockKind::text_box);
    EXPECT_EQ(e.doc.blocks[7].kind, BlockKind::body);
    EXPECT_EQ(e.doc.blocks[8].kind, BlockKind::page_footer);

    const Line* initech = find_line(e.doc, "Initech");
    ASSERT_NE(initech, nullptr);
    // Rows and columns count from 0, so Initech, in the second row and second column, is at 1, 1.
    EXPECT_EQ(initech->table_row, 1);
    EXPECT_EQ(initech->table_column, 1);
    const Line* skills = find_line(e.doc, "C++, Python");
    ASSERT_NE(skills, nullptr);
    // A line outside a table carries row -1, which keeps it apart from the real row 0. The text
    // box directly follows the table here, so a row number left over from the last cell would
    // show.
    EXPECT_EQ(skills->table_row, -1);
}

// Bold, size and caps may come from the paragraph's style or from the run itself, and both ways
// are tried. The heading flag does not hang on a heading style by name: the bold line in the
// Strong style and the directly formatted bold line have it too, while the plain line does not.
TEST(DocxReader, StylesGiveHeadingsBoldSizeAndCaps) {
    DocxContent content;
    content.body = {
        DocxParagraph{"Jane Doe", "Title"},
        DocxParagraph{"Work history", "Heading1"},
        DocxParagraph{"Projects", "Heading2"},
        DocxParagraph{"Senior Engineer at Acme", "Strong"},
        DocxParagraph{"Plain text of a description that runs on.", ""},
        DocxParagraph{"Big direct text", "", true, false, 16},
    };
    Extracted e = extract(docx(content));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    struct Expect {
        std::string text;
        bool bold;
        double size;
        bool heading;
        bool caps;
    };
    // Lines are looked up by the text as read, so the second row must be spelled in capitals
    // although the paragraph was written as "Work history". The ASSERT on the pointer ends the
    // loop at a missing line, since the checks after it read through that pointer.
    for (const Expect& x : std::vector<Expect>{
             {"Jane Doe", true, 20, true, false},
             {"WORK HISTORY", true, 14, true, true},  // caps from the style, size from it
             {"Projects", true, 12, true, false},     // caps switched off by the derived style
             {"Senior Engineer at Acme", true, 11, true, false},
             {"Plain text of a description that runs on.", false, 11, false, false},
             {"Big direct text", true, 16, true, false},
         }) {
        const Line* line = find_line(e.doc, x.text);
        ASSERT_NE(line, nullptr) << x.text;
        EXPECT_EQ(line->bold, x.bold) << x.text;
        EXPECT_DOUBLE_EQ(line->font_size, x.size) << x.text;
        EXPECT_EQ(line->heading_style, x.heading) << x.text;
        EXPECT_EQ(line->all_caps, x.caps) << x.text;
    }
    // Of the six lines, two are set at 11 and the sizes 20, 14, 12 and 16 occur once, so one big
    // title or heading must not move the body size.
    EXPECT_DOUBLE_EQ(e.doc.body_font_size, 11);
}

TEST(DocxReader, LinksFieldsBreaksAndTrackedChangesAreReadAsShown) {
    // Four ways in which Word wraps or hides text, one per paragraph: a field, a hyperlink, a
    // content control and a tracked deletion. In the first three the visible text lies deeper in
    // the markup than in a plain paragraph and must still be reached.
    DocxParagraph field("jane.doe@example.org");
    field.field_link = true;
    DocxParagraph link("github.com/janedoe");
    link.hyperlink = true;
    DocxParagraph control("Jane Doe");
    control.content_control = true;
    DocxParagraph edited("Senior Engineer");
    edited.deleted = " (draft)";
    DocxContent content;
    // The fourth paragraph gives two lines: the tab turns "Acme Corp" and "Berlin" into two fields
    // on one line, and the break puts the dates on the next. That is why five paragraphs make six
    // lines.
    content.body = {control, field, link, DocxParagraph{"Acme Corp\tBerlin\nJan 2020 - Present"},
                    edited};
    Extracted e = extract(docx(content));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    // The field's code (HYPERLINK "mailto:...") and the deleted text are not
    // shown by Word, so they are not read; a break starts a new line; a tab
    // between two pieces of text parts two fields.
    EXPECT_THAT(all_texts(e.doc),
                ElementsAre("Jane Doe", "jane.doe@example.org", "github.com/janedoe",
                            "Acme Corp | Berlin", "Jan 2020 - Present", "Senior Engineer"));
}

// A tab is read by what stands around it. Between two texts it becomes " | ", and two tabs in a
// row still give one bar. After a label ending in a colon it becomes a space, so "Phone:" keeps
// its number. At the start or end of a line it leaves nothing. The same holds in the page header
// and in list items.
TEST(DocxReader, ATabPartsTwoFieldsButNotALabelFromItsValue) {
    DocxContent content;
    content.header = {{"Anne Dubois\t+1 613 555 0170"}};
    content.body = {DocxParagraph{"Data Engineer\t\tAcme Corp\tJan 2020 – Present"},
                    DocxParagraph{"Phone:\t+1 613 555 0170"}, DocxParagraph{"\tIndented line\t"},
                    DocxParagraph{"Python\tSQL", "", false, true}};
    Extracted e = extract(docx(content));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_THAT(all_texts(e.doc),
                ElementsAre("Anne Dubois | +1 613 555 0170",
                            "Data Engineer | Acme Corp | Jan 2020 – Present",
                            "Phone: +1 613 555 0170", "Indented line", "• Python | SQL"));
}

TEST(DocxReader, HyperlinksBringTheirTargetsToTheirLines) {
    // A handle after an icon, a word standing for the address, and a field
    // link: the page shows none of the targets in full.
    DocxParagraph handle("\uF08C anne-dubois");
    handle.hyperlink = true;
    handle.link_target = "https://www.linkedin.com/in/anne-dubois-4711";
    DocxParagraph mail("E-mail");
    mail.hyperlink = true;
    mail.link_target = "mailto:anne.dubois@example.org";
    DocxParagraph header_link("GitHub");
    header_link.hyperlink = true;
    header_link.link_target = "https://github.com/adubois";
    // No link target is set for this field. The target expected below, "mailto:portfolio", comes
    // from the field code, which the document builder makes from the paragraph's text.
    DocxParagraph field("portfolio");
    field.field_link = true;
    DocxContent content;
    content.header = {header_link};
    content.body = {DocxParagraph{"Anne Dubois", "Title"}, handle, mail, field,
                    DocxParagraph{"Plain line"}};
    Extracted e = extract(docx(content));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    // A missing line gives a one-element list that names it, not an empty list. Otherwise the last
    // check, that the plain line has no links, would also pass if that line had been lost.
    const auto links_of = [&](const std::string& text) {
        const Line* line = find_line(e.doc, text);
        return line ? line->links : std::vector<std::string>{"(no line " + text + ")"};
    };
    EXPECT_THAT(links_of("\u2022 anne-dubois"),
                ElementsAre("https://www.linkedin.com/in/anne-dubois-4711"));
    EXPECT_THAT(links_of("E-mail"), ElementsAre("mailto:anne.dubois@example.org"));
    EXPECT_THAT(links_of("GitHub"), ElementsAre("https://github.com/adubois"));
    EXPECT_THAT(links_of("portfolio"), ElementsAre("mailto:portfolio"));
    EXPECT_TRUE(links_of("Plain line").empty());
}

TEST(DocxReader, DeepNestingIsCutOffNotFollowed) {
    // Tables nested a hundred thousand deep: followed one call per level, the
    // reader would run out of stack. What stands outside them is still read.
    const int depth = 100000;
    std::string body = "<w:p><w:r><w:t>Jane Doe</w:t></w:r></w:p>";
    // A level opens three elements, so 300,000 are open by the time the inner paragraph starts.
    // They are closed again in full, which keeps the XML well formed: what is tested is depth, not
    // damage.
    for (int i = 0; i < depth; ++i) body += "<w:tbl><w:tr><w:tc>";
    body += "<w:p><w:r><w:t>deep</w:t></w:r></w:p>";
    for (int i = 0; i < depth; ++i) body += "</w:tc></w:tr></w:tbl>";
    body += "<w:p><w:r><w:t>Engineer</w:t></w:r></w:p>";
    std::string xml =
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body>" +
        body + "</w:body></w:document>";
    // The archive holds the main document part and nothing else, so this also shows that a
    // document without styles, headers or properties is read.
    Extracted e = extract(zip_of({{"word/document.xml", xml}}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    // "Engineer" stands after the nest, so the reader must not merely stop at the depth limit: it
    // has to skip to the end of the outer table and go on. The text inside the nest is given up
    // without a failure.
    EXPECT_THAT(all_texts(e.doc), ElementsAre("Jane Doe", "Engineer"));
}

// Without the fallback copy the text stands in the markup once. A reader that avoids doubles by
// reading the fallback alone would lose it.
TEST(DocxReader, TextBoxWithoutFallbackIsReadToo) {
    DocxContent content;
    content.body = {DocxTextBox{{{"jane@example.org"}}, false}};
    Extracted e = extract(docx(content));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_THAT(all_texts(e.doc), ElementsAre("jane@example.org"));
}

// Unlike repeated headers on PDF pages, equal text in the header and the body is not merged: the
// name comes out twice, once from each place.
TEST(DocxReader, HeaderLinesRepeatedInTheBodyAreKeptInTheBody) {
    DocxContent content;
    content.header = {{"Jane Doe"}};
    content.body = {DocxParagraph{"Jane Doe"}};
    Extracted e = extract(docx(content));
    ASSERT_EQ(e.failure, Failure::none);
    EXPECT_THAT(all_texts(e.doc), ElementsAre("Jane Doe", "Jane Doe"));
}

// One refused input with the reason expected for it. The name also becomes part of the test's
// name, so it must be unique in the table and hold nothing but letters, digits and underscores.
struct RefusalCase {
    std::string name;
    std::string bytes;
    parser::DocumentKind kind;
    parser::ExtractOptions options;
    Failure expected;
};

// A cap of 2 MiB lets the samples stay small: the 8 MiB bombs are four times over it, and the 256
// KiB one in the last test is an eighth of it.
parser::ExtractOptions small_cap() {
    parser::ExtractOptions o;
    o.docx_max_uncompressed = 2 * 1024 * 1024;
    return o;
}

// With the limit at 100, the archive of 150 entries is too large by its count of entries, not by
// its bytes.
parser::ExtractOptions few_entries() {
    parser::ExtractOptions o;
    o.docx_max_entries = 100;
    return o;
}

std::string one_paragraph_docx(const std::string& text) {
    DocxContent content;
    content.body = {DocxParagraph{text}};
    return docx(content);
}

// The parameter is an index into refusal_cases(), so the test carries a number and the file bytes
// stay in the one shared table.
class DocxRefusal : public testing::TestWithParam<int> {};

// The table is built on the first call and then kept, so the references handed out stay valid to
// the end of the run. GoogleTest needs its size to register the tests, so the samples are made
// even when a filter runs other tests.
const std::vector<RefusalCase>& refusal_cases() {
    // The expected reasons draw a line worth keeping: a sound archive without a Word document is
    // unsupported, while an archive cut in half, or one whose document XML ends with its elements
    // still open, is damaged.
    static const std::vector<RefusalCase> cases = {
        {"declared_bomb", docx_bomb(8 * 1024 * 1024, false), parser::DocumentKind::docx,
         small_cap(), Failure::too_large},
        {"lying_bomb", docx_bomb(8 * 1024 * 1024, true), parser::DocumentKind::docx, small_cap(),
         Failure::too_large},
        {"many_entries", docx_with_entries(150), parser::DocumentKind::docx, few_entries(),
         Failure::too_large},
        {"zip_without_document",
         zip_of({{"hello.txt", "hello"}}),
         parser::DocumentKind::docx,
         {},
         Failure::unsupported_format},
        {"encrypted_office",
         encrypted_office_file(),
         parser::DocumentKind::unknown,
         {},
         Failure::encrypted},
        {"garbage", garbage(20000), parser::DocumentKind::unknown, {}, Failure::unsupported_format},
        {"truncated_docx",
         truncated(one_paragraph_docx("Jane"), 0.5),
         parser::DocumentKind::docx,
         {},
         Failure::damaged},
        {"broken_document_xml",
         zip_of({{"word/document.xml", "<w:document><w:body><w:p>"}}),
         parser::DocumentKind::docx,
         {},
         Failure::damaged},
    };
    return cases;
}

TEST_P(DocxRefusal, IsRefusedWithItsReason) {
    const RefusalCase& c = refusal_cases()[static_cast<std::size_t>(GetParam())];
    Extracted e = extract(c.bytes, c.kind, c.options);
    EXPECT_EQ(e.failure, c.expected) << c.name << ": " << e.detail;
    // A refusal must explain itself and leave no half-read text behind: the detail is filled and
    // the document has no blocks.
    EXPECT_FALSE(e.detail.empty()) << c.name;
    EXPECT_TRUE(e.doc.blocks.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocxRefusal, testing::Range(0, static_cast<int>(refusal_cases().size())),
    [](const testing::TestParamInfo<int>& param_info) {
        // Without this function the tests would be named by index, and the numbers would shift
        // when a case is added in the middle of the table.
        return refusal_cases()[static_cast<std::size_t>(param_info.param)].name;
    });

TEST(DocxReader, BombUnderTheCapIsRead) {
    // The same markup below the cap reads, so the refusals above are the
    // cap's doing and not the markup's.
    Extracted e = extract(docx_bomb(256 * 1024, false), parser::DocumentKind::docx, small_cap());
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_EQ(all_texts(e.doc).front(), "bomb");
}

}  // namespace

// OCR of PDF pages without a text layer: image-only PDFs drawn by cairo,
// clean, crooked and speckled, read into lines in reading order with sizes
// from the boxes; a page with nothing on it ends as no text; a document
// mixing text and scanned pages reads both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "extract/extract.h"
#include "extract_test_support.h"
#include "test_documents.h"
#include "test_support.h"

namespace {

using namespace test_documents;
using parser::Document;
using parser::Failure;
using parser::Line;
using testing::HasSubstr;

using extract_test::Extracted;

// Reads the bytes as a PDF through the shared test helper. The default options leave OCR as
// ExtractOptions has it; the mixed document test passes its own options to turn OCR off.
Extracted extract(const std::string& bytes, const parser::ExtractOptions& options = {}) {
    return extract_test::extract_bytes(bytes, "scan.pdf", parser::DocumentKind::pdf, options);
}

// Flattens the blocks into one list in document order. The pointers lead into doc itself, so it
// must outlive the list and its blocks must not change meanwhile; a line's address also serves as
// its identity when two positions are compared.
std::vector<const Line*> lines(const Document& doc) {
    std::vector<const Line*> out;
    for (const auto& b : doc.blocks)
        for (const Line& l : b.lines) out.push_back(&l);
    return out;
}

// Gives the first line in document order that contains the part, or null when none does, so tests
// assert the pointer before reading through it. In the mixed document the name stands on two
// pages, and the earlier page's line is the one found.
const Line* line_with(const Document& doc, const std::string& part) {
    for (const Line* l : lines(doc))
        if (l->text.find(part) != std::string::npos) return l;
    return nullptr;
}

// The arguments of emplace_back are text, left edge, height on the page, size and bold. With a
// body of 12 the headings are drawn at 12 * 1.3 = 15.6, while the name stays at 26. The years
// share the height 175 with the job title but start at 440, so a reader that split at wide gaps
// would part them.
PdfPage resume_page(double body) {
    PdfPage page;
    page.emplace_back("Jane Doe", 60, 80, 26, true);
    page.emplace_back("jane.doe@example.org", 60, 110, body);
    page.emplace_back("Experience", 60, 150, body * 1.3, true);
    page.emplace_back("Senior Engineer, Acme Corp", 60, 175, body, true);
    page.emplace_back("2020 to 2024", 440, 175, body);
    page.emplace_back("Built the billing platform for every team", 60, 195, body);
    page.emplace_back("Education", 60, 235, body * 1.3, true);
    page.emplace_back("University of Leeds", 60, 260, body);
    return page;
}

// The name becomes the test's suffix, so it must be unique in the suite and hold only letters,
// digits and underscores.
struct ScanCase {
    std::string name;
    ScanOptions options;
};

class ScannedPage : public testing::TestWithParam<ScanCase> {};

TEST_P(ScannedPage, IsReadByOcrIntoLines) {
    Extracted e = extract(image_pdf({resume_page(12)}, GetParam().options));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_EQ(e.doc.source, parser::TextSource::ocr);
    const Line* name = line_with(e.doc, "Jane Doe");
    const Line* job = line_with(e.doc, "Senior Engineer");
    const Line* school = line_with(e.doc, "University of Leeds");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(job, nullptr);
    ASSERT_NE(school, nullptr);
    EXPECT_NE(line_with(e.doc, "Experience"), nullptr);
    // The flush-right years stay on the job line, and lines keep their order.
    EXPECT_THAT(job->text, HasSubstr("2020 to 2024"));
    std::vector<const Line*> all = lines(e.doc);
    auto at = [&](const Line* l) { return std::find(all.begin(), all.end(), l) - all.begin(); };
    EXPECT_LT(at(name), at(job));
    EXPECT_LT(at(job), at(school));
    // Sizes from the boxes: the name stands out, body lines come near 12 pt.
    EXPECT_NEAR(school->font_size, 12, 2.5);
    // 26 drawn against 12 is a ratio of about 2.2, so 1.6 leaves room for boxes measured a little
    // off.
    EXPECT_GT(name->font_size, 1.6 * school->font_size);
    EXPECT_FALSE(name->bold);  // bold is not known from a scan
    EXPECT_NEAR(name->x0, 60, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ScannedPage,
    testing::Values(ScanCase{"clean_200dpi", {200, 0, 0, 1}},
                    ScanCase{"crooked_speckled_150dpi", {150, 1.5, 0.004, 2}},
                    ScanCase{"crooked_other_way_300dpi", {300, -2.0, 0.001, 3}}),
    [](const testing::TestParamInfo<ScanCase>& param_info) { return param_info.param.name; });

TEST(Ocr, ScannedSidebarIsReadAsItsOwnBlock) {
    PdfPage page;
    page.emplace_back("Jane Doe", 40, 70, 24, true);
    const std::vector<std::string> side = {"Contact", "London", "Skills",
                                           "Python",  "Docker", "Terraform"};
    const std::vector<std::string> main = {"Experience",
                                           "Platform Engineer at Northwind",
                                           "Moved billing to a new event store",
                                           "Engineer at Contoso Retail",
                                           "Cut the nightly batch to forty minutes",
                                           "Education",
                                           "University of Leeds"};
    // Rows are 22 apart here and 19 in the main column, so after the shared first row at 120 the
    // two columns drift apart (142 against 139, 164 against 158) and lines cannot simply be paired
    // by height.
    for (std::size_t i = 0; i < side.size(); ++i) {
        page.emplace_back(side[i], 40, 120 + 22.0 * static_cast<double>(i), 11);
    }
    for (std::size_t i = 0; i < main.size(); ++i) {
        page.emplace_back(main[i], 200, 120 + 19.0 * static_cast<double>(i), 12);
    }
    Extracted e = extract(image_pdf({page}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    const parser::Block* sidebar = nullptr;
    const parser::Block* body = nullptr;
    for (const auto& b : e.doc.blocks) {
        for (const Line& l : b.lines) {
            // Each pointer is set by the last text of its column, compared whole: had the columns
            // been read across, the line would hold words of both and the pointer would stay null.
            if (l.text == "Terraform") sidebar = &b;
            if (l.text == "University of Leeds") body = &b;
        }
    }
    ASSERT_NE(sidebar, nullptr);
    ASSERT_NE(body, nullptr);
    EXPECT_NE(sidebar, body);
    EXPECT_EQ(sidebar->kind, parser::BlockKind::sidebar);
    ASSERT_EQ(sidebar->lines.size(), side.size());
    // The model for the whole Latin script may read a capital as its small
    // letter ("skills"); the lines and their order are what this is about.
    const auto lower = [](std::string text) {
        // tolower takes the value of an unsigned char; a negative char from an accented byte would
        // be undefined.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (std::size_t i = 0; i < side.size(); ++i)
        EXPECT_EQ(lower(sidebar->lines[i].text), lower(side[i]));
    EXPECT_EQ(body->lines.front().text, "Experience");
    std::string body_text;
    for (const Line& l : body->lines) body_text += l.text + " | ";
    EXPECT_EQ(body->lines.size(), main.size()) << body_text;
}

TEST(Ocr, EmailSurvivesAClearScan) {
    Extracted e = extract(image_pdf({resume_page(12)}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_NE(line_with(e.doc, "jane.doe@example.org"), nullptr);
}

// Resumes here are written in many languages: a scan keeps the accents of
// names and places; an address (where given) keeps its digits and dots, which
// the Latin script's model reads less surely than English's.
struct AccentCase {
    std::string name;
    std::string person;
    // Empty where the case does not check the address; the page then still shows a fixed one, so
    // the line keeps its shape.
    std::string email;
    std::string place;
    ScanOptions options;
};

class ScannedAccents : public testing::TestWithParam<AccentCase> {};

TEST_P(ScannedAccents, KeepTheirLettersAndTheAddressItsDigits) {
    const AccentCase& c = GetParam();
    PdfPage page;
    page.emplace_back(c.person, 60, 80, 26, true);
    page.emplace_back(
        (c.email.empty() ? std::string("maria@example.org") : c.email) + "  |  " + c.place, 60, 112,
        11);
    page.emplace_back("Experience", 60, 150, 15, true);
    page.emplace_back("Ingeniera de datos, Telefónica", 60, 175, 12, true);
    page.emplace_back("Education", 60, 215, 15, true);
    page.emplace_back("Universität Zürich", 60, 240, 12);
    Extracted e = extract(image_pdf({page}, c.options));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    std::string text;
    // The line break after each line means that a name or place split over two lines is not found.
    for (const Line* l : lines(e.doc)) text += l->text + "\n";
    EXPECT_THAT(text, HasSubstr(c.person));
    if (!c.email.empty()) {
        // The blank after the address is part of the check: the address must end where it was
        // drawn to end and not run into the bar beside it.
        EXPECT_THAT(text, HasSubstr(c.email + " "));
    }
    EXPECT_THAT(text, HasSubstr(c.place));
    EXPECT_THAT(text, HasSubstr("Universität Zürich"));
}

INSTANTIATE_TEST_SUITE_P(
    Scans, ScannedAccents,
    testing::Values(
        AccentCase{"spanish", "María José Núñez", "s.nunez1@example.com", "Málaga", {200, 0, 0, 5}},
        AccentCase{"danish", "Søren Ødegård", "", "Århus", {200, 0.8, 0.001, 6}},
        AccentCase{"german", "Jürgen Müller", "", "München", {150, -0.6, 0, 7}}),
    [](const testing::TestParamInfo<AccentCase>& param_info) { return param_info.param.name; });

TEST(Ocr, BlankScanHasNoText) {
    // One empty page with a few specks, which must not be read as characters. The failure comes
    // with a detail and leaves the document without blocks.
    Extracted e = extract(image_pdf({PdfPage{}}, {200, 0, 0.0005, 4}));
    EXPECT_EQ(e.failure, Failure::no_text) << e.detail;
    EXPECT_FALSE(e.detail.empty());
    EXPECT_TRUE(e.doc.blocks.empty());
}

TEST(Ocr, MixedDocumentReadsTextPagesAndScannedPages) {
    PdfPage text_page;
    text_page.emplace_back("Jane Doe", 60, 80, 20, true);
    text_page.emplace_back("A text layer page about platform work", 60, 110, 11);
    PdfPage blank;
    std::vector<PdfPage> pages = {text_page, resume_page(12), blank};
    // True marks a page drawn as an image. The blank third page adds to the page count but does
    // not make the document fail, since other pages gave text.
    Extracted e = extract(mixed_pdf(pages, {false, true, true}));
    ASSERT_EQ(e.failure, Failure::none) << e.detail;
    EXPECT_EQ(e.doc.page_count, 3);
    const Line* text = line_with(e.doc, "A text layer page about platform work");
    const Line* scanned = line_with(e.doc, "University of Leeds");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(scanned, nullptr);
    EXPECT_EQ(text->page, 0);
    EXPECT_FALSE(text->bold);
    EXPECT_TRUE(line_with(e.doc, "Jane Doe")->bold);  // from the text layer's font
    EXPECT_EQ(scanned->page, 1);

    // Without OCR only the text layer counts.
    parser::ExtractOptions no_ocr;
    no_ocr.allow_ocr = false;
    Extracted plain = extract(mixed_pdf(pages, {false, true, true}), no_ocr);
    // The two image pages give nothing here, yet the text page is enough for the read to succeed.
    ASSERT_EQ(plain.failure, Failure::none) << plain.detail;
    EXPECT_EQ(line_with(plain.doc, "University of Leeds"), nullptr);
    EXPECT_NE(line_with(plain.doc, "A text layer page about platform work"), nullptr);
}

}  // namespace

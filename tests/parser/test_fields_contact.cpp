// Where real resumes put the candidate's own details, each kind on a small
// document that the test makes: a stack of contact lines set flush right
// beside a name set large, a contact line at the foot of a one-page resume.
// Each case stands for a kind, not for one file: names, places, languages and
// sizes vary across the rows of its table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extract_test_support.h"
#include "parser.h"
#include "test_documents.h"
#include "test_support.h"

namespace {

using namespace test_documents;
using nlohmann::json;

// Lays the runs out as a text PDF in memory and parses it under the name cv.pdf. A failure is
// recorded with its detail but does not stop the caller, so the field checks that follow still run
// on whatever record came back.
json parse_pdf(const std::vector<PdfPage>& pages) {
    const auto outcome = extract_test::parse_bytes(text_pdf(pages), "cv.pdf");
    EXPECT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    return outcome.record;
}

// Callers give one x for every line of a stack, however long its text, so the lines share their
// right edge and start at different places.
PdfRun flush_right(std::string text, double x, double y, double size) {
    PdfRun run(std::move(text), x, y, size);
    run.flush_right = true;
    return run;
}

// A few lines of body that make the page a resume.
void add_body(PdfPage& page, double y, const char* experience_heading, const char* job,
              const char* period) {
    // y is the heading's baseline and grows down the page; the other lines hang from it at fixed
    // steps. With y = 260 the job stands at 282, its bullet at 296, Education at 330 and the
    // degree at 352, so a caller must leave about 92 points free below y.
    page.emplace_back(experience_heading, 131, y, 14.5);
    // The period shares its baseline with the job and stands left of it, at 60 against 131, so the
    // two make one row only when they are read by position.
    page.emplace_back(period, 60, y + 22, 10);
    page.emplace_back(job, 131, y + 22, 11);
    page.emplace_back("Built the weekly sales dashboard used by 120 store managers.", 131, y + 36,
                      10);
    page.emplace_back("Education", 131, y + 70, 14.5);
    page.emplace_back("2014–2017 BA Economics, University of Leeds", 131, y + 92, 11);
}

// ---- contact lines flush right beside the name ----------------------------------

struct BesideNameCase {
    const char* name;
    // In the rows this runs from 34 down to 22, while the lines beside the name stay at 10, so the
    // number of small lines level with the name changes from row to row.
    double name_size;
    const char* city;
    const char* country;
    const char* phone;
    const char* email;
    const char* first_heading;
};

// The body is empty because the tests share nothing but the table: each row runs once as a text
// PDF and once as a scan.
class FieldsContactBesideTheName : public testing::TestWithParam<BesideNameCase> {};

// Both tests build their page here, so the scan differs from the text PDF in how the page is
// stored and not in its layout.
PdfPage beside_name_page(const BesideNameCase& c) {
    PdfPage page;
    // The name's line spans the small lines beside it; its baseline is the
    // phone's.
    page.emplace_back(c.name, 60, 110, c.name_size);
    page.emplace_back("Analytics Manager", 60, 136, 17);
    // The stack is set 11 to 12 points apart. A name of size 22 on baseline 110 reaches up to
    // about 88, so even the smallest name in the table is level with the city at 89 and the
    // country at 101.
    page.push_back(flush_right(c.city, 532, 89, 10));
    page.push_back(flush_right(c.country, 532, 101, 10));
    page.push_back(flush_right(c.phone, 532, 112, 10));
    page.push_back(flush_right(c.email, 532, 124, 10));
    page.emplace_back(c.first_heading, 131, 205, 14.5);
    page.emplace_back("Analyst who turns sales and stock data into weekly decisions.", 131, 225,
                      11);
    add_body(page, 260, "Work Experience", "Data Analyst, Northgate Retail plc, Leeds",
             "2019 – 2024");
    return page;
}

TEST_P(FieldsContactBesideTheName, IsReadLineByLineAsTheHeadOfThePage) {
    const BesideNameCase& c = GetParam();
    const PdfPage page = beside_name_page(c);
    const json record = parse_pdf({page});
    // The JSON value is compared with the C string by its text, not by its address, and the whole
    // record is printed on a mismatch to show where the name went.
    EXPECT_EQ(record["name"], c.name) << record.dump(1);
    EXPECT_EQ(record["phone"], c.phone) << record.dump(1);
    EXPECT_EQ(record["email"], c.email) << record.dump(1);
    // This has to be an ASSERT: get<std::string>() throws on a null value, so the test stops here
    // with the record printed instead of ending in an exception.
    ASSERT_TRUE(record["current_location"].is_string()) << record.dump(1);
    // Only the city is required, because the country stands on a line of its own and the place may
    // be given with it or without it.
    EXPECT_THAT(record["current_location"].get<std::string>(), testing::HasSubstr(c.city));
}

// Four rows and two tests give eight runs. The addresses differ too: some join the name's parts
// with an underscore, one is an initial and a dot, one has no separator at all.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FieldsContactBesideTheName,
    testing::Values(BesideNameCase{"Eleanor Carter", 34, "Toronto", "Canada", "+44 7700 900545",
                                   "eleanor_carter@example.co.uk", "Profile"},
                    BesideNameCase{"Céline Girard", 30, "Lyon", "France", "+33 6 12 34 95 34",
                                   "celinegirard@example.fr", "Profil"},
                    BesideNameCase{"Jürgen Baumann", 26, "München", "Deutschland",
                                   "+49 151 2345 6248", "j.baumann@example.de", "Kurzprofil"},
                    BesideNameCase{"Samuel Okafor", 22, "London", "United Kingdom",
                                   "+44 7700 900036", "samuel_okafor@example.co.uk", "Profile"}));

// On a scan the engine takes the small lines beside the large name for one
// line of the name's size and garbles them; they are read again on their own.
TEST_P(FieldsContactBesideTheName, IsReadAgainWhereOcrGarblesIt) {
    const BesideNameCase& c = GetParam();
    test_support::TempDir dir;
    ScanOptions scan;
    // At 200 dots per inch the 10 point lines are about 28 pixels high and a 34 point name about
    // 94, so the two differ as much in the picture as on the page.
    scan.dpi = 200;
    const std::string file = dir.write("scan.pdf", image_pdf({beside_name_page(c)}, scan));
    parser::ParseOptions options;
    options.reference_month = "2026-12";
    const auto outcome = parser::parse_resume_file(file, options);
    // Unlike parse_pdf, this test stops on a failure, since the checks on digits and address would
    // say nothing about a record that was not read.
    ASSERT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    const json& record = outcome.record;
    // Keeps the digits alone, so "+44 7700 900545" becomes "447700900545". A value that is not a
    // string, such as a missing phone, gives an empty string instead of throwing, and the length
    // check below then reports it.
    const auto digits = [](const json& v) {
        std::string out;
        if (v.is_string())
            for (const char ch : v.get<std::string>())
                if (ch >= '0' && ch <= '9') out += ch;
        return out;
    };
    // The engine may group the digits its own way, or lose the country code's
    // "+44" to the icon beside it: the national number is the number.
    const std::string expected = digits(c.phone), read = digits(record["phone"]);
    // An empty string is the end of any number, so the suffix check needs this lower bound. Nine
    // is the shortest national number in the table: "+33 6 12 34 95 34" without its country code
    // leaves 612349534.
    EXPECT_GE(read.size(), 9u) << record.dump(1);
    // The lengths are compared first because the subtraction is unsigned: a longer read would wrap
    // round and make compare throw. For 447700900545 read as 7700900545 the comparison starts at
    // 12 - 10 = 2 and passes; a wrong or added digit fails.
    EXPECT_TRUE(expected.size() >= read.size() &&
                expected.compare(expected.size() - read.size(), read.size(), read) == 0)
        << read << " is not the end of " << expected;
    // The phone may lose its front, but the address must come back letter for letter, underscores
    // included.
    EXPECT_EQ(record["email"], c.email) << record.dump(1);
}

// ---- a sidebar's first lines level with a name set large -------------------------

struct SidebarCase {
    const char* heading;
    const char* email;
    const char* phone;
    const char* name;
    double name_size;
};

class FieldsSidebarBesideTheName : public testing::TestWithParam<SidebarCase> {};

// The sidebar's heading and the address under it both overlap the name's
// height: they stay two lines, and the heading's word never joins the
// address.
TEST_P(FieldsSidebarBesideTheName, KeepsItsHeadingOffTheAddress) {
    const SidebarCase& c = GetParam();
    PdfPage page;
    // A name of size 20 on baseline 54 covers about 34 to 54. This heading covers about 34 to 46
    // and the address below it 48 to 60, so both touch the name's height although they are 14
    // points apart.
    page.emplace_back(c.heading, 23, 46, 12, true);
    page.emplace_back(c.email, 23, 60, 12);
    page.emplace_back(c.phone, 23, 74, 12);
    page.emplace_back("SKILLS", 23, 120, 12, true);
    // The skills run from 134 to 190 in steps of 14, level with the jobs in the right column, so
    // the two columns must be kept apart further down the page as well.
    double y = 134;
    for (const char* skill : {"SQL", "Python", "Power BI", "Tableau", "Design Systems"}) {
        page.emplace_back(skill, 23, y, 12);
        y += 14;
    }
    // The name comes after the whole sidebar in the order of the runs, so its place at the top has
    // to be seen from its position and size.
    page.emplace_back(c.name, 260, 54, c.name_size, true);
    page.emplace_back("Analytics Manager", 260, 68, 10);
    page.emplace_back("PROFILE", 260, 95, 12.5, true);
    page.emplace_back("Analyst who turns sales and stock data into decisions.", 260, 112, 10);
    page.emplace_back("WORK EXPERIENCE", 260, 140, 12.5, true);
    page.emplace_back("Stratton & Vale LLP, Leeds", 260, 158, 10, true);
    page.emplace_back("Analytics Manager Jun 2023 – Mar 2026", 260, 172, 10);
    page.emplace_back("EDUCATION", 260, 200, 12.5, true);
    page.emplace_back("King's College London", 260, 218, 10, true);
    page.emplace_back("MSc Data Science 2016 – 2018", 260, 232, 10);
    const json record = parse_pdf({page});
    // An exact match is what proves the heading stayed off the address; a substring check would
    // pass with the heading's word glued to the front.
    EXPECT_EQ(record["email"], c.email) << record.dump(1);
    EXPECT_EQ(record["phone"], c.phone) << record.dump(1);
    EXPECT_EQ(record["name"], c.name) << record.dump(1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FieldsSidebarBesideTheName,
                         testing::Values(SidebarCase{"Contact", "olivia.carter@example.co.uk",
                                                     "+44 7700 900979", "Olivia Carter", 20},
                                         SidebarCase{"Kontakt", "tobias_hoffmann@example.de",
                                                     "+49 151 2345 6936", "Tobias Hoffmann", 22},
                                         SidebarCase{"Contacto", "carmenmartinez@example.es",
                                                     "+34 612 345 147", "Carmen Martínez", 19}));

// ---- an address cut at a narrow column's edge ------------------------------------

struct CutAddressCase {
    // The two pieces are printed on lines of their own. The email is what must come out, which is
    // not always head plus tail: one head begins with the label "Mail: ", which must be dropped.
    const char* head;
    const char* tail;
    const char* email;
};

class FieldsAddressCutAtTheEdge : public testing::TestWithParam<CutAddressCase> {};

TEST_P(FieldsAddressCutAtTheEdge, IsJoinedAgain) {
    const CutAddressCase& c = GetParam();
    PdfPage page;
    page.emplace_back(c.head, 23, 60, 12);
    page.emplace_back(c.tail, 23, 74, 12);
    // The phone follows the tail at the same 14 point step that parts tail and head, so spacing
    // cannot tell where the address ends; the joining has to stop at the tail by what the lines
    // hold.
    page.emplace_back("+49 151 2345 6936", 23, 88, 12);
    page.emplace_back("Wien, Österreich", 23, 102, 12);
    page.emplace_back("SKILLS", 23, 130, 12, true);
    double y = 144;
    for (const char* skill : {"SQL", "Python", "Power BI", "Tableau", "Design Systems"}) {
        page.emplace_back(skill, 23, y, 12);
        y += 14;
    }
    // The name stays the same for every row, while two of the three addresses belong to other
    // names, so the joining cannot lean on the candidate's name.
    page.emplace_back("Matthias Neumann", 260, 54, 20, true);
    page.emplace_back("PROFILE", 260, 95, 12.5, true);
    page.emplace_back("Analyst who turns sales and stock data into decisions.", 260, 112, 10);
    page.emplace_back("WORK EXPERIENCE", 260, 140, 12.5, true);
    page.emplace_back("Stratton & Vale LLP, Leeds", 260, 158, 10, true);
    page.emplace_back("Analytics Manager Jun 2023 – Mar 2026", 260, 172, 10);
    page.emplace_back("EDUCATION", 260, 200, 12.5, true);
    page.emplace_back("King's College London", 260, 218, 10, true);
    page.emplace_back("MSc Data Science 2016 – 2018", 260, 232, 10);
    const json record = parse_pdf({page});
    EXPECT_EQ(record["email"], c.email) << record.dump(1);
    // Checks the other side of the joining: the line after the tail must not be drawn into the
    // address.
    EXPECT_EQ(record["phone"], "+49 151 2345 6936") << record.dump(1);
}

// The cut falls at a different point in each row: after the domain's last dot, before the "@", and
// after a dot inside a longer domain.
INSTANTIATE_TEST_SUITE_P(Kinds, FieldsAddressCutAtTheEdge,
                         testing::Values(CutAddressCase{"matthias_neumann@example.", "de",
                                                        "matthias_neumann@example.de"},
                                         CutAddressCase{"anne.roy", "@example.org",
                                                        "anne.roy@example.org"},
                                         CutAddressCase{"Mail: k.ishikawa@mail.", "example.jp",
                                                        "k.ishikawa@mail.example.jp"}));

// ---- an address of the name's parts as OCR reads it ------------------------------

struct OcrAddressCase {
    // Printed on the page and expected back just as it stands, even where a letter is misread:
    // "Alejandro Lépez" stays so in the record, while the address keeps its own "lopez".
    const char* name;
    const char* contact_line;  // as the engine gives it
    const char* email;
};

class FieldsAddressOfTheName : public testing::TestWithParam<OcrAddressCase> {};

// OCR reads an underscore as a blank, or a blurred "@" as a capital glued
// before it: the address is put back only when all its parts are the name's.
TEST_P(FieldsAddressOfTheName, IsRepairedOnlyFromTheNamesParts) {
    const OcrAddressCase& c = GetParam();
    PdfPage page;
    page.emplace_back(c.name, 78, 104, 16.5);
    // The whole contact line is one run, so the stray blanks are characters of the text and not
    // gaps between separately placed pieces.
    page.emplace_back(c.contact_line, 79, 131, 11);
    add_body(page, 170, "Experience", "Data Analyst, Northgate Retail plc, Leeds", "2019 – 2024");
    const json record = parse_pdf({page});
    EXPECT_EQ(record["name"], c.name) << record.dump(1);
    EXPECT_EQ(record["email"], c.email) << record.dump(1);
}

// A blank between two parts of the name becomes an underscore, as in "antoine lambert@". Where a
// separator is already there, the blank is dropped: "theo. lambert @" gives "theo.lambert@". In
// "samuel_ whitfieldG@" the G goes too, because "whitfield" without it is a part of the name.
// "hannahlindqvist @" only loses its blank and gains no separator.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FieldsAddressOfTheName,
    testing::Values(
        OcrAddressCase{"Antoine Lambert",
                       "Lyon, France - +33 6 12 34 19 68 - antoine lambert@example.fr",
                       "antoine_lambert@example.fr"},
        OcrAddressCase{"Samuel Whitfield", "+44 7700 900372 | samuel_ whitfieldG@example.co.uk",
                       "samuel_whitfield@example.co.uk"},
        OcrAddressCase{"Elena Ortega", "Bilbao, España - elena ortega@example.es",
                       "elena_ortega@example.es"},
        // The name misread by a letter too.
        OcrAddressCase{"Alejandro Lépez", "+34 612 345 149 | alejandro.lopezG@example.es",
                       "alejandro.lopez@example.es"},
        OcrAddressCase{"Theo Lambert", "Lyon, France | theo. lambert @example.fr",
                       "theo.lambert@example.fr"},
        OcrAddressCase{"Hannah Lindqvist", "+44 7700 900246 | hannahlindqvist @example.co.uk",
                       "hannahlindqvist@example.co.uk"},
        // Nothing to repair: the word before is not the name's, or the
        // address as read is already made of it.
        OcrAddressCase{"Anna Smith", "Madrid, España - write to smith@example.es",
                       "smith@example.es"},
        OcrAddressCase{"Lena Fischer", "Berlin - lena.fischer@example.de",
                       "lena.fischer@example.de"}));

// ---- a contact line at the foot of the page -----------------------------------------

struct FooterCase {
    const char* name;
    const char* footer;
    // Between 800 and 812 in the rows, far below the rest of the page in two of them and 30 points
    // under the last line in the other.
    double footer_y;
    const char* phone;
    const char* city;
    // Set to 320 the page has a wide empty space above the footer. Set to 774 the Languages
    // heading lands at 760 and the list right above the contact line, so the footer cannot be
    // found by the gap alone.
    double last_line_y;  // the body's last line: in the page's bottom margin too past 766
};

class FieldsContactAtTheFoot : public testing::TestWithParam<FooterCase> {};

TEST_P(FieldsContactAtTheFoot, IsTheCandidatesOwn) {
    const FooterCase& c = GetParam();
    PdfPage page;
    // Nothing but the name and the profile stands at the top: phone, address and place are on the
    // page only once, in the footer.
    page.emplace_back(c.name, 57, 50, 20, true);
    page.emplace_back("Profile", 57, 85, 12.5, true);
    page.emplace_back("Analyst who turns sales and stock data into weekly decisions.", 57, 102, 10);
    // The employer and the university are both in Leeds, a place that must not be taken for the
    // candidate's when the head of the page has none.
    add_body(page, 130, "Work Experience", "Senior Data Analyst, Stratton & Vale LLP, Leeds",
             "12/2022 – Present");
    page.emplace_back("Skills", 57, 260, 12.5, true);
    page.emplace_back("SQL · Python · Power BI · Tableau", 57, 278, 10);
    page.emplace_back("Languages", 57, c.last_line_y - 14, 12.5, true);
    page.emplace_back("English (native), French (B2)", 57, c.last_line_y, 10);
    page.emplace_back(c.footer, 57, c.footer_y, 8.5);
    const json record = parse_pdf({page});
    EXPECT_EQ(record["name"], c.name) << record.dump(1);
    EXPECT_EQ(record["phone"], c.phone) << record.dump(1);
    ASSERT_TRUE(record["current_location"].is_string()) << record.dump(1);
    EXPECT_THAT(record["current_location"].get<std::string>(), testing::HasSubstr(c.city));
}

// The order of the details and the sign between them change from row to row: address first with
// bars, place first with dashes, phone first with middle dots. One dash row also has spaces inside
// the phone number, so the dash is what parts the details.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FieldsContactAtTheFoot,
    testing::Values(FooterCase{"Daniel Mensah",
                               "daniel_mensah@example.co.uk | +44 7700 900275 | Dublin, Ireland",
                               800, "+44 7700 900275", "Dublin", 320},
                    FooterCase{"Lena Fischer",
                               "Berlin, Deutschland – +49 151 2345 6918 – lena@example.de", 804,
                               "+49 151 2345 6918", "Berlin", 774},
                    FooterCase{"Lucía Romero",
                               "+34 612 345 147 · lucia.romero@example.es · Madrid, España", 812,
                               "+34 612 345 147", "Madrid", 320}));

// Where OCR lost the heading over the jobs, their lines stand above the first
// heading with their places: the place on the contact line is the one.
TEST(FieldsContactAtTheFoot, ThePlaceBesideTheDetailsOverAnEmployersPlace) {
    PdfPage page;
    page.emplace_back("Élodie Fontaine", 57, 50, 20, true);
    page.emplace_back("WQRK EXPERTENCE", 57, 85, 12.5, true);
    // The employers' places, Bordeaux here and Nantes below, come long before the contact line, so
    // taking the first place on the page would give the wrong one.
    page.emplace_back("2026 Transports Garnier SA, Bordeaux", 57, 105, 10);
    page.emplace_back("Built the weekly sales dashboard used by 120 store managers.", 57, 119, 10);
    page.emplace_back("2020 Atelier Numérique Mireille, Nantes", 57, 140, 10);
    page.emplace_back("Modelled demand for 3,000 product lines.", 57, 154, 10);
    page.emplace_back("Education", 57, 190, 12.5, true);
    page.emplace_back("2014 – 2017 Licence Économie, Université de Bordeaux", 57, 208, 10);
    page.emplace_back("Skills", 57, 240, 12.5, true);
    page.emplace_back("SQL · Python · Power BI · Tableau", 57, 258, 10);
    // The only line where a place stands together with an address and a phone, which is what marks
    // Toulouse as the candidate's.
    page.emplace_back("elodiefontaine@example.fr | +33 6 12 34 11 87 | Toulouse, France", 57, 801,
                      8.5);
    const json record = parse_pdf({page});
    // Compared whole, city and country, where the table's test asks only for the city.
    EXPECT_EQ(record["current_location"], "Toulouse, France") << record.dump(1);
}

// ---- the European CV form: a column of labels, its title and its footer -------------

struct FormRow {
    const char* label;  // empty: a heading set in the label column
    const char* value;
};

struct FormCase {
    const char* language;
    const char* title_first;
    const char* title_second;
    // The order matters to the test: the first row is a heading, the name must be at index 1, and
    // the last row must be the skills heading, because skills_line is placed beside it.
    std::vector<FormRow> rows;
    // Two lines parted by one newline; the second repeats the name with the surname first.
    const char* footer;
    // In natural order, while the form prints the surname first: "Fernández, Javier" has to come
    // out as "Javier Fernández".
    const char* name;
    const char* email;
    // Months are counted with both ends in, and a month shared by two jobs once. Spanish: August
    // 2020 to December 2026 is 77 and May 2016 to June 2020 is 50, so 127 / 12 is about 10.6.
    // German: 39 + 70 - 1 for the shared October 2023 is 108, so 9.0.
    double years;  // up to 2026-12
    std::size_t jobs;
    const char* skills_line;  // beside the last heading
    const char* skill;
};

class FieldsEuropeanForm : public testing::TestWithParam<FormCase> {};

TEST_P(FieldsEuropeanForm, GivesTheNameBesideItsLabelAndTheSectionsBesideTheirHeadings) {
    const FormCase& c = GetParam();
    PdfPage page;
    // Sets one run in the label column, which ends at 198; the values start at 223, so a gap of 25
    // points parts the two columns on every row.
    const auto right = [&](const std::string& text, double y, double size, bool bold) {
        PdfRun run(text, 198, y, size, bold);
        run.flush_right = true;
        page.push_back(run);
    };
    // The form's title, set as large as anything on the page.
    right(c.title_first, 84, 14.5, true);
    right(c.title_second, 102, 14.5, true);
    double y = 150;
    for (const FormRow& row : c.rows) {
        if (std::string(row.label).empty()) {
            // The heading moves down 10 points before it is drawn and the next row starts 24 below
            // it: from y = 150 the first heading stands at 160 and the name's row at 184.
            right(row.value, y += 10, 12, true);
            y += 24;
            continue;
        }
        std::string label = row.label;
        std::vector<std::string> pieces;
        // Wraps a long label at the last blank up to index 28, counted in bytes, so an accented
        // letter counts twice. "Funciones y responsabilidades principales" becomes three pieces,
        // because what is left after "Funciones y" is still 29 bytes. A longer label must have a
        // blank within that reach, or it would never get shorter.
        while (label.size() > 28) {
            const auto cut = label.rfind(' ', 28);
            pieces.push_back(label.substr(0, cut));
            label = label.substr(cut + 1);
        }
        pieces.push_back(label);
        // The name's row is known by its place in the table. The two values are compared as
        // pointers, so the row matches itself, and it alone is set bold and at 12.
        const bool name_row = row.value == c.rows[1].value;
        // The value goes level with the label's first piece; further pieces follow 12 points apart
        // with nothing beside them, so a wrapped label must still be tied to the value at its top.
        page.emplace_back(row.value, 223, y, name_row ? 12 : 10, name_row);
        for (const auto& piece : pieces) {
            right(piece, y, 10, false);
            y += 12;
        }
        y += 5;
    }
    page.emplace_back(c.skills_line, 223, y - 14, 10);
    // The page's footer, printed at the foot of the column of labels.
    const std::string footer = c.footer;
    right(footer.substr(0, footer.find('\n')), 804, 8, false);
    right(footer.substr(footer.find('\n') + 1), 814, 8, false);
    const json record = parse_pdf({page});
    // The largest text on the page is the title at 14.5 and the name is set at 12, so size alone
    // would pick the title.
    EXPECT_EQ(record["name"], c.name) << c.language << ": " << record.dump(1);
    EXPECT_EQ(record["email"], c.email) << c.language;
    ASSERT_TRUE(record["total_experience_years"].is_number()) << c.language << record.dump(1);
    // A year of tolerance leaves room for how months are counted but not for a lost job: without
    // its older job the Spanish form would give about 6.4 instead of 10.6.
    EXPECT_NEAR(record["total_experience_years"].get<double>(), c.years, 1.0) << c.language;
    // The education row has a period and an institution as well, so a count of three would mean
    // that it was taken for a job.
    EXPECT_EQ(record["experiences"].size(), c.jobs) << c.language << ": " << record.dump(1);
    // One skill is enough to show that the line was tied to its heading; the rest of the list is
    // not checked.
    EXPECT_THAT(record["skills"], testing::Contains(c.skill)) << c.language;
}

// The rows also differ in how they write dates, with full month names in Spanish and shortened
// ones such as "Okt. 2023" in German, and in the word for a job that still runs, "actualidad" or
// "heute". The German form puts the two title lines the other way round.
INSTANTIATE_TEST_SUITE_P(
    Languages, FieldsEuropeanForm,
    testing::Values(
        FormCase{"Spanish",
                 "Curriculum vitae",
                 "Europass",
                 {{"", "Información personal"},
                  {"Nombre(s) / Apellido(s)", "Fernández, Javier"},
                  {"Dirección(es)", "Valencia, España"},
                  {"Teléfono(s)", "+34 612 345 453"},
                  {"Correo(s) electrónico(s)", "javier_fernandez@example.es"},
                  {"", "Experiencia profesional"},
                  {"Fechas", "agosto 2020 – actualidad"},
                  {"Profesión o cargo desempeñado", "Contable sénior"},
                  {"Nombre y dirección de la empresa", "Construcciones Herrera S.A., Barcelona"},
                  {"Funciones y responsabilidades principales",
                   "Cierre contable mensual de tres sociedades."},
                  {"Fechas", "mayo 2016 – junio 2020"},
                  {"Profesión o cargo desempeñado", "Contable"},
                  {"Nombre y dirección de la empresa", "Navarro y Ortega Asesores S.L., Madrid"},
                  {"", "Formación"},
                  {"Fechas", "2012 – 2015"},
                  {"Cualificación obtenida", "Grado en Administración y Dirección de Empresas"},
                  {"Nombre y tipo del centro de estudios", "Universidad de Sevilla"},
                  {"", "Habilidades"}},
                 "Página 1 - Curriculum vitæ de\nFernández, Javier",
                 "Javier Fernández",
                 "javier_fernandez@example.es",
                 10.6,
                 2,
                 "SAP, Excel, Contabilidad, Auditoría, Power BI",
                 "Excel"},
        // The Spanish form as OCR reads it: letters of the labels and a
        // heading misread.
        FormCase{"Spanish, misread",
                 "Curriculum vitae",
                 "Europass",
                 {{"", "Información personal"},
                  {"Nombre(s) / Apellido(s)", "Sánchez, Diego"},
                  {"Direccién(es)", "Barcelona, España"},
                  {"Teléfono(s)", "+34 612 345 096"},
                  {"Correo(s) electrénico(s)", "diego.sanchez@example.es"},
                  {"", "Experiencia profesional"},
                  {"Fechas", "junio 2023 – abril 2026"},
                  {"Profesién o cargo desempenado", "Contable sénior"},
                  {"Nombre y direccién de la empresa", "Construcciones Herrera S.A., Valencia"},
                  {"Fechas", "diciembre 2020 – junio 2023"},
                  {"Profesién o cargo desempenado", "Contable"},
                  {"Nombre y direccién de la empresa", "Navarro y Ortega Asesores S.L., Valencia"},
                  {"", "Formación"},
                  {"Fechas", "2017 – 2020"},
                  {"Cualificaci6n obtenida", "Grado en Administración y Dirección de Empresas"},
                  {"Nombre y tipo del centro de estudios", "Universidad de Sevilla"},
                  {"", "Habilidades"}},
                 "Página 1 - Curriculum vitæ de\nSánchez, Diego",
                 "Diego Sánchez",
                 "diego.sanchez@example.es",
                 5.4,
                 2,
                 "SAP, Excel, Contabilidad, Auditoría, Power BI",
                 "Excel"},
        FormCase{"German",
                 "Europass",
                 "Lebenslauf",
                 {{"", "Angaben zur Person"},
                  {"Nachname(n) / Vorname(n)", "Hoffmann, Felix"},
                  {"Adresse(n)", "Wien, Österreich"},
                  {"Telefon", "+49 151 2345 6150"},
                  {"E-Mail", "felix_hoffmann@example.de"},
                  {"", "Berufserfahrung"},
                  {"Zeitraum", "Okt. 2023 – heute"},
                  {"Beruf oder Funktion", "Teamleiterin Data Science"},
                  {"Name und Adresse des Arbeitgebers", "Helix Versicherung AG, Berlin"},
                  {"Zeitraum", "Jan. 2018 – Okt. 2023"},
                  {"Beruf oder Funktion", "Data Scientist"},
                  {"Name und Adresse des Arbeitgebers", "Stadtwerke Kiel, München"},
                  {"", "Ausbildung"},
                  {"Zeitraum", "2016 – 2018"},
                  {"Bezeichnung der erworbenen Qualifikation", "Master of Science Informatik"},
                  {"Name und Art der Bildungseinrichtung", "Universität Hamburg"},
                  {"", "Kenntnisse"}},
                 "Seite 1 - Lebenslauf von\nHoffmann, Felix",
                 "Felix Hoffmann",
                 "felix_hoffmann@example.de",
                 9.0,
                 2,
                 "Python, SQL, Docker, Machine Learning, Kubernetes",
                 "Kubernetes"}));

}  // namespace

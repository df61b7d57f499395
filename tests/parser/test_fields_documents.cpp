// The whole road on real small documents made by the test makers: a text
// PDF with a sidebar and right-aligned dates, a DOCX with its contact
// details in the page header and its experience in a table, a scanned page
// read by OCR, and the parse command's files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "extract_test_support.h"
#include "fields/internal.h"
#include "other_documents.h"
#include "parser.h"
#include "service/parse_command.h"
#include "test_documents.h"
#include "test_support.h"

namespace {

using namespace test_documents;
using nlohmann::json;
using testing::ElementsAre;

using extract_test::parse_bytes;

// A sidebar column on the left (contact and skills) and the main column on
// the right, with each job's dates right-aligned on its title line.
std::vector<PdfPage> sidebar_resume() {
    // Each run is a text with its left edge, its height on the page and a size. Heights grow
    // downwards, and the two columns use overlapping heights, so a parser that read straight
    // across the page would mix "Zoë" with "Profile", both at height 60.
    PdfPage page;
    const double side = 30, main = 210, right = 470;
    // The name is split over two runs of the same size, at heights 60 and 84, and has to come back
    // as the single value "Zoë Ó Briain".
    page.emplace_back("Zoë", side, 60, 20, true);
    page.emplace_back("Ó Briain", side, 84, 20, true);
    page.emplace_back("Contact", side, 120, 11, true);
    page.emplace_back("zoe.obriain@example.ie", side, 136, 8);
    page.emplace_back("+353 85 123 4567", side, 148, 8);
    page.emplace_back("Dublin, Ireland", side, 160, 8);
    page.emplace_back("linkedin.com/in/zoe-obriain", side, 172, 8);
    page.emplace_back("Skills", side, 200, 11, true);
    // The first row ends in a separator and the list goes on in the next row. The expected result
    // is seven skills with no empty one between SQL and CI/CD, and the slash inside CI/CD does not
    // split it.
    page.emplace_back("C++ | C# | .NET | SQL |", side, 216, 9);
    page.emplace_back("CI/CD | Node.js | R", side, 228, 9);

    page.emplace_back("Profile", main, 60, 11, true);
    // The "6 years" here disagrees with the dates of the jobs below. The test expects 8.4 years,
    // so a total taken from this sentence would fail.
    page.emplace_back("Backend developer with 6 years of experience in payments.", main, 76, 9);
    page.emplace_back("Professional Experience", main, 104, 11, true);
    page.emplace_back("Senior Backend Developer — Meridian Bank S.A.", main, 120, 9, true);
    // This run shares height 120 with the title line but starts at 470, so title and dates reach
    // the parser as two separate runs that belong to one line.
    page.emplace_back("Mar 2021 – Present", right, 120, 9);
    page.emplace_back("• Built the settlement service, serving 40,000 users", main + 4, 133, 9);
    page.emplace_back("Software Engineer — Vectra Labs", main, 152, 9, true);
    // These dates are in numeric month/year form while the job above uses a month name, so one
    // document covers both spellings.
    page.emplace_back("06/2018 – 02/2021", right, 152, 9);
    page.emplace_back("• Migrated the billing system to Kubernetes", main + 4, 165, 9);
    page.emplace_back("Education", main, 194, 11, true);
    page.emplace_back("B.Sc. in Computer Science", main, 210, 9);
    page.emplace_back("Trinity College Dublin, 2014 – 2018", main, 222, 9);
    return {page};
}

// Follows the two-column page from bytes to record: contact and skills must come from the left
// column, jobs and education from the right, and dates must stay with the title on their own line.
TEST(FieldsOnPdf, SidebarContactAndRightAlignedDates) {
    const auto outcome = parse_bytes(text_pdf(sidebar_resume()), "resume.pdf");
    // A fatal assertion is needed here. A refused document can have a null record, and looking up
    // a key in a constant null json value throws, which would hide the reason held in detail.
    ASSERT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    const json& r = outcome.record;
    EXPECT_EQ(r["name"], "Zoë Ó Briain");
    EXPECT_EQ(r["email"], "zoe.obriain@example.ie");
    EXPECT_EQ(r["phone"], "+353 85 123 4567");
    EXPECT_EQ(r["current_location"], "Dublin, Ireland");
    EXPECT_EQ(r["linkedin_url"], "https://linkedin.com/in/zoe-obriain");
    // ElementsAre checks the order and the count as well as the values, so an extra, empty or
    // repeated skill fails the test.
    EXPECT_THAT(r["skills"].get<std::vector<std::string>>(),
                ElementsAre("C++", "C#", ".NET", "SQL", "CI/CD", "Node.js", "R"));
    // The size must be settled before entries 0 and 1 are read, because indexing a constant json
    // array past its end is undefined. The dump shows what was found instead.
    ASSERT_EQ(r["experiences"].size(), 2u) << r["experiences"].dump(1);
    const json& now = r["experiences"][0];
    EXPECT_EQ(now["job_title"], "Senior Backend Developer");
    EXPECT_EQ(now["company_name"], "Meridian Bank S.A.");
    // A date with only a month is stored as the first day of that month, so "Mar 2021" gives
    // 2021-03-01. "Present" gives a null end date together with the currently_working flag.
    EXPECT_EQ(now["start_date"], "2021-03-01");
    EXPECT_TRUE(now["end_date"].is_null());
    EXPECT_EQ(now["currently_working"], true);
    const json& before = r["experiences"][1];
    EXPECT_EQ(before["company_name"], "Vectra Labs");
    // "06/2018 – 02/2021" is read as month and year. The end month is not counted in the length:
    // June 2018 to February 2021 is 2 × 12 + 8 = 32 months.
    EXPECT_EQ(before["start_date"], "2018-06-01");
    EXPECT_EQ(before["end_date"], "2021-02-01");
    // The bullet sign is gone from the description and a full stop has been added, which the line
    // on the page does not have.
    EXPECT_EQ(before["description"], "Migrated the billing system to Kubernetes.");
    // 2018-06 to 2021-02 is 32 months, 2021-03 to 2026-12 69: 101 / 12.
    EXPECT_EQ(r["total_experience_years"], 8.4);
    ASSERT_EQ(r["educations"].size(), 1u);
    // The degree and the college stand on two lines, and the second also carries the years. Only
    // the part before the comma is the college, and the later year of "2014 – 2018" is the end
    // year.
    EXPECT_EQ(r["educations"][0]["college_name"], "Trinity College Dublin");
    EXPECT_EQ(r["educations"][0]["end_year"], 2018);
}

// Contact details as templates print them in a narrow sidebar: icons before
// each value, profiles as handles whose addresses are only in the links, an
// e-mail and a skill hyphenated at the column's edge.
TEST(FieldsOnPdf, IconsLinkedHandlesAndHyphenatedWordsInANarrowSidebar) {
    PdfPage page;
    const double side = 30, main = 200;
    page.emplace_back("Anne-Sophie Dubois", side, 40, 18, true);
    page.emplace_back("\uF0E0 anneso-", side, 100, 8);
    page.emplace_back("phie_dubois@example.org", side, 110, 8);
    page.emplace_back("\uF095 +33 6 12 34 56 78", side, 122, 8);
    // The printed handle stops at "anne-sophie-d", while the link ends in
    // "anne-sophie-dubois-4711". An address built from the visible text would therefore be wrong.
    page.emplace_back("\uF08C anne-sophie-d", side, 134, 8);
    // The link goes on the run added last, so this line has to follow its emplace_back directly.
    // With another run between them, the link would land on that one.
    page.back().link = "https://www.linkedin.com/in/anne-sophie-dubois-4711";
    page.emplace_back("\uF09B asdubois", side, 146, 8);
    page.back().link = "https://github.com/asdubois";
    page.emplace_back("Skills", side, 180, 11, true);
    // The skill is broken across two runs and must be joined without its hyphen, giving "Financial
    // Modelling".
    page.emplace_back("Financial Mod-", side, 196, 8);
    page.emplace_back("elling", side, 206, 8);
    page.emplace_back("Power BI", side, 218, 8);
    page.emplace_back("Self-", side, 230, 8);
    page.emplace_back("employed", side, 240, 8);
    page.emplace_back("Experience", main, 100, 11, true);
    page.emplace_back("Financial Analyst — Groupe Altéa", main, 116, 9, true);
    // A French abbreviated month and a French word for today. The dates also stand on their own
    // line under the title, not at its right as in the other sidebar page.
    page.emplace_back("janv. 2019 – aujourd'hui", main, 128, 9);
    page.emplace_back("• Built the monthly reporting in Power BI", main + 4, 140, 9);
    const auto outcome = parse_bytes(text_pdf({page}), "cv.pdf");
    ASSERT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    const json& r = outcome.record;
    EXPECT_EQ(r["name"], "Anne-Sophie Dubois");
    EXPECT_EQ(r["email"], "annesophie_dubois@example.org");
    EXPECT_EQ(r["phone"], "+33 6 12 34 56 78");
    EXPECT_EQ(r["linkedin_url"], "https://www.linkedin.com/in/anne-sophie-dubois-4711");
    EXPECT_EQ(r["github_url"], "https://github.com/asdubois");
    const auto skills = r["skills"].get<std::vector<std::string>>();
    // Contains leaves the rest of the list open, so these checks concern the joined word and an
    // ordinary neighbour, not the exact set of skills.
    EXPECT_THAT(skills, testing::Contains("Financial Modelling"));
    EXPECT_THAT(skills, testing::Contains("Power BI"));
    EXPECT_THAT(skills, testing::Not(testing::Contains("Mod-")));
    ASSERT_EQ(r["experiences"].size(), 1u) << r["experiences"].dump(1);
    EXPECT_EQ(r["experiences"][0]["start_date"], "2019-01-01");
    EXPECT_EQ(r["experiences"][0]["currently_working"], true);
}

// A Word resume whose name and phone share a line, parted by a tab, and whose
// e-mail and profile are words with links behind them.
TEST(FieldsOnDocx, TabPartedNameAndPhoneAndLinkedWords) {
    // The visible word carries no address. The value has to come from the link target, and the
    // expected e-mail is that target without its "mailto:" prefix.
    DocxParagraph mail("E-mail");
    mail.hyperlink = true;
    mail.link_target = "mailto:j.weber@example.de";
    DocxParagraph profile("LinkedIn");
    profile.hyperlink = true;
    profile.link_target = "https://www.linkedin.com/in/jonas-weber-de";
    DocxContent content;
    // The name has no Title style, only direct formatting, and the tab is all that parts it from
    // the phone number. If the tab were read as a plain space, the name could swallow the digits.
    content.body = {DocxParagraph("Jonas Weber\t+49 151 2345 6789", "", true, false, 16),
                    mail,
                    profile,
                    DocxParagraph("Berufserfahrung", "Heading1"),
                    DocxParagraph("Projektleiter — Bergmann Maschinenbau GmbH"),
                    DocxParagraph("März 2019 – heute"),
                    DocxParagraph("Ausbildung", "Heading1"),
                    DocxParagraph("Diplom-Ingenieur Maschinenbau, TU München, 2012 – 2018")};
    const auto outcome = parse_bytes(docx(content), "lebenslauf.docx");
    ASSERT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    const json& r = outcome.record;
    EXPECT_EQ(r["name"], "Jonas Weber");
    EXPECT_EQ(r["phone"], "+49 151 2345 6789");
    EXPECT_EQ(r["email"], "j.weber@example.de");
    EXPECT_EQ(r["linkedin_url"], "https://www.linkedin.com/in/jonas-weber-de");
    ASSERT_EQ(r["experiences"].size(), 1u) << r["experiences"].dump(1);
    // German section headings, the month "März" and the word "heute" must all be understood to
    // reach this start date and the open end checked next.
    EXPECT_EQ(r["experiences"][0]["start_date"], "2019-03-01");
    EXPECT_EQ(r["experiences"][0]["currently_working"], true);
}

// parse_fields folds each text once and answers again from memory; a memory
// shared by several documents (a cache held round them, which leaves theirs
// unused) gives each the record it has alone.
TEST(FieldsOnPdf, TheFoldCacheGivesTheSameRecords) {
    // Both documents are built once as bytes, so each later parse of a document gets the same
    // input and a difference in the records can only come from parsing.
    const std::string sidebar = text_pdf(sidebar_resume());
    DocxContent content;
    content.body = {DocxParagraph("Zoë Müller", "Title"),
                    DocxParagraph("zoe@example.com | Zürich, Switzerland"),
                    DocxParagraph("Expérience", "Heading1"),
                    DocxParagraph("Développeur Backend, Société Générale", "", true),
                    DocxParagraph("Jan 2020 – Present"),
                    DocxParagraph("Compétences", "Heading1"),
                    DocxParagraph("C++, Python")};
    const std::string french = docx(content);
    // These two parses give the reference records. They must run before the shared cache is
    // created, since they stand for each document parsed alone.
    const auto alone_pdf = parse_bytes(sidebar, "resume.pdf");
    const auto alone_docx = parse_bytes(french, "cv.docx");
    // Without these checks, documents that were refused every time would still compare equal
    // below, null against null, and the test would pass without showing anything.
    ASSERT_EQ(alone_pdf.failure, parser::Failure::none);
    ASSERT_EQ(alone_docx.failure, parser::Failure::none);
    // The place of this declaration matters: the object lives from here to the end of the test, so
    // it is held round the parses in the loop and not round the two reference ones.
    const parser::fields::FoldCache shared;
    // The first round meets texts the shared memory has not seen from that document, and the
    // second can be answered from memory. The documents alternate, so each is also parsed after
    // the other has left its entries.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(parse_bytes(french, "cv.docx").record, alone_docx.record) << round;
        EXPECT_EQ(parse_bytes(sidebar, "resume.pdf").record, alone_pdf.record) << round;
    }
}

// Name and contact details are found only in the page header, not in the body, and the jobs only
// in table cells, so both places have to be read for the record to be complete.
TEST(FieldsOnDocx, ContactInThePageHeaderAndExperienceInATable) {
    DocxContent content;
    content.header = {DocxParagraph("Zoltán Barré", "Title"),
                      DocxParagraph("m.barre@example.com • +36 30 123 4567 • Budapest, Hungary")};
    DocxTable jobs;
    // A table is a list of rows, a row a list of cells, and a cell a list of paragraphs. The first
    // row holds column titles and must not become a job, which is why two experiences are expected
    // from three rows. The period stands in the cell before the role it belongs to.
    jobs.rows = {{{DocxParagraph("Period")}, {DocxParagraph("Role / Employer")}},
                 {{DocxParagraph("October 2025 – Current")},
                  {DocxParagraph("Financial Analyst (Full-time)"), DocxParagraph("Ashford Energy"),
                   DocxParagraph("Budapest, Hungary")}},
                 {{DocxParagraph("2019 – 2025")},
                  {DocxParagraph("Junior Accountant"), DocxParagraph("Orion Telecom")}}};
    content.body = {DocxParagraph("SUMMARY", "Heading1"),
                    DocxParagraph("Financial analyst with 7 years in reporting."),
                    DocxParagraph("Availability / notice: 30 days"),
                    DocxParagraph("WORK EXPERIENCE", "Heading1"),
                    jobs,
                    DocxParagraph("CORE COMPETENCIES", "Heading1"),
                    DocxParagraph("Financial Modelling | IFRS | Excel | Power BI"),
                    DocxParagraph("LICENSES & CERTIFICATIONS", "Heading1"),
                    DocxParagraph("CFA Level I — CFA Institute, Jul 2024")};
    const auto outcome = parse_bytes(docx(content), "cv.docx");
    ASSERT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    const json& r = outcome.record;
    EXPECT_EQ(r["name"], "Zoltán Barré");
    EXPECT_EQ(r["email"], "m.barre@example.com");
    EXPECT_EQ(r["phone"], "+36 30 123 4567");
    EXPECT_EQ(r["current_location"], "Budapest, Hungary");
    // The value comes from a line inside the summary section, "Availability / notice: 30 days",
    // with the label cut off.
    EXPECT_EQ(r["notice_period"], "30 days");
    ASSERT_EQ(r["experiences"].size(), 2u) << r["experiences"].dump(1);
    // "Financial Analyst (Full-time)" is divided: the words in brackets leave the title and fill
    // employment_type.
    EXPECT_EQ(r["experiences"][0]["job_title"], "Financial Analyst");
    EXPECT_EQ(r["experiences"][0]["employment_type"], "Full-time");
    EXPECT_EQ(r["experiences"][0]["company_name"], "Ashford Energy");
    EXPECT_EQ(r["experiences"][0]["currently_working"], true);
    EXPECT_EQ(r["experiences"][1]["job_title"], "Junior Accountant");
    // A year without a month is stored as the first of January, so "2019 – 2025" starts on
    // 2019-01-01.
    EXPECT_EQ(r["experiences"][1]["start_date"], "2019-01-01");
    EXPECT_THAT(r["skills"].get<std::vector<std::string>>(),
                ElementsAre("Financial Modelling", "IFRS", "Excel", "Power BI"));
    ASSERT_EQ(r["certifications"].size(), 1u);
    // "CFA Level I — CFA Institute, Jul 2024" gives the issuer from between the dash and the
    // comma, and the month after it becomes the first day of July.
    EXPECT_EQ(r["certifications"][0]["issuing_organization"], "CFA Institute");
    EXPECT_EQ(r["certifications"][0]["issue_date"], "2024-07-01");
}

// The mirror of the first sidebar layout: the narrow column is on the right, and the name heads
// the main column instead of the sidebar.
TEST(FieldsOnPdf, ASidebarOnTheRightAndTwoJobsAtOneEmployer) {
    PdfPage page;
    const double main = 50, side = 400;
    page.emplace_back("Ingrid Halvorsen", main, 60, 22, true);
    page.emplace_back("Summary", main, 100, 12, true);
    page.emplace_back("Controller who closes the books in three days.", main, 116, 9);
    page.emplace_back("Work History", main, 144, 12, true);
    // The employer is printed once, with its place, above two titles that each have their own
    // dates. The second title has no employer line of its own and must take this one.
    page.emplace_back("Equinor ASA, Stavanger, Norway", main, 160, 9, true);
    page.emplace_back("Financial Controller | 2021 – Present", main, 172, 9);
    page.emplace_back("• Cut the monthly close from 8 to 3 days", main + 4, 184, 9);
    page.emplace_back("Senior Accountant | 2018 – 2021", main, 200, 9);
    page.emplace_back("• Led the IFRS 16 adoption", main + 4, 212, 9);
    // This heading has the same height, 100, as "Summary" in the main column, so the columns must
    // be told apart by their left edges.
    page.emplace_back("Contact", side, 100, 12, true);
    page.emplace_back("ingrid.h@example.no", side, 116, 8);
    page.emplace_back("+47 912 34 567", side, 128, 8);
    page.emplace_back("Stavanger, Norway", side, 140, 8);
    page.emplace_back("Skills", side, 168, 12, true);
    // Here the bullet separates skills within a line, while in the main column the same sign opens
    // a line of description.
    page.emplace_back("IFRS • SAP • Excel • Power BI", side, 184, 8);
    const auto outcome = parse_bytes(text_pdf({page}), "resume.pdf");
    ASSERT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    const json& r = outcome.record;
    EXPECT_EQ(r["name"], "Ingrid Halvorsen");
    EXPECT_EQ(r["email"], "ingrid.h@example.no");
    EXPECT_EQ(r["phone"], "+47 912 34 567");
    EXPECT_EQ(r["current_location"], "Stavanger, Norway");
    EXPECT_THAT(r["skills"].get<std::vector<std::string>>(),
                ElementsAre("IFRS", "SAP", "Excel", "Power BI"));
    ASSERT_EQ(r["experiences"].size(), 2u) << r["experiences"].dump(1);
    EXPECT_EQ(r["experiences"][0]["job_title"], "Financial Controller");
    // Only the first part of "Equinor ASA, Stavanger, Norway" is the company; the town and country
    // after it are left out.
    EXPECT_EQ(r["experiences"][0]["company_name"], "Equinor ASA");
    EXPECT_EQ(r["experiences"][0]["currently_working"], true);
    EXPECT_EQ(r["experiences"][1]["job_title"], "Senior Accountant");
    EXPECT_EQ(r["experiences"][1]["company_name"], "Equinor ASA");
    EXPECT_EQ(r["experiences"][1]["description"], "Led the IFRS 16 adoption.");
}

// Name, e-mail, phone and place exist only inside a text box, so the contact fields stay empty
// unless the box's paragraphs are read along with the body.
TEST(FieldsOnDocx, ContactDetailsInATextBox) {
    DocxContent content;
    DocxTextBox box;
    box.paragraphs = {DocxParagraph("Kwame Mensah", "Title"), DocxParagraph("kwame@example.com"),
                      DocxParagraph("+233 24 123 4567"), DocxParagraph("Accra, Ghana")};
    content.body = {box,
                    DocxParagraph("Experience", "Heading1"),
                    DocxParagraph("Sales Manager — Kasapreko Company Ltd"),
                    DocxParagraph("May 2019 – Present"),
                    DocxParagraph("Grew key accounts by 40%", "", false, true),
                    DocxParagraph("Skills", "Heading1"),
                    DocxParagraph("B2B Sales, Key Account Management, Negotiation, CRM")};
    const auto outcome = parse_bytes(docx(content), "cv.docx");
    ASSERT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    const json& r = outcome.record;
    EXPECT_EQ(r["name"], "Kwame Mensah");
    EXPECT_EQ(r["email"], "kwame@example.com");
    EXPECT_EQ(r["phone"], "+233 24 123 4567");
    EXPECT_EQ(r["current_location"], "Accra, Ghana");
    ASSERT_EQ(r["experiences"].size(), 1u) << r["experiences"].dump(1);
    EXPECT_EQ(r["experiences"][0]["company_name"], "Kasapreko Company Ltd");
    EXPECT_EQ(r["experiences"][0]["description"], "Grew key accounts by 40%.");
    // Commas part the skills here and spaces do not, so "Key Account Management" stays one entry.
    EXPECT_THAT(r["skills"].get<std::vector<std::string>>(),
                ElementsAre("B2B Sales", "Key Account Management", "Negotiation", "CRM"));
}

// The page is laid out as runs like the others but stored as an image, so the text has to be
// recognised before fields can be found.
TEST(FieldsOnScan, AScannedPageGivesItsContactAndJobs) {
    PdfPage page;
    page.emplace_back("Laura Bennett", 60, 80, 24, true);
    page.emplace_back("laura.bennett@example.com | +49 30 90182777 | London, United Kingdom", 60,
                      110, 11);
    page.emplace_back("EXPERIENCE", 60, 150, 14, true);
    page.emplace_back("Mechanical Engineer — Bluebell Design Co. | Mar 2024 – Present", 60, 175,
                      11);
    page.emplace_back("Tested supplier parts, cutting costs by 10%", 70, 195, 11);
    page.emplace_back("SKILLS", 60, 235, 14, true);
    page.emplace_back("AutoCAD, SolidWorks, MATLAB", 60, 260, 11);
    ScanOptions scan;
    scan.dpi = 200;
    // The third argument turns OCR on for this parse; the tests on text PDFs and DOCX files above
    // leave it out.
    const auto outcome = parse_bytes(image_pdf({page}, scan), "scan.pdf", true);
    ASSERT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    const json& r = outcome.record;
    EXPECT_EQ(r["name"], "Laura Bennett");
    EXPECT_EQ(r["email"], "laura.bennett@example.com");
    ASSERT_EQ(r["experiences"].size(), 1u) << r.dump(1);
    // The title line holds title, company and dates together. The company keeps the full stop of
    // "Co.", and the bar after it starts the dates.
    EXPECT_EQ(r["experiences"][0]["company_name"], "Bluebell Design Co.");
    EXPECT_EQ(r["experiences"][0]["start_date"], "2024-03-01");
    EXPECT_EQ(r["experiences"][0]["currently_working"], true);
    EXPECT_THAT(r["skills"].get<std::vector<std::string>>(),
                ElementsAre("AutoCAD", "SolidWorks", "MATLAB"));
}

// Runs the command on one readable resume and one unreadable file, to show that a refusal does not
// stop the other record from being written.
TEST(ParseCommand, WritesOneRecordPerFileAndNamesTheRefused) {
    test_support::TempDir dir;
    const std::string good = dir.write("ana-silva.pdf", text_pdf(sidebar_resume()));
    // These 4096 bytes are not a PDF despite the name, so the refusal has to come from the content
    // and not from the extension.
    const std::string bad = dir.write("not-a-resume.pdf", garbage(4096));
    // The test does not create this directory; the command has to, since a record is read from it
    // below.
    const auto out = dir.path() / "records";
    // The capture must be ended by GetCapturedStderr before another can start, and the messages
    // can be read only after the command has returned.
    testing::internal::CaptureStderr();
    const int status = parser::run_parse_command(
        {good, bad, "--out", out.string(), "--reference-month", "2026-12", "--no-ocr"});
    const std::string errors = testing::internal::GetCapturedStderr();
    // One refused file is enough for status 1, even though the other record was written.
    EXPECT_EQ(status, 1);
    EXPECT_THAT(errors, testing::HasSubstr("not-a-resume.pdf: unsupported format"));
    // The record takes the stem of its input: ana-silva.pdf becomes ana-silva.json.
    const json record = json::parse(test_support::read_text(out / "ana-silva.json"));
    EXPECT_EQ(record["email"], "zoe.obriain@example.ie");
    EXPECT_FALSE(std::filesystem::exists(out / "not-a-resume.json"));
}

// cv.pdf and cv.docx would both be records/cv.json: the first one's record
// stays, and the second file is named as not written.
TEST(ParseCommand, ASecondFileOfTheSameStemDoesNotOverwriteTheFirstsRecord) {
    test_support::TempDir dir;
    const std::string pdf = dir.write("cv.pdf", text_pdf(sidebar_resume()));
    DocxContent content;
    // The second document is a complete resume too, with another e-mail address, so the checks
    // below can tell whose record the file holds.
    content.body = {DocxParagraph("Ada Lovelace", "Title"),
                    DocxParagraph("ada@example.com | +44 20 7946 0958"),
                    DocxParagraph("Experience", "Heading1"),
                    DocxParagraph("Analyst, Babbage Engines Ltd, 1842 - 1843")};
    const std::string other = dir.write("cv.docx", docx(content));
    const auto out = dir.path() / "records";
    testing::internal::CaptureStderr();
    // Order decides here: the PDF is named first, so its record takes cv.json and the DOCX is the
    // one left out.
    const int status = parser::run_parse_command({pdf, other, "--out", out.string(), "--no-ocr"});
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_THAT(errors, testing::HasSubstr("cv.docx: not written"));
    // The message gives the whole path of the earlier input, so the user can see which two files
    // clash.
    EXPECT_THAT(errors, testing::HasSubstr("holds the record of " + pdf));
    const json record = json::parse(test_support::read_text(out / "cv.json"));
    EXPECT_EQ(record["email"], "zoe.obriain@example.ie");
}

// ---- documents that are not resumes ------------------------------------------

class NotAResume : public testing::TestWithParam<OtherDocument> {};

// Runs once for each kind of document and tries it in three forms, since each form reaches the
// parser as different bytes but must lead to the same refusal.
TEST_P(NotAResume, IsRefusedAsATextPdfADocxAndAScan) {
    const OtherDocument& document = GetParam();
    ScanOptions scan;
    scan.dpi = 200;
    // A slight tilt, so the scan is not perfectly straight when it goes through OCR.
    scan.rotate_degrees = 0.6;
    const struct {
        const char* form;
        std::string bytes;
        bool ocr;
    } forms[] = {
        {"text PDF", text_pdf({other_page(document)}), false},
        {"DOCX", docx(other_docx(document)), false},
        {"scan", image_pdf({other_page(document)}, scan), true},
    };
    for (const auto& form : forms) {
        // The name ends in ".pdf" for the DOCX form as well, so the format has to be found from
        // the bytes.
        const auto outcome = parse_bytes(form.bytes, document.kind + ".pdf", form.ocr);
        // The failure has to be exactly not_a_resume; a format or reading error would also refuse
        // the document but would not show that its content was judged. EXPECT lets the loop go on,
        // so one run reports every form that fails.
        EXPECT_EQ(outcome.failure, parser::Failure::not_a_resume)
            << document.kind << " as " << form.form << ": " << outcome.record.dump(1);
        EXPECT_TRUE(outcome.record.is_null()) << document.kind << " as " << form.form;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAResume, testing::ValuesIn(other_documents()),
                         [](const testing::TestParamInfo<OtherDocument>& kind) {
                             // The kind becomes part of the test's name, so GoogleTest needs it to
                             // be unique in the list and made of letters, digits and underscores.
                             return kind.param.kind;
                         });

// Documents on the edge that are resumes all the same: a cover letter in
// front of the resume, a resume that lists references, a bare card naming
// its person.
TEST(NotAResume, ResumesWithOtherKindsWordsOrNoSectionsAreAccepted) {
    PdfPage letter_first;
    double y = 60;
    for (const char* text : {"Dear hiring team,", "I am applying for the data engineer role.",
                             "Yours sincerely,", "Lucía Fernández"}) {
        // The height is raised before it is used, so the four lines stand at 76, 92, 108 and 124.
        letter_first.emplace_back(text, 60, y += 16, 10.5);
    }
    // The resume is the second page, after the letter, and has a "References" section of its own.
    // Neither may tip the document into being refused.
    PdfPage resume = {
        PdfRun("Lucía Fernández", 60, 80, 20, true),
        PdfRun("lucia.fernandez@example.es | +34 612 345 678", 60, 104),
        PdfRun("Experience", 60, 140, 13, true),
        PdfRun("Data Engineer, Orbital Foods S.L.", 60, 158, 11, true),
        PdfRun("Jan 2021 – Present", 420, 158),
        PdfRun("Education", 60, 190, 13, true),
        PdfRun("Grado en Informática, Universidad de Sevilla, 2016 – 2020", 60, 208),
        PdfRun("References", 60, 240, 13, true),
        PdfRun("Available on request.", 60, 258),
    };
    // There is no section heading at all here, only a name with an e-mail address and a phone
    // number, and that has to be enough.
    PdfPage card = {PdfRun("Tomasz Nowak", 60, 80, 20, true),
                    PdfRun("tomasz.nowak@example.pl | +48 512 345 678", 60, 104)};
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cover letter, then the resume", text_pdf({letter_first, resume})},
        {"contact details alone", text_pdf({card})},
    };
    for (const auto& c : cases) {
        const auto outcome = parse_bytes(c.bytes, "cv.pdf");
        EXPECT_EQ(outcome.failure, parser::Failure::none) << c.name;
        EXPECT_FALSE(outcome.record.is_null()) << c.name;
    }
}

// A document that can be read but is not a resume gives the same status 1 as an unsupported
// format, so the message is what tells the two apart.
TEST(ParseCommand, SaysADocumentIsNotAResumeAndExitsOne) {
    test_support::TempDir dir;
    const std::string recipe =
        dir.write("recipe.pdf", text_pdf({other_page(other_documents().at(3))}));
    const auto out = dir.path() / "records";
    testing::internal::CaptureStderr();
    const int status = parser::run_parse_command({recipe, "--out", out.string(), "--no-ocr"});
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_THAT(errors, testing::HasSubstr("recipe.pdf: the document does not look like a resume"));
    EXPECT_FALSE(std::filesystem::exists(out / "recipe.json"));
}

// A document whose section runs on for thousands of entries (a hostile
// upload, a list exported into a DOCX) gives each list its first entries up
// to a resume's count, not one store row per line.
TEST(FieldsOnDocx, ListsPastAResumesCountsKeepTheirFirstEntries) {
    struct Case {
        // For each case, key is the array's name in the record, heading opens the section, most is
        // the exact length expected, entry builds the lines of the i-th item, and first is a text
        // the first item kept must contain.
        const char* key;
        const char* heading;
        std::size_t most;
        std::function<std::vector<std::string>(int)> entry;
        const char* first;
    };
    const std::vector<Case> cases = {
        {"skills", "Skills", 250,
         [](int i) { return std::vector<std::string>{"Toolkit" + std::to_string(i)}; }, "Toolkit0"},
        {"experiences", "Experience", 100,
         [](int i) {
             const std::string n = std::to_string(i);
             // An experience takes two lines, one with title, company and dates and one of
             // description, so the count has to be of jobs and not of lines.
             return std::vector<std::string>{"Engineer " + n + ", Company " + n + ", 2019 - 2023",
                                             "Built service " + n + " in Python."};
         },
         "Company 0"},
        {"educations", "Education", 30,
         [](int i) {
             return std::vector<std::string>{"BSc Computer Science, University " +
                                             std::to_string(i) + ", 2015 - 2019"};
         },
         "University 0"},
        {"projects", "Projects", 60,
         [](int i) {
             const std::string n = std::to_string(i);
             // A project also takes two lines, and its first one carries a link after the name.
             return std::vector<std::string>{"Project " + n + " - github.com/ada/p" + n,
                                             "A ledger of things."};
         },
         "Project 0"},
        {"certifications", "Certifications", 60,
         [](int i) {
             return std::vector<std::string>{"AWS Certified Thing " + std::to_string(i) +
                                             ", Amazon, 2021"};
         },
         "Thing 0"},
    };
    for (const Case& c : cases) {
        DocxContent content;
        content.body = {DocxParagraph("Ada Lovelace", "Title"),
                        DocxParagraph("ada@example.com | +44 20 7946 0958"),
                        DocxParagraph(c.heading, "Heading1")};
        // 2000 entries is well past the largest count in the table, 250, so each list is bound to
        // reach its own.
        for (int i = 0; i < 2000; ++i) {
            for (const std::string& line : c.entry(i)) {
                content.body.emplace_back(DocxParagraph(line));
            }
        }
        const auto outcome = parse_bytes(docx(content), "long.docx");
        ASSERT_EQ(outcome.failure, parser::Failure::none) << c.key << ": " << outcome.detail;
        const json& list = outcome.record[c.key];
        // Equality shows both sides of the rule: the list is cut off at its count, and it is also
        // filled up to it.
        EXPECT_EQ(list.size(), c.most) << c.key;
        ASSERT_FALSE(list.empty()) << c.key;
        // Searching the dumped entry avoids naming a field for each list. The numbers have no
        // leading zeros, so "Company 0" cannot match a later entry such as "Company 10", and the
        // check proves that the list begins with the first item.
        EXPECT_THAT(list.front().dump(), testing::HasSubstr(c.first)) << c.key;
    }
}

// Status 2 is for a command line that cannot be used, as against 1 for a file that was refused.
// The file a.pdf is not created here, so the options alone must settle the result.
TEST(ParseCommand, BadOptionsExitTwo) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser::run_parse_command({}), 2);
    // The month has the right shape but 13 is out of range, so checking the digits alone would not
    // be enough.
    EXPECT_EQ(parser::run_parse_command({"a.pdf", "--reference-month", "2026-13"}), 2);
    // The option is the last argument and has no value after it.
    EXPECT_EQ(parser::run_parse_command({"a.pdf", "--out"}), 2);
    EXPECT_EQ(parser::run_parse_command({"a.pdf", "--colour"}), 2);
    // One capture spans all four calls, so the text holds their messages together and both checks
    // below search the same string.
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, testing::HasSubstr("--reference-month takes YYYY-MM"));
    EXPECT_THAT(errors, testing::HasSubstr("unknown option '--colour'"));
}

}  // namespace

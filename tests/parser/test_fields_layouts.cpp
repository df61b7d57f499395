// Kinds of layout that real resumes use, each on a small document that the
// test makes: a narrow column of dates whose ranges wrap over two lines, a
// column of labels as the European CV formats set it.
// Each case stands for a kind, not for one file: the texts, languages and
// positions vary across the rows of its table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extract_test_support.h"
#include "parser.h"
#include "test_documents.h"
#include "test_support.h"

namespace {

using namespace test_documents;
using nlohmann::json;

// Builds the pages into PDF bytes, parses them in memory and hands back the record. The name
// cv.pdf goes along with the bytes, as no file is written.
json parse_pdf(const std::vector<PdfPage>& pages) {
    const auto outcome = extract_test::parse_bytes(text_pdf(pages), "cv.pdf");
    // EXPECT rather than ASSERT, because ASSERT_* expands to a bare return and does not compile in
    // a function that returns json. A failed parse is therefore reported here and the test still
    // runs on, which is one reason the callers assert an array's size before they index it.
    EXPECT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    return outcome.record;
}

// ---- a narrow column of dates on the left -----------------------------------

struct DateColumnCase {
    const char* name;
    const char* heading;
    // Each job: the range's two halves, the title line, the description.
    struct Job {
        // The split falls where the narrow column wraps, so the halves are printed as they stand,
        // with the dash or a hyphen kept at the break: "febrero 2024 – actu-" and "alidad".
        const char* first_half;
        const char* second_half;
        // Title, company and place joined by commas. The first two parts must equal title and
        // company below; the place is printed but not checked.
        const char* title_line;
        // Printed on the page and also expected back word for word.
        const char* description;
        const char* title;
        const char* company;
        // The page gives months without a day, so the expected dates carry day 01: "03/2019"
        // becomes 2019-03-01.
        const char* start;
        const char* end;  // nullptr: current
    };
    // Listed in the order they are printed, from the top down. The record must keep that order,
    // since the checks pair entry i with job i.
    std::vector<Job> jobs;
    double date_x;  // where the dates stand; the entries start at 150
};

// The range has to be put together from two lines that the entry's own text interrupts. The rows
// vary where the break falls: after the dash, after the end's month, or inside a word. They also
// cover the words that mean a job is still held, such as Present, heute, actualidad and
// aujourd'hui.
TEST(LayoutDateColumn, ARangeWrappedOverTwoLinesIsOneRange) {
    const std::vector<DateColumnCase> cases = {
        {"English, month names",
         "Experience",
         {{"Jul 2021 –", "Present", "Senior Analyst, Harbour Bank plc, Leeds",
           "Built the risk dashboards.", "Senior Analyst", "Harbour Bank plc", "2021-07-01",
           nullptr},
          {"Feb 2018 –", "Jun 2021", "Analyst, Corran Insurance Ltd, York",
           "Priced the motor book.", "Analyst", "Corran Insurance Ltd", "2018-02-01",
           "2021-06-01"}},
         60},
        {"German, numeric months and heute",
         "Berufserfahrung",
         {{"03/2019 –", "heute", "Konstrukteur, Bergmann Maschinenbau GmbH, München",
           "Konstruktion von Getrieben.", "Konstrukteur", "Bergmann Maschinenbau GmbH",
           "2019-03-01", nullptr},
          {"Okt. 2015 –", "Feb. 2019", "Technischer Zeichner, Vogel & Partner KG, Köln",
           "Zeichnungen für Pumpen.", "Technischer Zeichner", "Vogel & Partner KG", "2015-10-01",
           "2019-02-01"}},
         70},
        {"German, the end's month before the wrap",
         "Berufserfahrung",
         {{"Juli 2022 – Jan.", "2025", "Data Scientist, Stadtwerke Kiel, Berlin",
           "Aufbau einer Datenplattform.", "Data Scientist", "Stadtwerke Kiel", "2022-07-01",
           "2025-01-01"},
          {"Aug. 2019 – Mai", "2022", "Softwareentwicklerin, Nordlicht Software AG, München",
           "Entwicklung eines Prognosemodells.", "Softwareentwicklerin", "Nordlicht Software AG",
           "2019-08-01", "2022-05-01"}},
         60},
        {"Spanish, the end hyphenated at the wrap",
         "Experiencia profesional",
         {{"febrero 2024 – actu-", "alidad", "Contable sénior, Construcciones Herrera S.A., Madrid",
           "Cierre contable mensual.", "Contable sénior", "Construcciones Herrera S.A.",
           "2024-02-01", nullptr},
          {"julio 2021 – diciem-", "bre 2023", "Contable, Clínica San Rafael, Sevilla",
           "Preparación de la auditoría anual.", "Contable", "Clínica San Rafael", "2021-07-01",
           "2023-12-01"}},
         30},
        {"English, the end's month before the wrap",
         "Experience",
         {{"Sep 2017 – May", "2020", "Physiotherapist, Ashgrove Sports Clinic, York",
           "Ran the weekly clinic.", "Physiotherapist", "Ashgrove Sports Clinic", "2017-09-01",
           "2020-05-01"}},
         60},
        {"French, aujourd'hui",
         "Expérience professionnelle",
         {{"janv. 2020 –", "aujourd'hui", "Consultante BI, Groupe Altéa, Lyon",
           "Conception des tableaux de bord.", "Consultante BI", "Groupe Altéa", "2020-01-01",
           nullptr}},
         55},
    };
    for (const auto& c : cases) {
        PdfPage page;
        // The name, contact line and section heading share x = 150 with the entries, so the space
        // left of them holds nothing but dates. y grows down the page.
        page.emplace_back("Hannah Okafor", 150, 60, 22, true);
        page.emplace_back("hannah.okafor@example.com | +44 7700 900123", 150, 84, 9);
        page.emplace_back(c.heading, 150, 120, 13, true);
        double y = 140;
        for (const auto& job : c.jobs) {
            // The four runs go in line by line, so the title line comes between the halves of the
            // range. In the first case "Jul 2021 –" is at (60, 140), the title line at (150, 140),
            // "Present" at (68, 153) and the description at (150, 153). Joining neighbouring runs
            // would not restore the range.
            page.emplace_back(job.first_half, c.date_x, y, 9);
            page.emplace_back(job.title_line, 150, y, 10);
            // The second half is indented by 8 and has the same y as the description. Read
            // straight across, that line would say "Present Built the risk dashboards.", so the
            // description check below also proves that the date was kept out of it.
            page.emplace_back(job.second_half, c.date_x + 8, y + 13, 9);
            page.emplace_back(job.description, 150, y + 13, 9);
            // Lines within a job are 13 apart. A step of 34 leaves 21 between one job's last line
            // and the next job's first: 153 to 174 for the first two.
            y += 34;
        }
        const json r = parse_pdf({page});
        // This has to stop the test on a mismatch: indexing a const json array past its end is
        // undefined behaviour, not a failed check.
        ASSERT_EQ(r["experiences"].size(), c.jobs.size()) << c.name << ": " << r.dump(1);
        for (std::size_t i = 0; i < c.jobs.size(); ++i) {
            const json& e = r["experiences"][i];
            const auto& job = c.jobs[i];
            EXPECT_EQ(e["job_title"], job.title) << c.name;
            EXPECT_EQ(e["company_name"], job.company) << c.name;
            EXPECT_EQ(e["start_date"], job.start) << c.name;
            // Both arms are wrapped in json to give the conditional one type. A current job must
            // yield a JSON null, which an empty string would not equal.
            EXPECT_EQ(e["end_date"], job.end ? json(job.end) : json(nullptr)) << c.name;
            // Derived from the same nullptr as the end date, so the flag and the null have to
            // agree for every job.
            EXPECT_EQ(e["currently_working"], job.end == nullptr) << c.name;
            EXPECT_EQ(e["description"], job.description) << c.name;
        }
    }
}

// ---- a column of labels (the European CV formats) ---------------------------

struct LabelRow {
    const char* label;  // empty: a heading set in the label column
    // When the label is empty this is the heading's own text, and it is set in the label column
    // instead of the value column.
    const char* value;
};

// An entry here is spread over several label and value rows, so the parser has to drop the label
// texts and still combine the values under one heading into one entry. The labels differ between
// the two languages while the geometry stays the same.
TEST(LayoutLabelColumn, LabelsAreTakenOutAndTheValuesReadAsEntries) {
    const struct {
        const char* name;
        std::vector<LabelRow> rows;
        const char* title;
        // The employer row also holds the town: "Harcourt Analytics Ltd, London" must yield the
        // part before the comma.
        const char* company;
        const char* start;
        // The expected degree leaves out the subject, and an abbreviation is written out: "BA
        // Economics" gives "Bachelor of Arts", "Diplom-Ingenieur Maschinenbau" gives
        // "Diplom-Ingenieur".
        const char* degree;
        const char* college;
    } cases[] = {
        {"English",
         {{"", "Personal information"},
          {"Surname(s) / First name(s)", "Mensah, Olivia"},
          {"E-mail", "olivia.mensah@example.co.uk"},
          {"", "Work experience"},
          {"Dates", "06/2023 – Present"},
          {"Occupation or position held", "Analytics Manager"},
          {"Name and address of employer", "Harcourt Analytics Ltd, London"},
          {"Main activities and responsibilities", "Built the weekly sales dashboard."},
          {"", "Education and training"},
          {"Dates", "2013 – 2016"},
          {"Title of qualification awarded", "BA Economics"},
          {"Name and type of organisation providing education and training",
           "University of Leeds"}},
         "Analytics Manager",
         "Harcourt Analytics Ltd",
         "2023-06-01",
         "Bachelor of Arts",
         "University of Leeds"},
        {"German",
         {{"", "Angaben zur Person"},
          {"Nachname(n) / Vorname(n)", "Weiß, Jürgen"},
          {"E-Mail", "juergen.weiss@example.de"},
          {"", "Berufserfahrung"},
          {"Zeitraum", "03/2019 – heute"},
          {"Beruf oder Funktion", "Konstrukteur"},
          {"Name und Adresse des Arbeitgebers", "Bergmann Maschinenbau GmbH, München"},
          {"", "Schul- und Berufsbildung"},
          {"Zeitraum", "2012 – 2016"},
          {"Bezeichnung der erworbenen Qualifikation", "Diplom-Ingenieur Maschinenbau"},
          {"Name und Art der Bildungseinrichtung", "Technische Universität München"}},
         "Konstrukteur",
         "Bergmann Maschinenbau GmbH",
         "2019-03-01",
         "Diplom-Ingenieur",
         "Technische Universität München"},
    };
    for (const auto& c : cases) {
        PdfPage page;
        double y = 80;
        for (const LabelRow& row : c.rows) {
            if (std::string(row.label).empty()) {
                // The assignment inside the call moves y for good, so a heading stands 26 below
                // the row before it, where ordinary rows are 16 apart.
                PdfRun heading(row.value, 200, y += 10, 12, true);
                // The labels end at 200 and the values start at 222, which leaves a gutter of 22
                // between the two columns however long a label is.
                heading.flush_right = true;
                page.push_back(heading);
            } else {
                // Long labels wrap at the column's width, as the class sets them.
                std::string label = row.label;
                std::vector<std::string> pieces;
                // Lengths are in bytes. The cut is the last space at index 34 or before, and that
                // space is dropped. "Name and type of organisation providing education and
                // training" is cut at 29, and the remaining 32 bytes end the loop, giving two
                // pieces. The loop relies on a longer label having a space within its first 35
                // bytes.
                while (label.size() > 34) {
                    const auto cut = label.rfind(' ', 34);
                    pieces.push_back(label.substr(0, cut));
                    label = label.substr(cut + 1);
                }
                pieces.push_back(label);
                // The value is level with the first piece of its label. The last argument is true
                // for the name's row alone: it compares label pointers, not texts, with those of
                // the second row, so a new case must keep the name in second place.
                page.emplace_back(row.value, 222, y, 10, row.label == c.rows[1].label);
                for (const auto& piece : pieces) {
                    PdfRun run(piece, 200, y, 10);
                    run.flush_right = true;
                    page.push_back(run);
                    y += 13;
                }
                // Takes back the step after the last piece, so that the row gap counts from the
                // label's last line. A two-piece label at 100 and 113 leaves y at 113, and the
                // next row starts at 129.
                y -= 13;
            }
            y += 16;
        }
        const json r = parse_pdf({page});
        // The page gives the surname first, "Mensah, Olivia", and the record must turn it round.
        // The std::string makes this a comparison of texts instead of pointers.
        EXPECT_EQ(r["name"], c.name == std::string("English") ? "Olivia Mensah" : "Jürgen Weiß")
            << c.name;
        // A single entry proves that the dates, position and employer rows were combined and not
        // read as entries of their own.
        ASSERT_EQ(r["experiences"].size(), 1u) << c.name << ": " << r.dump(1);
        EXPECT_EQ(r["experiences"][0]["job_title"], c.title) << c.name;
        EXPECT_EQ(r["experiences"][0]["company_name"], c.company) << c.name;
        EXPECT_EQ(r["experiences"][0]["start_date"], c.start) << c.name;
        ASSERT_EQ(r["educations"].size(), 1u) << c.name << ": " << r.dump(1);
        EXPECT_EQ(r["educations"][0]["degree"], c.degree) << c.name;
        EXPECT_EQ(r["educations"][0]["college_name"], c.college) << c.name;
    }
}

// ---- a table of three columns read as columns --------------------------------

TEST(LayoutThreeColumns, PeriodRoleAndHighlightsAreReadRowByRow) {
    PdfPage page;
    page.emplace_back("Daniel Mensah", 57, 50, 20, true);
    page.emplace_back("daniel.mensah@example.co.uk | +44 7700 900275", 57, 76, 9);
    page.emplace_back("WORK EXPERIENCE", 57, 120, 12.5, true);
    const struct {
        const char* period;
        const char* title;
        const char* employer;
        // The two rows have two and three highlights, while the middle cell has two lines, so the
        // second row's last highlight has no text to its left.
        std::vector<const char*> highlights;
    } rows[] = {
        {"12/2022 – Present",
         "Senior Data Analyst",
         "Stratton & Vale LLP, Leeds",
         {"• Modelled demand for 3,000 product lines.", "• Built the weekly sales dashboard."}},
        {"01/2020 – 12/2022",
         "Data Analyst",
         "Northgate Retail plc, Leeds",
         {"• Cut the month-end reporting time.", "• Trained two junior analysts.",
          "• Automated the stock report."}},
    };
    double y = 142;
    for (const auto& row : rows) {
        page.emplace_back(row.period, 60, y, 8);
        page.emplace_back(row.title, 156, y, 10, true);
        page.emplace_back(row.employer, 156, y + 13.7, 10);
        double hy = y;
        for (const char* h : row.highlights) {
            page.emplace_back(h, 315, hy, 10);
            hy += 13.7;
        }
        // hy is already one line below the last highlight, and 27.4 is the height of the middle
        // cell's two lines, so the taller cell sets the row's height. The first row ends at 142 +
        // 27.4 and the next starts at 187.4; with three highlights that one ends at 228.5.
        y = std::max(hy, y + 27.4) + 18;
    }
    page.emplace_back("EDUCATION", 57, y + 10, 12.5, true);
    page.emplace_back("2014 – 2017 BA Economics, University of Leeds", 57, y + 30, 10);
    const json r = parse_pdf({page});
    ASSERT_EQ(r["experiences"].size(), 2u) << r.dump(1);
    EXPECT_EQ(r["experiences"][0]["job_title"], "Senior Data Analyst");
    EXPECT_EQ(r["experiences"][0]["company_name"], "Stratton & Vale LLP");
    EXPECT_EQ(r["experiences"][0]["currently_working"], true);
    // The bullets are gone and the highlights are joined by a single space.
    EXPECT_EQ(r["experiences"][0]["description"],
              "Modelled demand for 3,000 product lines. Built the weekly sales dashboard.");
    EXPECT_EQ(r["experiences"][1]["job_title"], "Data Analyst");
    EXPECT_EQ(r["experiences"][1]["company_name"], "Northgate Retail plc");
    // 12/2022 stands in both periods, as the start of the first job and the end of the second, and
    // must reach the second as its end.
    EXPECT_EQ(r["experiences"][1]["end_date"], "2022-12-01");
    ASSERT_EQ(r["educations"].size(), 1u) << r.dump(1);
    EXPECT_EQ(r["educations"][0]["college_name"], "University of Leeds");
}

// ---- the next section's heading under the first column of a table ----------

// A table of periods, roles and highlights, and under it the next section's
// short heading: it stands below the table, not in the column of periods,
// so the lines after it are the next section's.
TEST(LayoutThreeColumns, AHeadingUnderTheFirstColumnOpensTheNextSection) {
    const struct {
        const char* name;
        const char* heading;
        const char* periods[3][2];  // each period's two halves as the narrow column wraps it
        // Each line holds a period, a degree and a college, so an entry needs no table to be read
        // from it.
        const char* education[2];
        const char* colleges[2];
    } cases[] = {
        {"German",
         "AUSBILDUNG",
         {{"Jan. 2025 – Okt.", "2026"}, {"Juli 2022 – Jan.", "2025"}, {"Aug. 2019 – Mai", "2022"}},
         {"2016 – 2018 Master of Science Informatik, Universität Hamburg",
          "2012 – 2016 Bachelor of Science Wirtschaftsinformatik, Karlsruher Institut für "
          "Technologie"},
         {"Universität Hamburg", "Karlsruher Institut für Technologie"}},
        {"English",
         "EDUCATION",
         {{"Mar 2023 –", "Present"}, {"Jun 2020 –", "Feb 2023"}, {"Sep 2017 –", "May 2020"}},
         {"2014 – 2017 BSc Physiotherapy, University of Nottingham",
          "2012 – 2014 Diploma in Sports Science, Ashby College of Further Education"},
         {"University of Nottingham", "Ashby College of Further Education"}},
    };
    // Shared by both cases, as are the "Work Experience" heading and the highlights. What varies
    // is the language of the next heading, the periods and the education lines.
    const char* roles[3][2] = {{"Clinical Lead", "Bluewater Health Trust, Leeds"},
                               {"Senior Physiotherapist", "Ashgrove Sports Clinic, York"},
                               {"Physiotherapist", "Harbour Rehab Ltd, Hull"}};
    for (const auto& c : cases) {
        PdfPage page;
        page.emplace_back("Miriam Hoffmann", 57, 50, 20, true);
        page.emplace_back("miriam.hoffmann@example.de | +49 151 2345 6918", 57, 76, 9);
        page.emplace_back("Work Experience", 57, 125, 12.5, true);
        double y = 146;
        for (int row = 0; row < 3; ++row) {
            page.emplace_back(c.periods[row][0], 60, y, 10);
            // The period's lines are 11.5 apart and the role's 13.7, so the second lines of the
            // two cells do not share a baseline.
            page.emplace_back(c.periods[row][1], 60, y + 11.5, 10);
            page.emplace_back(roles[row][0], 156, y, 10, true);
            page.emplace_back(roles[row][1], 156, y + 13.7, 10);
            page.emplace_back("• Ran the weekly clinic for outpatients.", 315, y, 10);
            page.emplace_back("• Trained two junior colleagues in the", 315, y + 13.7, 10);
            // The second bullet's wrapped end: it has no bullet of its own and is the lowest line
            // of the row.
            page.emplace_back("new assessment.", 315, y + 25.2, 10);
            // The next row starts 19.5 below that lowest line (44.7 - 25.2), a visible gap between
            // rows.
            y += 44.7;
        }
        // Only 3 left of the periods, so x hardly tells the heading from them. After three rows y
        // is 280.1, which puts it at 288.1, 27.5 below the table's last line at 260.6.
        page.emplace_back(c.heading, 57, y + 8, 12.5, true);
        page.emplace_back(c.education[0], 57, y + 27, 10);
        page.emplace_back(c.education[1], 57, y + 41, 10);
        const json r = parse_pdf({page});
        ASSERT_EQ(r["educations"].size(), 2u) << c.name << r.dump(1);
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(r["educations"][i]["college_name"], c.colleges[i]) << c.name;
        // If the heading were read as another period, the lines below it could end up among the
        // jobs, so the number of jobs is checked as well as the colleges.
        EXPECT_EQ(r["experiences"].size(), 3u) << c.name << r.dump(1);
    }
}

// ---- three columns whose rows follow at line pitch ----------------------------

// A LaTeX table of periods, roles and highlights with no space between its
// rows: only the periods tell where a row starts, and a period's end wraps
// in its narrow column, hyphenated or not.
TEST(LayoutThreeColumns, RowsAtLinePitchStartAtThePeriods) {
    const struct {
        const char* name;
        const char* heading;
        // The second half is empty where the whole range fits on one line, as in "Juni 2025 –
        // heute".
        const char* periods[2][2];
        const char* roles[2][3];  // title, employer, place
        const char* titles[2];
        // The employer as printed in roles, without its trailing comma and without the place on
        // the next line.
        const char* companies[2];
        const char* ends[2];  // nullptr: current
    } cases[] = {
        {"Spanish, hyphenated",
         "Experiencia profesional",
         {{"febrero 2024 – actu-", "alidad"}, {"julio 2021 – diciem-", "bre 2023"}},
         {{"Contable sénior", "Construcciones Herrera S.A.,", "Barcelona"},
          {"Contable", "Clínica San Rafael,", "Valencia"}},
         {"Contable sénior", "Contable"},
         {"Construcciones Herrera S.A.", "Clínica San Rafael"},
         {nullptr, "2023-12-01"}},
        {"German, month before the wrap",
         "Berufserfahrung",
         {{"Juni 2025 – heute", ""}, {"Apr. 2023 – Juni", "2025"}},
         {{"Teamleiterin Data Science", "Stadtwerke Kiel,", "Hamburg"},
          {"Data Scientist", "Nordlicht Software AG,", "Hamburg"}},
         {"Teamleiterin Data Science", "Data Scientist"},
         {"Stadtwerke Kiel", "Nordlicht Software AG"},
         {nullptr, "2025-06-01"}},
    };
    for (const auto& c : cases) {
        PdfPage page;
        page.emplace_back("Sofía Navarro", 57, 66, 17, true);
        page.emplace_back("sofia.navarro@example.es | +34 612 345 464", 57, 83, 10);
        page.emplace_back(c.heading, 57, 195, 14.5, true);
        double y = 215;
        for (int row = 0; row < 2; ++row) {
            page.emplace_back(c.periods[row][0], 57, y, 10);
            // Skips the run for a range that did not wrap, so that no empty text is placed on the
            // page.
            if (*c.periods[row][1]) page.emplace_back(c.periods[row][1], 57, y + 12, 10);
            // The title sits 2.5 lower than the period beside it, so a row's first line has no
            // common baseline, while the employer and place are level with the highlights.
            page.emplace_back(c.roles[row][0], 175, y + 2.5, 10, true);
            page.emplace_back(c.roles[row][1], 175, y + 12, 10);
            page.emplace_back(c.roles[row][2], 175, y + 24, 10);
            page.emplace_back("Preparación de la auditoría anual y de", 335, y, 10);
            page.emplace_back("los cierres mensuales de tres sociedades.", 335, y + 12, 10);
            page.emplace_back("Implantación de SAP en el departamento.", 335, y + 24, 10);
            // Three lines of 12 make up the whole row. The first row's highlights are at 215, 227
            // and 239 and the second row starts at 251, so the distance between lines gives no
            // sign of the break.
            y += 36;
        }
        // Spanish in both cases, so in the German one the next section's heading is in another
        // language than the jobs' heading.
        page.emplace_back("Formación", 57, y + 30, 14.5, true);
        page.emplace_back("2018 – 2021 Grado en Derecho, Universidad de Sevilla", 57, y + 52, 10);
        const json r = parse_pdf({page});
        ASSERT_EQ(r["experiences"].size(), 2u) << c.name << r.dump(1);
        for (std::size_t i = 0; i < 2; ++i) {
            const json& e = r["experiences"][i];
            EXPECT_EQ(e["job_title"], c.titles[i]) << c.name;
            EXPECT_EQ(e["company_name"], c.companies[i]) << c.name;
            EXPECT_EQ(e["end_date"], c.ends[i] ? json(c.ends[i]) : json(nullptr)) << c.name;
        }
        ASSERT_EQ(r["educations"].size(), 1u) << c.name << r.dump(1);
    }
}

// ---- a name and a phone on one tab-aligned line -------------------------------

TEST(LayoutTabStops, ANameAndAPhoneOnOneLineAreTwoFields) {
    PdfPage page;
    page.emplace_back("Olivia Whitfield", 57, 60, 20, true);
    // Same y as the name but far to its right. Taken as one text, the line would put the number
    // into the name.
    page.emplace_back("+44 7700 900123", 440, 60, 10);
    page.emplace_back("Experience", 57, 100, 12.5, true);
    page.emplace_back("Data Analyst, Harcourt Analytics Ltd", 57, 120, 10);
    page.emplace_back("Jan 2021 – Present", 440, 120, 10);
    const json from_pdf = parse_pdf({page});
    EXPECT_EQ(from_pdf["name"], "Olivia Whitfield");
    EXPECT_EQ(from_pdf["phone"], "+44 7700 900123");

    DocxContent content;
    content.body = {DocxParagraph("Olivia Whitfield\t+44 7700 900123", "Title"),
                    DocxParagraph("Experience", "Heading1"),
                    DocxParagraph("Data Analyst, Harcourt Analytics Ltd\tJan 2021 – Present")};
    test_support::TempDir dir;
    // The document goes to disk because parse_resume_file takes a path, unlike the in-memory route
    // of parse_pdf.
    const std::string file = dir.write("cv.docx", docx(content));
    parser::ParseOptions options;
    options.reference_month = "2026-12";
    const auto outcome = parser::parse_resume_file(file, options);
    // ASSERT is possible here because a test body returns void; nothing below is worth checking if
    // the parse failed.
    ASSERT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    EXPECT_EQ(outcome.record["name"], "Olivia Whitfield");
    EXPECT_EQ(outcome.record["phone"], "+44 7700 900123");
    ASSERT_EQ(outcome.record["experiences"].size(), 1u) << outcome.record.dump(1);
    // The tab also has to end the company, or the period after it would be read as part of the
    // name.
    EXPECT_EQ(outcome.record["experiences"][0]["company_name"], "Harcourt Analytics Ltd");
    EXPECT_EQ(outcome.record["experiences"][0]["start_date"], "2021-01-01");
}

}  // namespace

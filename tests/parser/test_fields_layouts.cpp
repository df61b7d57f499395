// Kinds of layout that real resumes use, each on a small document that the
// test makes: a narrow column of dates whose ranges wrap over two lines, ...
// Each case stands for a kind, not for one file: the texts, languages and
// positions vary across the rows of its table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parser.h"
#include "test_documents.h"
#include "test_support.h"

namespace {

using namespace test_documents;
using nlohmann::json;

json parse_pdf(const std::vector<PdfPage>& pages) {
    test_support::TempDir dir;
    const std::string file = dir.write("cv.pdf", text_pdf(pages));
    parser::ParseOptions options;
    options.allow_ocr = false;
    options.reference_month = "2026-12";
    const auto outcome = parser::parse_resume_file(file, options);
    EXPECT_EQ(outcome.failure, parser::Failure::none) << outcome.detail;
    return outcome.record;
}

// ---- a narrow column of dates on the left -----------------------------------

struct DateColumnCase {
    const char* name;
    const char* heading;
    // Each job: the range's two halves, the title line, the description.
    struct Job {
        const char* first_half;
        const char* second_half;
        const char* title_line;
        const char* description;
        const char* title;
        const char* company;
        const char* start;
        const char* end;  // nullptr: current
    };
    std::vector<Job> jobs;
    double date_x;  // where the dates stand; the entries start at 150
};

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
        {"French, aujourd'hui",
         "Expérience professionnelle",
         {{"janv. 2020 –", "aujourd'hui", "Consultante BI, Groupe Altéa, Lyon",
           "Conception des tableaux de bord.", "Consultante BI", "Groupe Altéa", "2020-01-01",
           nullptr}},
         55},
    };
    for (const auto& c : cases) {
        PdfPage page;
        page.emplace_back("Hannah Okafor", 150, 60, 22, true);
        page.emplace_back("hannah.okafor@example.com | +44 7700 900123", 150, 84, 9);
        page.emplace_back(c.heading, 150, 120, 13, true);
        double y = 140;
        for (const auto& job : c.jobs) {
            page.emplace_back(job.first_half, c.date_x, y, 9);
            page.emplace_back(job.title_line, 150, y, 10);
            page.emplace_back(job.second_half, c.date_x + 8, y + 13, 9);
            page.emplace_back(job.description, 150, y + 13, 9);
            y += 34;
        }
        const json r = parse_pdf({page});
        ASSERT_EQ(r["experiences"].size(), c.jobs.size()) << c.name << ": " << r.dump(1);
        for (std::size_t i = 0; i < c.jobs.size(); ++i) {
            const json& e = r["experiences"][i];
            const auto& job = c.jobs[i];
            EXPECT_EQ(e["job_title"], job.title) << c.name;
            EXPECT_EQ(e["company_name"], job.company) << c.name;
            EXPECT_EQ(e["start_date"], job.start) << c.name;
            EXPECT_EQ(e["end_date"], job.end ? json(job.end) : json(nullptr)) << c.name;
            EXPECT_EQ(e["currently_working"], job.end == nullptr) << c.name;
            EXPECT_EQ(e["description"], job.description) << c.name;
        }
    }
}

}  // namespace

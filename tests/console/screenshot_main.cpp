// Opens the window on a throwaway SQLite store, writes a typical morning's
// lines to the activity log, presses Start on a temporary folder and saves a
// picture of the window to the file named by the first argument; with a
// second argument it also opens the Candidates view on a few invented
// candidates, selects the first and saves its picture there.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QPixmap>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "candidates.h"
#include "candidates_view.h"
#include "db.h"
#include "gui_app.h"
#include "save_to_db.h"
#include "watcher.h"

namespace fs = std::filesystem;

namespace {

// A few candidates as the parser service would have stored them, the newest
// last, each with its resume file in `folder` (not the watched one).
void add_invented_candidates(const fs::path& folder) {
    // The JSON library reads a braced list as an object when each entry is a pair that starts with
    // a string, and as an array otherwise. The extra pair of braces around the jobs, schools and
    // certificates therefore matters: it makes an array of objects even for one entry, and without
    // it a single job would become a plain object.
    const nlohmann::json records[] = {
        {{"name", "Tomás Ferreira"},
         {"email", "tomas.ferreira@example.com"},
         {"phone", "+351 21 555 0142"},
         {"current_location", "Lisbon, Portugal"},
         {"total_experience_years", 5.5},
         {"skills", {"Go", "Kubernetes", "PostgreSQL", "Terraform", "gRPC", "AWS"}},
         {"experiences",
          {{{"job_title", "Platform Engineer"},
            {"company_name", "Ondaverde"},
            {"start_date", "2022-02"},
            {"currently_working", true}}}}},
        {{"name", "Amara Okafor"},
         {"email", "amara.okafor@example.com"},
         {"phone", "+44 20 7946 0321"},
         {"current_location", "Manchester, UK"},
         {"total_experience_years", 9},
         {"skills", {"Financial Modelling", "Excel", "SQL", "Power BI", "Forecasting"}},
         {"experiences",
          {{{"job_title", "Senior Financial Analyst"},
            {"company_name", "Harbourline Capital"},
            {"start_date", "2019-06"},
            {"currently_working", true}}}}},
        {{"name", "Lena Hoffmann"},
         {"email", "lena.hoffmann@example.com"},
         {"phone", "+49 30 5550 1188"},
         {"current_location", "Berlin, Germany"},
         {"total_experience_years", 3.2},
         {"skills", {"Figma", "User Research", "Prototyping", "Design Systems"}},
         {"experiences",
          {{{"job_title", "Product Designer"},
            {"company_name", "Kleinwerk"},
            {"start_date", "2023-01"},
            {"currently_working", true}}}}},
        {{"name", "Priya Patel"},
         {"email", "priya.patel@example.com"},
         {"phone", "+1 415 555 0199"},
         {"current_location", "San Francisco, CA"},
         {"total_experience_years", 7.5},
         {"linkedin_url", "linkedin.com/in/priya-patel-example"},
         {"github_url", "github.com/priyapatel-example"},
         {"profile_summary",
          "Backend engineer who builds data pipelines and search services; led the move of a "
          "billing platform to event streaming."},
         {"skills", {"Python", "Kafka", "PostgreSQL", "Elasticsearch", "Docker", "Airflow"}},
         {"experiences",
          {{{"job_title", "Senior Software Engineer"},
            {"company_name", "Brightwave Analytics"},
            {"employment_type", "Full-time"},
            {"start_date", "2021-04"},
            {"currently_working", true},
            {"description", "Search and ingestion services for 40 million documents a day."}},
           {{"job_title", "Software Engineer"},
            {"company_name", "Corvel Systems"},
            {"start_date", "2017-09"},
            {"end_date", "2021-03"},
            {"description", "Billing platform, event streaming, on-call lead."}}}},
         {"educations",
          {{{"degree", "Master of Science"},
            {"field_of_study", "Computer Science"},
            {"college_name", "University of Washington"},
            {"start_year", 2015},
            {"end_year", 2017}}}},
         {"certifications",
          {{{"certificate_name", "AWS Certified Solutions Architect"},
            {"issuing_organization", "Amazon Web Services"},
            {"issue_date", "2023-05"}}}}},
    };
    int n = 0;
    for (const nlohmann::json& record : records) {
        const std::string name = record["name"].get<std::string>();
        // The counter is raised here, before the save below uses it, so the first record gets
        // resume-1.pdf and screenshot-1 and both numbers stay in step.
        const fs::path file = folder / ("resume-" + std::to_string(++n) + ".pdf");
        // The file holds just a PDF header line. If it cannot be created, the candidate is still
        // saved with that path.
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out != nullptr) {
            std::fputs("%PDF-1.4\n", out);
            std::fclose(out);
        }
        save_to_db::save_parsed_resume(record, name + " - Resume.pdf", file.string(),
                                       "screenshot-" + std::to_string(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: console_screenshot OUTPUT.png [CANDIDATES.png]\n";
        return 2;
    }
    const std::string output = argv[1];
    const std::string candidates_output = argc == 3 ? argv[2] : "";
    // The process id in the name keeps two runs at the same time from sharing a store or deleting
    // each other's folder.
    const fs::path work =
        fs::temp_directory_path() / ("resume-screenshot-" + std::to_string(::getpid()));
    const fs::path folder = work / "Downloads";
    fs::create_directories(folder);

    watcher::setup_activity_log((work / "resume_watcher.log").string());
    // Path and type are set before the tables are created, so that everything below goes to the
    // throwaway database.
    db::SQLITE_PATH = (work / "resumes.db").string();
    db::DB_TYPE = "sqlite";
    db::init_sqlite_tables();
    db::ensure_candidate_search();
    {
        // The block ends the work on this connection, committed and closed, before the invented
        // candidates are saved and the window opens.
        auto connection = db::get_connection();
        auto cursor = connection.cursor();
        // Invented names, places and posts in many combinations.
        const char* first[] = {"Maya", "Jonas", "Aiko",  "Rafael",
                               "Noor", "Elena", "Kwame", "Sofia"};
        const char* last[] = {"Lindqvist", "Moreau", "Tanaka", "Oyelaran", "Castillo", "Novak",
                              "Brennan",   "Haddad", "Keller", "Ivanova",  "Duarte",   "Mensah",
                              "Rossi",     "Sato",   "Walsh",  "Bergman"};
        const char* places[] = {"Amsterdam",  "Toronto", "Dublin",    "Singapore",
                                "Austin, TX", "Warsaw",  "Melbourne", "Barcelona"};
        const char* titles[] = {"Data Analyst",    "Backend Developer", "QA Engineer",
                                "Account Manager", "DevOps Engineer",   "UX Researcher"};
        const char* employers[] = {"Northwind", "Bluepeak",   "Copperleaf", "Silverline",
                                   "Tallgrass", "Riverstone", "Eastgate"};
        // The name depends on i modulo 16 alone, so 16 names come up 8 times each, and the place
        // follows the first name. Title and employer use the moduli 6 and 7, which sets namesakes
        // apart: i = 1 and i = 17 are both Jonas Haddad in Toronto, the one a Backend Developer at
        // Bluepeak, the other a UX Researcher at Silverline.
        for (int i = 1; i <= 128; ++i) {
            // The first part must become a std::string, since two character pointers cannot be
            // added.
            const std::string name = std::string(first[i % 8]) + " " + last[(i * 7) % 16];
            // The phone ending is 10 + i % 90, hence two digits: 11 for i = 1, 10 for i = 90, 48
            // for i = 128. The years stay below 15 in steps of a tenth: i = 12 gives 156 % 150 =
            // 6, so 0.6. The cast comes before the division, which would otherwise drop the tenth.
            cursor.execute(
                "INSERT INTO talvane_candidates (name, email, phone, current_location, "
                "total_experience_years) VALUES (%s, %s, %s, %s, %s)",
                {name, "c" + std::to_string(i) + "@example.com",
                 "+1 555 01" + std::to_string(10 + i % 90), std::string(places[i % 8]),
                 static_cast<double>((i * 13) % 150) / 10.0});
            // The row id of the candidate is read before this statement runs, which ties the job
            // to the row inserted just above.
            cursor.execute(
                "INSERT INTO talvane_candidate_experiences (candidate_id, job_title, "
                "company_name, start_date, currently_working) VALUES (%s, %s, %s, %s, %s)",
                {cursor.lastrowid(), std::string(titles[i % 6]), std::string(employers[i % 7]),
                 std::string("2021-01-01"), true});
        }
        connection.commit();
        cursor.close();
        connection.close();
    }
    // The folder has to exist first, because opening a file for writing does not create its
    // directory.
    fs::create_directories(work / "resumes");
    add_invented_candidates(work / "resumes");
    gui_app::init_resource_paths();

    // The timer callbacks below set this through a reference; it becomes the exit status, while
    // the value returned by gui_app::main is not used.
    int code = 0;
    gui_app::main([&](gui_app::ResumeAutomationApp& app) {
        app.set_selected_folder(QString::fromStdString(folder.string()));
        app.start_process();
        // The run's own first lines come first.
        watcher::wait_until_watching(std::chrono::seconds(5));
        // These lines go straight to the log, and no such files exist: the watched folder was
        // created empty, so the outcomes shown are the same on every run.
        watcher::log_info("NEW_RESUME_DETECTED: New resume detected: Jane_Doe_Resume.pdf");
        watcher::log_info(
            "Successfully processed: Jane Doe (jane.doe@example.com) | Candidate ID: 129 | "
            "Jane_Doe_Resume.pdf");
        watcher::log_info("NO_MORE_RESUMES: Resume processed. Watching for more new resumes...");
        watcher::log_info("NEW_RESUME_DETECTED: New resume detected: John_Smith_CV.docx");
        watcher::log_info("Already processed, skipping: John_Smith_CV.docx");
        watcher::log_info("NO_MORE_RESUMES: Resume processed. Watching for more new resumes...");
        watcher::log_warning("Server rejected Scan_0042.pdf: Daily upload limit exceeded");
        watcher::log_error("Upload failed for Broken.pdf: Could not reach the parser service");
        watcher::log_info("NEW_RESUME_DETECTED: New resume detected: Priya_Patel.pdf");
        // singleShot returns at once and its callback needs the running event loop. The delay
        // gives the window time to take in and draw the lines before it is grabbed.
        QTimer::singleShot(1500, [&] {
            QWidget* window = app.root;
            // A picture that cannot be written sets the exit status to 1, but the second picture
            // is still attempted.
            if (!window->grab().save(QString::fromStdString(output), "PNG")) {
                std::cerr << "could not write " << output << "\n";
                code = 1;
            }
            if (candidates_output.empty()) {
                QApplication::quit();
                return;
            }
            app.open_candidates();
            // Opening the view and selecting a row are each followed by 1.2 s of event loop, so
            // that what they trigger can be shown before the next step.
            QTimer::singleShot(1200, [&] {
                gui_app::CandidatesView* view = app.candidates_view();
                view->table->selectRow(0);
                // The pointer is captured by value because it is a local of the enclosing
                // callback, which has returned by the time this one fires; a reference to it would
                // dangle.
                QTimer::singleShot(1200, [&, view] {
                    if (!view->window->grab().save(QString::fromStdString(candidates_output),
                                                   "PNG")) {
                        std::cerr << "could not write " << candidates_output << "\n";
                        code = 1;
                    }
                    QApplication::quit();
                });
            });
        });
    });
    // With an error code the removal reports failure without throwing, so leftovers do not change
    // the exit status. It has to happen here, as quick_exit runs no destructors.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    // quick_exit does not flush the C streams, so buffered output would be lost without this call.
    std::fflush(nullptr);
    std::quick_exit(code);
}

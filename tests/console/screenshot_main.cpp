// Opens the window on a throwaway SQLite store, writes a typical morning's
// lines to the activity log, presses Start on a temporary folder and saves a
// picture of the window to the file named by the first argument.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include "db.h"
#include "gui_app.h"
#include "watcher.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: console_screenshot OUTPUT.png\n";
        return 2;
    }
    const std::string output = argv[1];
    const fs::path work =
        fs::temp_directory_path() / ("resume-screenshot-" + std::to_string(::getpid()));
    const fs::path folder = work / "Downloads";
    fs::create_directories(folder);

    watcher::setup_activity_log((work / "resume_watcher.log").string());
    db::SQLITE_PATH = (work / "resumes.db").string();
    db::DB_TYPE = "sqlite";
    db::init_sqlite_tables();
    {
        auto connection = db::get_connection();
        auto cursor = connection.cursor();
        for (int i = 1; i <= 128; ++i) {
            cursor.execute(
                "INSERT INTO talvane_candidates (name, email) VALUES (%s, %s)",
                {"Candidate " + std::to_string(i), "c" + std::to_string(i) + "@example.com"});
        }
        connection.commit();
        cursor.close();
        connection.close();
    }
    gui_app::init_resource_paths();

    int code = 0;
    gui_app::main([&](gui_app::ResumeAutomationApp& app) {
        app.set_selected_folder(QString::fromStdString(folder.string()));
        app.start_process();
        // The run's own first lines come first.
        watcher::wait_until_watching(std::chrono::seconds(5));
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
        QTimer::singleShot(1500, [&] {
            QWidget* window = app.root;
            if (!window->grab().save(QString::fromStdString(output), "PNG")) {
                std::cerr << "could not write " << output << "\n";
                code = 1;
            }
            QApplication::quit();
        });
    });
    std::error_code ignored;
    fs::remove_all(work, ignored);
    std::fflush(nullptr);
    std::quick_exit(code);
}

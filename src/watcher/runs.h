// Watcher runs: one start-to-stop cycle of the background watcher on one
// folder. The worker thread "ResumeWatcherThread" scans the folder, then
// starts a notifier whose ResumeHandler hands every created or moved file to
// process_resume on a thread of its own, until the run is stopped.
#pragma once

#include <string>

#include "notifier.h"

namespace watcher {

class ResumeHandler : public FileSystemEventHandler {
public:
    void on_created(const FileSystemEvent& event) override;
    void on_moved(const FileSystemEvent& event) override;
};

// Start and stop return at once; all waiting happens on the worker thread.
// An empty folder means DOWNLOADS_FOLDER.
void start_background_watcher(const std::string& target_folder = "");
void stop_background_watcher();
bool is_watcher_running();

// The qualifying files found; an empty folder means the latest run's folder.
int trigger_manual_scan(const std::string& target_folder = "");

// The headless entry: two start lines, a run on DOWNLOADS_FOLDER, idle until
// SIGINT or SIGTERM, then a stop. Returns the process exit code.
int main();

}  // namespace watcher

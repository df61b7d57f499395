// Watcher runs: one start-to-stop cycle of the background watcher on one
// folder. The worker thread "ResumeWatcherThread" starts a notifier whose
// ResumeHandler hands every created or moved file to process_resume on a
// thread of its own, then scans the files already there, until the run is
// stopped. Starting the notifier first means no file slips in between the
// scan's listing and the watch. The scan waits for its files side by side and
// uploads them one after another in listing order; a stop ends it between two
// uploads.
//
// Each run carries its own context: its stop request, its notifier and its
// wake-up. `_running_flag` mirrors the current run only, so an earlier run's
// worker that is still ending can neither see a later run's raised flag as
// its own, nor lower it, nor take the notifier slot. State that the detached
// worker and event threads touch is never destroyed, so they may outlive main.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "notifier.h"

namespace watcher {

// The worker's name. Linux keeps 15 bytes of a thread name, so the operating
// system sees its longest prefix that fits, "ResumeWatcherTh".
inline constexpr std::string_view WATCHER_THREAD_NAME = "ResumeWatcherThread";

class ResumeHandler : public FileSystemEventHandler {
public:
    void on_created(const FileSystemEvent& event) override;
    void on_moved(const FileSystemEvent& event) override;
};

// Start and stop return at once; all waiting happens on the worker thread.
// An empty folder means DOWNLOADS_FOLDER; when that is empty too (no home
// directory), start writes downloads_folder_problem() as an ERROR line and
// starts no run.
void start_background_watcher(const std::string& target_folder = "");
void stop_background_watcher();
bool is_watcher_running();

// The qualifying files found; an empty folder means the latest run's folder.
int trigger_manual_scan(const std::string& target_folder = "");

// The headless entry: two start lines, a run on DOWNLOADS_FOLDER, idle until
// SIGINT or SIGTERM, then a stop. Returns the process exit code: 0, or 1
// after an ERROR line when there is no home directory and so no folder, or
// 1 after "PROGRAM is already watching FOLDER (pid N)" on standard error
// (nothing in the log) when another watcher or window holds the watcher lock
// of the application directory.
int main();

// Hooks for tests and benchmarks.
// The number of worker threads that have not yet ended, of any run.
int live_watcher_workers();
// Waits until every worker has ended; false when `timeout` passed first.
bool wait_until_workers_ended(std::chrono::milliseconds timeout);
// Waits until the current run has finished its initial scan and its notifier
// is running; false when `timeout` passed first or the run ended without
// watching.
bool wait_until_watching(std::chrono::milliseconds timeout);

}  // namespace watcher

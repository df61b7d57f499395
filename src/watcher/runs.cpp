#include "runs.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "activity_log.h"
#include "pipeline.h"
#include "platform.h"
#include "service_probe.h"
#include "settings.h"

namespace fs = std::filesystem;

namespace watcher {

namespace {

// One run's own context. Its fields other than `folder` are guarded by the
// module lock.
struct WatcherRun {
    explicit WatcherRun(std::string run_folder) : folder(std::move(run_folder)) {}
    const std::string folder;
    bool wanted = true;        // this run's flag: lowered only by a stop of this run
    bool folder_lost = false;  // the notifier saw the folder go away
    std::string lost_reason;
    bool watching = false;  // its initial scan is done and its notifier runs
    bool ended = false;     // its worker has done its clean-up
    std::shared_ptr<Notifier> notifier;
    std::condition_variable wake;
    // Requested together with `wanted` going down, and when the folder is
    // lost: the initial scan starts no further upload and drops its waits.
    StopSignal scan_stop;
};

struct ModuleState {
    std::mutex lock;
    std::condition_variable changed;  // a run started watching, or a worker ended
    std::shared_ptr<WatcherRun> current_run;
    // The notifier of the latest run that finished its initial scan; it stays
    // here, stopped, after that run has ended.
    std::shared_ptr<Notifier> _observer;
    // The latest run's worker; it is detached and nothing waits on it.
    std::thread::id _watcher_thread;
    // Empty until the first run: DOWNLOADS_FOLDER is not read before main.
    std::string _active_folder;
    int live_workers = 0;
};

// Never destroyed: detached workers and event threads may still run while the
// process exits.
ModuleState& _state() {
    static auto& state = *new ModuleState;
    return state;
}

// True while a run is wanted. Written by start and stop and, only to lower it,
// by the current run's worker when its folder is unusable.
std::atomic<bool> _running_flag{false};

constexpr std::size_t LINUX_NAME_LIMIT = 15;

void _set_thread_name(std::string_view name) {
    const std::string kept(name.substr(0, LINUX_NAME_LIMIT));
    ::pthread_setname_np(::pthread_self(), kept.c_str());
}

// A new thread takes its creator's name; event threads carry none of their
// own, so they go back to the process's name instead of the notifier's.
void _clear_thread_name() {
    _set_thread_name(program_invocation_short_name);
}

// Lowers the run flag on behalf of `run`, but only while it is still the
// current run: a later run's flag belongs to that run.
void _lower_flag_for(const std::shared_ptr<WatcherRun>& run) {
    std::lock_guard guard(_state().lock);
    if (_state().current_run == run) {
        _running_flag.store(false);
    }
}

void _start_event_thread(const std::string& path) {
    try {
        std::thread([path] {
            _clear_thread_name();
            process_resume(path, true);
        }).detach();
    } catch (const std::exception& e) {
        log_error("Cannot start a thread for " + path + ": " + e.what());
    }
}

// Why the folder cannot serve a run, or empty when it can be listed. A
// missing folder is told apart by the caller.
std::string _folder_problem(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return ec ? ec.message() : "not a folder";
    }
    fs::directory_iterator listing(folder, ec);
    if (ec) {
        return ec.message();
    }
    return {};
}

void _end_worker(const std::shared_ptr<WatcherRun>& run) {
    std::lock_guard guard(_state().lock);
    run->ended = true;
    run->watching = false;
    --_state().live_workers;
    _state().changed.notify_all();
}

// Stops the run's notifier and waits for its thread, ignoring any failure.
void _close_notifier(const std::shared_ptr<Notifier>& notifier) {
    if (!notifier) {
        return;
    }
    try {
        notifier->stop();
        notifier->join();
    } catch (...) {
        // The run is ending; a notifier that fails to end cleanly changes nothing.
    }
}

void _run_worker(const std::string& target_folder, const std::shared_ptr<WatcherRun>& run);

}  // namespace

void ResumeHandler::on_created(const FileSystemEvent& event) {
    if (event.is_directory) {
        return;
    }
    _start_event_thread(event.src_path);
}

void ResumeHandler::on_moved(const FileSystemEvent& event) {
    if (event.is_directory) {
        return;
    }
    _start_event_thread(event.dest_path);
}

void start_background_watcher(const std::string& target_folder) {
    if (_running_flag.load()) {
        stop_background_watcher();
    }
    const std::string folder = target_folder.empty() ? downloads_folder() : target_folder;
    if (folder.empty()) {
        log_error(downloads_folder_problem());
        return;
    }
    auto run = std::make_shared<WatcherRun>(folder);
    auto& state = _state();
    std::shared_ptr<WatcherRun> previous;
    {
        std::lock_guard guard(state.lock);
        _running_flag.store(true);
        previous = std::exchange(state.current_run, run);
        if (previous) {
            // Normally already stopped; this also covers a run whose flag was
            // lowered by its own worker.
            previous->wanted = false;
            previous->scan_stop.request();
            previous->wake.notify_all();
        }
        ++state.live_workers;
    }
    try {
        std::thread worker([folder, run] { _run_worker(folder, run); });
        {
            std::lock_guard guard(state.lock);
            state._watcher_thread = worker.get_id();
        }
        worker.detach();
    } catch (const std::exception& e) {
        log_error(std::string("Cannot start the watcher thread: ") + e.what());
        std::lock_guard guard(state.lock);
        run->ended = true;
        --state.live_workers;
        if (state.current_run == run) {
            _running_flag.store(false);
        }
        state.changed.notify_all();
    }
}

void stop_background_watcher() {
    _running_flag.store(false);
    std::shared_ptr<Notifier> observer;
    {
        auto& state = _state();
        std::lock_guard guard(state.lock);
        if (state.current_run) {
            state.current_run->wanted = false;
            state.current_run->scan_stop.request();
            state.current_run->wake.notify_all();
        }
        observer = state._observer;
    }
    if (observer) {
        observer->stop();
    }
}

bool is_watcher_running() {
    return _running_flag.load();
}

namespace {

int _scan(const std::string& folder, const StopSignal& stop) {
    log_info("Scanning folder for resumes: " + folder);
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        log_warning("Folder does not exist: " + folder);
        return 0;
    }
    std::vector<std::string> kept;
    try {
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::error_code entry_ec;
            if (!entry.is_regular_file(entry_ec)) {
                continue;
            }
            const std::string name = entry.path().filename().string();
            if (!has_supported_extension(name) || name.starts_with("~$") || name.starts_with(".")) {
                continue;
            }
            kept.push_back((fs::path(folder) / name).string());
        }
    } catch (const fs::filesystem_error& e) {
        log_error("Cannot list folder " + folder + ": " + e.code().message());
        return 0;
    }
    if (kept.empty()) {
        log_info(
            "NO_MORE_RESUMES: No resumes found in this folder. Please add new resumes or choose "
            "another folder.");
        return 0;
    }
    const int found = static_cast<int>(kept.size());
    log_info("Found " + std::to_string(found) + " resume(s). Starting processing...");
    bool completed = false;
    std::size_t not_sent = 0;
    try {
        completed = process_scanned_resumes(kept, stop, &not_sent);
    } catch (const std::exception& e) {
        log_error("Processing failed for " + folder + ": " + e.what());
    }
    if (!completed && not_sent > 0) {
        log_warning("Scan stopped: " + std::to_string(not_sent) + " of " + std::to_string(found) +
                    " found resume(s) were not sent; the next start scans the folder again.");
    }
    // A scan cut short by a stop has not processed everything, and its
    // marker would set the window's status back to waiting after the stop.
    if (completed) {
        log_info(
            "NO_MORE_RESUMES: All available resumes have been processed. Please add new resumes "
            "or choose another folder. Watching for new resumes...");
    }
    return found;
}

}  // namespace

int trigger_manual_scan(const std::string& target_folder) {
    std::string folder = target_folder;
    if (folder.empty()) {
        std::lock_guard guard(_state().lock);
        folder = _state()._active_folder.empty() ? downloads_folder() : _state()._active_folder;
    }
    // A scan asked for by name belongs to no run, so no stop ends it.
    const StopSignal never_stopped;
    return _scan(folder, never_stopped);
}

namespace {

// The body of one run's worker thread. `run` is this run's own context.
void _watcher_loop(const std::string& target_folder, const std::shared_ptr<WatcherRun>& run) {
    auto& state = _state();
    const std::string folder = target_folder.empty() ? downloads_folder() : target_folder;
    {
        std::lock_guard guard(state.lock);
        if (state.current_run == run) {
            state._active_folder = folder;
        }
    }
    log_info("Watcher started on folder: " + folder);

    std::error_code ec;
    const bool exists = fs::exists(folder, ec);
    if (!exists && !ec) {
        log_error("Watch folder does not exist: " + folder);
        _lower_flag_for(run);
        return;
    }
    if (const std::string problem = ec ? ec.message() : _folder_problem(folder); !problem.empty()) {
        log_error("Watch folder cannot be used: " + folder + " (" + problem + ")");
        _lower_flag_for(run);
        return;
    }

    // The notifier watches from before the scan lists the folder, so a file
    // that arrives during the scan is handled as a live event; the in-flight
    // registry keeps it from being worked on twice at once.
    std::shared_ptr<Notifier> notifier;
    try {
        notifier = std::make_shared<Notifier>();
        notifier->schedule(std::make_shared<ResumeHandler>(), folder, false);
        // The run holds its notifier, so the notifier holds the run weakly.
        notifier->set_folder_lost_callback(
            [weak_run = std::weak_ptr<WatcherRun>(run)](const std::string& reason) {
                const auto lost = weak_run.lock();
                if (!lost) {
                    return;
                }
                std::lock_guard guard(_state().lock);
                lost->folder_lost = true;
                lost->lost_reason = reason;
                lost->scan_stop.request();
                lost->wake.notify_all();
            });
        bool wanted = false;
        {
            std::lock_guard guard(state.lock);
            wanted = run->wanted;
            if (wanted) {
                // Published under the lock that a stop takes, so a stop either
                // sees this notifier or this worker sees the stop.
                run->notifier = notifier;
                state._observer = notifier;
            }
        }
        if (wanted) {
            notifier->start();
        }
    } catch (const std::system_error& e) {
        log_error("Watch folder cannot be watched: " + folder + " (" + e.code().message() + ")");
        _lower_flag_for(run);
        _close_notifier(notifier);
        log_info("Watcher stopped.");
        return;
    } catch (const std::exception& e) {
        log_error(std::string("Watcher loop error: ") + e.what());
        _lower_flag_for(run);
        _close_notifier(notifier);
        log_info("Watcher stopped.");
        return;
    }

    _scan(folder, run->scan_stop);
    {
        std::lock_guard guard(state.lock);
        run->watching = notifier->is_alive();
        state.changed.notify_all();
    }

    try {
        std::unique_lock lock(state.lock);
        while (run->wanted && !run->folder_lost) {
            run->wake.wait_for(lock, timing().poll_step);
        }
        if (run->wanted && run->folder_lost) {
            const std::string reason = run->lost_reason;
            lock.unlock();
            log_error("Watch folder is no longer available: " + folder + " (" + reason + ")");
            _lower_flag_for(run);
        }
    } catch (const std::exception& e) {
        log_error(std::string("Watcher loop error: ") + e.what());
    }

    _close_notifier(notifier);
    log_info("Watcher stopped.");
}

// The URL as it may be shown: a user name or password in it, and its query
// and fragment, are replaced by "***", so that a credential never reaches the
// log.
std::string _shown_url(const std::string& url) {
    const auto scheme_end = url.find("://");
    const auto authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority_start);
    // A query or a fragment may carry a key ("?access_token=..."): only the
    // fact that there is one is shown.
    const auto rest_end = url.find_first_of("?#", authority_start);
    std::string shown = url.substr(0, rest_end);
    if (rest_end != std::string::npos) {
        shown += url[rest_end];
        shown += "***";
    }
    const auto at =
        shown.rfind('@', authority_end == std::string::npos ? shown.size() : authority_end);
    if (at == std::string::npos || at < authority_start) {
        return shown;
    }
    return shown.substr(0, authority_start) + "***" + shown.substr(at);
}

void _run_worker(const std::string& target_folder, const std::shared_ptr<WatcherRun>& run) {
    _set_thread_name(WATCHER_THREAD_NAME);
    try {
        _watcher_loop(target_folder, run);
    } catch (...) {
        // _watcher_loop reports its own failures; nothing may leave a thread.
    }
    _end_worker(run);
}

}  // namespace

int live_watcher_workers() {
    std::lock_guard guard(_state().lock);
    return _state().live_workers;
}

bool wait_until_workers_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_state().lock);
    return _state().changed.wait_for(lock, timeout, [] { return _state().live_workers == 0; });
}

bool wait_until_watching(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_state().lock);
    const bool done = _state().changed.wait_for(lock, timeout, [] {
        const auto& run = _state().current_run;
        return !run || run->watching || run->ended;
    });
    return done && _state().current_run && _state().current_run->watching;
}

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals wait for sigtimedwait below instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // One watcher per application directory: a second one would upload every
    // file again. The lock is the kernel's, dropped however its holder ends.
    // Without a folder there is nothing to guard.
    const std::string folder_problem = downloads_folder_problem();
    std::optional<platform::InstanceLock> instance;
    if (folder_problem.empty()) {
        instance.emplace(platform::watcher_lock_file(app_dir()), "resume-watcher",
                         downloads_folder());
        if (!instance->held() && instance->holder()) {
            std::fprintf(stderr, "%s\n",
                         platform::already_watching_message(*instance->holder()).c_str());
            return 1;
        }
    }

    log_info("Resume Automation starting...");
    log_info("API Server: " + _shown_url(api_url()));
    if (instance && !instance->held()) {
        log_warning(instance->error() + "; a second watcher on this folder is not prevented.");
    }
    if (const std::string problem = api_url_problem(); !problem.empty()) {
        log_error(problem);
    }
    if (!folder_problem.empty()) {
        log_error(folder_problem);
        return 1;
    }
    warn_when_service_is_silent();
    start_background_watcher();

    for (;;) {
        const auto step = timing().poll_step;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(step);
        const auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(step - seconds);
        const timespec wait{static_cast<std::time_t>(seconds.count()),
                            static_cast<long>(nanoseconds.count())};
        const int received = sigtimedwait(&signals, nullptr, &wait);
        if (received == SIGINT || received == SIGTERM) {
            break;
        }
    }
    stop_background_watcher();
    return 0;
}

}  // namespace watcher

// The per-file pipeline: name and extension filters, the in-flight registry
// that keeps two threads off one path, and the readiness wait; and the scan's
// side of it, with overlapping waits and uploads in the scan's order.
#include "pipeline.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "activity_log.h"
#include "settings.h"

namespace watcher {

namespace {

// The in-flight registry. Never destroyed: event threads may still be inside
// process_resume while the process exits.
std::set<std::string>& _processing_files() {
    static auto& files = *new std::set<std::string>;
    return files;
}

std::mutex& _processing_lock() {
    static auto& lock = *new std::mutex;
    return lock;
}

// Holds one path in the registry for the lifetime of the object.
class InFlight {
public:
    explicit InFlight(std::string path) : _path(std::move(path)) {
        const std::lock_guard<std::mutex> guard(_processing_lock());
        _entered = _processing_files().insert(_path).second;
    }
    ~InFlight() {
        if (_entered) {
            const std::lock_guard<std::mutex> guard(_processing_lock());
            _processing_files().erase(_path);
        }
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    bool entered() const { return _entered; }

private:
    std::string _path;
    bool _entered = false;
};

std::filesystem::path _normalised(const std::string& file_path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(file_path, ec);
    if (ec) {
        absolute = std::filesystem::path(file_path);
    }
    return absolute.lexically_normal();
}

bool _ignored_name(const std::string& file_name) {
    return file_name.starts_with("~$") || file_name.starts_with(".~") || file_name.starts_with(".");
}

bool _opens_for_reading(const std::string& file_path) {
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

using Clock = std::chrono::steady_clock;

// One readiness wait, one poll at a time, so that a single thread can run
// many of them side by side. The time limit is tested before every poll, the
// first one included; the caller sleeps one poll step between two polls.
class ReadinessProbe {
public:
    enum class Verdict { waiting, ready, timed_out };

    ReadinessProbe(std::string path, double timeout_seconds)
        : _path(std::move(path)),
          _limit(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(timeout_seconds))),
          _start(Clock::now()) {}

    Verdict poll() {
        if (Clock::now() - _start >= _limit) {
            return Verdict::timed_out;
        }
        std::error_code ec;
        if (!std::filesystem::exists(_path, ec)) {
            return Verdict::waiting;
        }
        const std::uintmax_t size = std::filesystem::file_size(_path, ec);
        if (ec) {
            return Verdict::waiting;
        }
        if (size > 0 && _have_previous && size == _previous_size) {
            ++_stable_count;
        } else {
            _stable_count = 0;
        }
        if (_stable_count >= 2 && _opens_for_reading(_path)) {
            return Verdict::ready;
        }
        _previous_size = size;
        _have_previous = true;
        return Verdict::waiting;
    }

private:
    std::string _path;
    Clock::duration _limit;
    Clock::time_point _start;
    std::uintmax_t _previous_size = 0;
    bool _have_previous = false;
    int _stable_count = 0;
};

}  // namespace

bool has_supported_extension(std::string_view path) {
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(SUPPORTED_EXTENSIONS.begin(), SUPPORTED_EXTENSIONS.end(),
                       [&](std::string_view ext) { return lower.ends_with(ext); });
}

bool wait_until_file_ready(const std::string& file_path, double timeout) {
    try {
        ReadinessProbe probe(file_path, timeout);
        const auto step = timing().poll_step;
        for (;;) {
            switch (probe.poll()) {
                case ReadinessProbe::Verdict::ready:
                    return true;
                case ReadinessProbe::Verdict::timed_out:
                    return false;
                case ReadinessProbe::Verdict::waiting:
                    break;
            }
            std::this_thread::sleep_for(step);
        }
    } catch (...) {
        // Any failure counts as "not ready".
    }
    return false;
}

void process_resume(const std::string& file_path, bool is_live_event) {
    try {
        const std::filesystem::path path = _normalised(file_path);
        const std::string file_name = path.filename().string();
        if (_ignored_name(file_name) || !has_supported_extension(path.string())) {
            return;
        }
        const InFlight in_flight(path.string());
        if (!in_flight.entered()) {
            return;
        }
        // Events for this path were dropped while it was in flight; a file
        // that took its place during the upload is sent in a further pass,
        // up to MAX_RESENDS passes in a row: a file rewritten during every
        // upload would otherwise be sent without end.
        for (int resends = 0;; ++resends) {
            if (link_leads_outside(path.string())) {
                log_warning("Skipped a link that points outside the watched folder: " + file_name);
                return;
            }
            if (is_live_event) {
                log_info("NEW_RESUME_DETECTED: New resume detected: " + file_name);
            }
            const double ready_timeout =
                std::chrono::duration<double>(timing().ready_timeout).count();
            if (!wait_until_file_ready(path.string(), ready_timeout)) {
                log_warning("File was not ready for processing: " + file_name);
                return;
            }
            std::optional<FileIdentity> sent;
            if (upload_resume_to_server(path.string(), sent) && is_live_event) {
                log_info("NO_MORE_RESUMES: Resume processed. Watching for more new resumes...");
            }
            if (!sent) {
                return;
            }
            const std::optional<FileIdentity> now = identity_of(path.string());
            if (!now || *now == *sent) {
                return;
            }
            if (resends == MAX_RESENDS) {
                log_warning(
                    "File changed during each of its last " + std::to_string(MAX_RESENDS + 1) +
                    " uploads; it is not sent again until it is written anew: " + file_name);
                return;
            }
        }
    } catch (...) {
        // Failures are reported where they happen; nothing leaves the pipeline.
    }
}

void StopSignal::request() {
    {
        const std::lock_guard<std::mutex> guard(_lock);
        _requested = true;
    }
    _wake.notify_all();
}

bool StopSignal::requested() const {
    const std::lock_guard<std::mutex> guard(_lock);
    return _requested;
}

bool StopSignal::sleep_for(std::chrono::milliseconds duration) const {
    std::unique_lock<std::mutex> guard(_lock);
    return _wake.wait_for(guard, duration, [this] { return _requested; });
}

namespace {

// What a file looked like when it was found ready; a different look at its
// upload means it was written to again in between.
struct FileLook {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileLook& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::optional<FileLook> _look_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileLook{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

enum class Turn { queued, waiting, ready, not_ready, skipped };

struct ScanItem {
    std::string path;  // absolute and normalised
    std::string file_name;
    // The fields below are guarded by the board's lock.
    Turn turn = Turn::queued;
    std::unique_ptr<InFlight> entry;
    std::optional<FileLook> ready_look;
};

// Shared by the poller and the uploading thread. The item list does not
// change size once the poller runs.
struct ScanBoard {
    std::mutex lock;
    std::condition_variable decided;
    std::vector<ScanItem> items;
    bool waits_ended = false;  // the poller has left: every item decided, or a stop
};

bool _decided(Turn turn) {
    return turn == Turn::ready || turn == Turn::not_ready || turn == Turn::skipped;
}

constexpr std::size_t LINUX_NAME_LIMIT = 15;

// The poller: the readiness waits of up to MAX_SCAN_WAITS items. Each wait
// keeps its own schedule, one poll step between two of its polls, whenever it
// started. Items enter the registry in the scan's order as they start their
// wait; a path that another thread holds is skipped without a line, as
// process_resume would return at once.
void _run_scan_waits(ScanBoard& board, const StopSignal& stop, double timeout) {
    struct Waiting {
        std::size_t index;
        ReadinessProbe probe;
        Clock::time_point due;
    };
    std::vector<Waiting> waiting;
    const std::size_t count = board.items.size();
    const auto step = timing().poll_step;
    std::size_t next = 0;
    while (!stop.requested()) {
        for (; next < count && waiting.size() < MAX_SCAN_WAITS; ++next) {
            ScanItem& item = board.items[next];
            auto entry = std::make_unique<InFlight>(item.path);
            const std::lock_guard<std::mutex> guard(board.lock);
            if (entry->entered()) {
                item.entry = std::move(entry);
                item.turn = Turn::waiting;
                waiting.push_back({next, ReadinessProbe(item.path, timeout), Clock::now()});
            } else {
                item.turn = Turn::skipped;
                board.decided.notify_all();
            }
        }
        if (waiting.empty()) {
            break;
        }
        const auto now = Clock::now();
        for (auto& wait : waiting) {
            if (wait.due > now) {
                continue;
            }
            wait.due = now + step;
            const ReadinessProbe::Verdict verdict = wait.probe.poll();
            if (verdict == ReadinessProbe::Verdict::waiting) {
                continue;
            }
            ScanItem& item = board.items[wait.index];
            std::optional<FileLook> look;
            if (verdict == ReadinessProbe::Verdict::ready) {
                look = _look_of(item.path);
            }
            const std::lock_guard<std::mutex> guard(board.lock);
            item.turn = verdict == ReadinessProbe::Verdict::ready ? Turn::ready : Turn::not_ready;
            item.ready_look = look;
            board.decided.notify_all();
            wait.index = count;
        }
        std::erase_if(waiting, [count](const Waiting& wait) { return wait.index == count; });
        if (next < count && waiting.size() < MAX_SCAN_WAITS) {
            continue;  // the freed places start their waits at once
        }
        if (waiting.empty()) {
            break;
        }
        const auto earliest =
            std::min_element(waiting.begin(), waiting.end(),
                             [](const Waiting& a, const Waiting& b) { return a.due < b.due; });
        const auto pause = earliest->due - Clock::now();
        if (pause > Clock::duration::zero()) {
            stop.sleep_for(std::chrono::ceil<std::chrono::milliseconds>(pause));
        }
    }
    const std::lock_guard<std::mutex> guard(board.lock);
    board.waits_ended = true;
    board.decided.notify_all();
}

enum class Finish { done, stopped };

// A readiness wait that a stop abandons.
Finish _wait_again(const std::string& path, double timeout, const StopSignal& stop, bool& ready) {
    ReadinessProbe probe(path, timeout);
    const auto step = timing().poll_step;
    for (;;) {
        switch (probe.poll()) {
            case ReadinessProbe::Verdict::ready:
                ready = true;
                return Finish::done;
            case ReadinessProbe::Verdict::timed_out:
                ready = false;
                return Finish::done;
            case ReadinessProbe::Verdict::waiting:
                break;
        }
        if (stop.sleep_for(step)) {
            return Finish::stopped;
        }
    }
}

// The end of one scanned file's road, on the uploading thread, once its wait
// has decided and every earlier file is done.
Finish _finish_scanned(const ScanItem& item, Turn turn, const std::optional<FileLook>& ready_look,
                       const StopSignal& stop, double timeout) {
    try {
        // As on the live path: the warning alone, before any upload line.
        // The upload checks again on the descriptor it sends from.
        if (link_leads_outside(item.path)) {
            log_warning("Skipped a link that points outside the watched folder: " + item.file_name);
            return Finish::done;
        }
        bool ready = turn == Turn::ready;
        if (ready && ready_look) {
            const auto look = _look_of(item.path);
            if (look && !(*look == *ready_look)) {
                if (_wait_again(item.path, timeout, stop, ready) == Finish::stopped) {
                    return Finish::stopped;
                }
            }
        }
        if (stop.requested()) {
            return Finish::stopped;
        }
        if (!ready) {
            log_warning("File was not ready for processing: " + item.file_name);
            return Finish::done;
        }
        upload_resume_to_server(item.path);
    } catch (...) {
        // Failures are reported where they happen; nothing leaves the pipeline.
    }
    return Finish::done;
}

}  // namespace

bool process_scanned_resumes(const std::vector<std::string>& paths, const StopSignal& stop,
                             std::size_t* not_sent) {
    if (not_sent != nullptr) {
        *not_sent = 0;
    }
    ScanBoard board;
    for (const auto& file_path : paths) {
        try {
            const std::filesystem::path path = _normalised(file_path);
            std::string file_name = path.filename().string();
            if (_ignored_name(file_name) || !has_supported_extension(path.string())) {
                continue;
            }
            board.items.push_back({path.string(), std::move(file_name), Turn::queued, {}, {}});
        } catch (...) {
            // A path that cannot be taken apart is dropped, as process_resume drops it.
        }
    }
    const double timeout = std::chrono::duration<double>(timing().ready_timeout).count();
    std::jthread poller;
    try {
        poller = std::jthread([&board, &stop, timeout] {
            const std::string name = "ResumeScanWaits";
            ::pthread_setname_np(::pthread_self(), name.substr(0, LINUX_NAME_LIMIT).c_str());
            _run_scan_waits(board, stop, timeout);
        });
    } catch (const std::system_error& e) {
        // Without a thread of its own, the scan waits for one file after another.
        log_error(std::string("Cannot start the scan's waits: ") + e.what());
        for (std::size_t i = 0; i < board.items.size(); ++i) {
            if (stop.requested()) {
                if (not_sent != nullptr) {
                    *not_sent = board.items.size() - i;
                }
                return false;
            }
            process_resume(board.items[i].path);
        }
        return true;
    }
    for (std::size_t i = 0; i < board.items.size(); ++i) {
        ScanItem& item = board.items[i];
        Turn turn = Turn::queued;
        std::unique_ptr<InFlight> entry;
        std::optional<FileLook> ready_look;
        {
            std::unique_lock<std::mutex> guard(board.lock);
            board.decided.wait(guard, [&] { return _decided(item.turn) || board.waits_ended; });
            turn = item.turn;
            entry = std::move(item.entry);
            ready_look = item.ready_look;
        }
        if (turn == Turn::skipped) {
            continue;
        }
        if (!_decided(turn) || stop.requested() ||
            _finish_scanned(item, turn, ready_look, stop, timeout) == Finish::stopped) {
            if (not_sent != nullptr) {
                *not_sent = board.items.size() - i;
            }
            return false;
        }
    }
    return true;
}

}  // namespace watcher

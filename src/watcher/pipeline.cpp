// The per-file pipeline: name and extension filters, the in-flight registry
// that keeps two threads off one path, and the readiness wait.
#include "pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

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
        const auto start = std::chrono::steady_clock::now();
        const auto limit = std::chrono::duration<double>(timeout);
        const auto step = timing().poll_step;
        std::uintmax_t previous_size = 0;
        bool have_previous = false;
        int stable_count = 0;
        while (std::chrono::steady_clock::now() - start < limit) {
            std::error_code ec;
            if (!std::filesystem::exists(file_path, ec)) {
                std::this_thread::sleep_for(step);
                continue;
            }
            const std::uintmax_t size = std::filesystem::file_size(file_path, ec);
            if (!ec) {
                if (size > 0 && have_previous && size == previous_size) {
                    ++stable_count;
                } else {
                    stable_count = 0;
                }
                if (stable_count >= 2 && _opens_for_reading(file_path)) {
                    return true;
                }
                previous_size = size;
                have_previous = true;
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
        // that took its place during the upload is sent in a further pass.
        for (;;) {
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
        }
    } catch (...) {
        // Failures are reported where they happen; nothing leaves the pipeline.
    }
}

}  // namespace watcher

// The resume pipeline: one path from a scan or a live event to its outcome.
//
// process_resume applies the name and extension filters, keeps two threads off
// the same path with the in-flight registry, waits until the file is
// completely written and uploads it. upload_resume_to_server speaks the parser
// service's wire format (one multipart part "file") over libcurl and writes
// exactly one outcome line; at most max_uploads_in_flight() uploads run at
// once, the others wait their turn.
//
// process_scanned_resumes is the scan's side of the same pipeline: the
// readiness waits of the scanned files run side by side on one poller thread
// while the uploads go one after another, in the scan's order, on the calling
// thread. A StopSignal ends it between two uploads and wakes the waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_checks.h"

namespace watcher {

// True when `path`, lower-cased, ends with one of SUPPORTED_EXTENSIONS.
bool has_supported_extension(std::string_view path);

// No result; every outcome is a log line. `is_live_event` is true for paths
// from notifier events, which write the per-file status markers. A link
// whose target lies outside the folder is skipped with one WARNING line. When
// the upload has ended and the path names another file than the one sent
// (renamed over or rewritten while it was sent), the call goes through the
// wait and the upload once more for the new file.
void process_resume(const std::string& file_path, bool is_live_event = false);

// True once the file has shown the same non-zero size at three polls in a row
// and opens for reading; false when `timeout` seconds have passed. Polls every
// timing().poll_step.
bool wait_until_file_ready(const std::string& file_path, double timeout = 30);

// True when the service stored the resume or already had it; false for every
// other outcome. Writes "Uploading resume to server: {file_name}" and then
// exactly one outcome line. A path whose file lies outside its folder (a link
// that leaves it) is not sent: its outcome line is the WARNING "Skipped a
// link that points outside the watched folder: {file_name}", and false.
bool upload_resume_to_server(const std::string& file_path);
// The same; `sent` receives the identity of the file that was opened for the
// upload (as it was when opened), or nullopt when none was.
bool upload_resume_to_server(const std::string& file_path, std::optional<FileIdentity>& sent);

// Uploads that run at once, from every thread together: each further upload
// waits for its turn, first come first served, before its "Uploading resume
// to server" line, and its lines then follow as they would alone. The bound
// keeps a burst of downloads from opening a connection per file at the same
// moment, which only slows every handshake down and costs memory per file.
inline constexpr std::size_t MAX_UPLOADS_IN_FLIGHT = 16;
// Changes the bound for uploads that have not yet started (at least 1);
// uploads already waiting are admitted under the new bound. Thread-safe.
void set_max_uploads_in_flight(std::size_t count);
std::size_t max_uploads_in_flight();

// A stop request that a sleeping wait wakes up for at once.
class StopSignal {
public:
    void request();
    bool requested() const;
    // Sleeps for `duration` or until a stop is requested; true when requested.
    bool sleep_for(std::chrono::milliseconds duration) const;

private:
    mutable std::mutex _lock;
    mutable std::condition_variable _wake;
    bool _requested = false;
};

// A live event's file that is another file once its upload has ended (renamed
// over or rewritten meanwhile) is sent again, at most this many times in a
// row; after that a WARNING line, and the path leaves the pipeline until a
// later event brings it back.
inline constexpr int MAX_RESENDS = 3;

// At most this many files of one scan are in their readiness wait at once.
// One poll of a file costs two stat calls, so a full round stays well below a
// millisecond per hundred files; the bound keeps a huge folder from turning
// the poller into a busy loop.
inline constexpr std::size_t MAX_SCAN_WAITS = 1024;

// Every path as process_resume(path, false) handles it: the same filters,
// registry, lines and outcomes. The readiness waits overlap (at most
// MAX_SCAN_WAITS at once, each with its own time limit), while each file's
// lines and upload follow the previous file's outcome, so the service and the
// log see the paths in the order given. A file found ready that has changed by
// the time of its upload waits again. True when every path was handled; false
// when `stop` came first: no upload starts after it, and the waits still open
// are abandoned without a line. `not_sent`, when given, receives how many of
// the files that passed the filters were neither sent nor otherwise decided
// (skipped, not ready) because of the stop.
bool process_scanned_resumes(const std::vector<std::string>& paths, const StopSignal& stop,
                             std::size_t* not_sent = nullptr);

}  // namespace watcher

// The resume pipeline: one path from a scan or a live event to its outcome.
//
// process_resume applies the name and extension filters, keeps two threads off
// the same path with the in-flight registry, waits until the file is
// completely written and uploads it. upload_resume_to_server speaks the parser
// service's wire format (one multipart part "file") over libcurl and writes
// exactly one outcome line.
#pragma once

#include <string>
#include <string_view>

namespace watcher {

// True when `path`, lower-cased, ends with one of SUPPORTED_EXTENSIONS.
bool has_supported_extension(std::string_view path);

// No result; every outcome is a log line. `is_live_event` is true for paths
// from notifier events, which write the per-file status markers.
void process_resume(const std::string& file_path, bool is_live_event = false);

// True once the file has shown the same non-zero size at three polls in a row
// and opens for reading; false when `timeout` seconds have passed. Polls every
// timing().poll_step.
bool wait_until_file_ready(const std::string& file_path, double timeout = 30);

// True when the service stored the resume or already had it; false for every
// other outcome. Writes "Uploading resume to server: {file_name}" and then
// exactly one outcome line.
bool upload_resume_to_server(const std::string& file_path);

}  // namespace watcher

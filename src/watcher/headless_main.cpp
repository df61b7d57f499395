// resume-watcher: the watcher alone, without a window or the candidate store.
#include <cstdio>
#include <cstdlib>

#include "activity_log.h"
#include "runs.h"

int main() {
    watcher::secure_standard_streams();
    watcher::setup_activity_log();
    const int code = watcher::main();
    // Event threads are daemon threads and may be in the middle of an upload.
    // A normal exit would run the libraries' atexit clean-up (OpenSSL frees its
    // global state there) under their feet; quick_exit ends the process without
    // it. The log's records are flushed one by one, so nothing is lost.
    std::fflush(nullptr);
    std::quick_exit(code);
}

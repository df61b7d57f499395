// resume-watcher: the watcher alone, without a window or the candidate store.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "activity_log.h"
#include "runs.h"

int main(int argc, char** argv) {
    watcher::secure_standard_streams();
    // The watcher takes its settings from the environment; --version is its
    // only option.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("resume-watcher %s\n", RESUME_VERSION);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr,
                     "resume-watcher: unknown option '%s'\nusage: resume-watcher [--version]\n",
                     argv[1]);
        return 2;
    }
    watcher::setup_activity_log();
    const int code = watcher::main();
    // Event threads are daemon threads and may be in the middle of an upload.
    // A normal exit would run the libraries' atexit clean-up (OpenSSL frees its
    // global state there) under their feet; quick_exit ends the process without
    // it. The log's records are flushed one by one, so nothing is lost.
    std::fflush(nullptr);
    std::quick_exit(code);
}

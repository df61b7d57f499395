// Helper program of the pipeline tests: leaves many threads busy inside
// process_resume and the activity log, then returns from main, so that static
// destruction runs while they still work. The process must end cleanly.
//
// It links nothing but the watcher, as the real programs do.
//
// Usage: pipeline_exit_helper LOG_FILE FOLDER URL
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "activity_log.h"
#include "pipeline.h"
#include "settings.h"

#if defined(__SANITIZE_THREAD__)
// OpenSSL comes uninstrumented: the uploads share one certificate store,
// whose reference counts and caches it guards with its own atomics, which
// ThreadSanitizer cannot see. Only the interceptors called from inside it are
// ignored; every access made by this program's own code is still checked.
// (The test programs get the same from their support library, which this
// program does not link.)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcrypto.so.3\n"
           "called_from_lib:libssl.so.3\n";
}
#endif

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const std::string folder = argv[2];
    watcher::setup_activity_log(argv[1]);
    watcher::Timing t;
    t.poll_step = std::chrono::milliseconds(1);
    t.ready_timeout = std::chrono::milliseconds(20);
    t.request_timeout = std::chrono::seconds(30);
    watcher::set_timing(t);
    watcher::set_api_url(argv[3]);
    static std::atomic<long> seen{0};
    watcher::register_gui_callback([](const std::string&, const std::string&) { ++seen; });

    for (int i = 0; i < 12; ++i) {
        const std::string path = folder + "/cv" + std::to_string(i % 6) +
                                 (i % 3 == 0 ? std::string(".docx") : std::string(".pdf"));
        std::ofstream(path, std::ios::binary) << (i % 4 == 0 ? "" : "resume bytes");
        std::thread([path] {
            for (;;) {
                watcher::process_resume(path, true);
                watcher::log_info("busy");
            }
        }).detach();
    }
    std::thread([] {
        for (;;) {
            watcher::register_gui_callback([](const std::string&, const std::string&) { ++seen; });
            std::this_thread::yield();
        }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}

// Memory of hostile answers: uploads that get the largest answer the upload
// reads (8 MiB - 1 byte), made of nesting only, one at a time and four at
// once. Each case runs in a child process of its own, so that its peak RSS
// (VmHWM) is its own; the local HTTPS stand-in of the service runs there too
// and its copies of the answer count in the figure.
//
// Usage: watcher_answer_bench
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "activity_log.h"
#include "pipeline.h"
#include "settings.h"
#include "test_support.h"

namespace {

constexpr std::size_t BODY_BYTES = 8 * 1024 * 1024 - 1;

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
        }
    }
    return -1;
}

std::string body_of(const std::string& kind) {
    if (kind == "unclosed") {
        return std::string(BODY_BYTES, '[');
    }
    // A valid array nested as deeply as the size allows.
    return std::string(BODY_BYTES / 2, '[') + std::string(BODY_BYTES / 2, ']');
}

// The child: `uploads` uploads at once against an answer of `kind`.
int run_case(const std::string& kind, int uploads) {
    test_support::trust_test_ca();
    test_support::TempDir dir;
    watcher::setup_activity_log((dir.path() / "bench.log").string());
    test_support::FakeParserService service;
    test_support::Reply reply;
    reply.body = body_of(kind);
    service.set_reply(reply);
    watcher::set_api_url(service.url());
    std::vector<std::string> files;
    for (int i = 0; i < uploads; ++i) {
        files.push_back(dir.write("cv" + std::to_string(i) + ".pdf", "%PDF-1.4 resume"));
    }
    const long before = status_kib("VmRSS:");
    std::vector<std::thread> threads;
    for (const auto& file : files) {
        threads.emplace_back([file] { watcher::upload_resume_to_server(file); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const long peak = status_kib("VmHWM:");
    std::printf(
        "%-9s answer, %d upload(s) at once: RSS before %.1f MiB, peak %.1f MiB, peak "
        "above before %.1f MiB\n",
        kind.c_str(), uploads, static_cast<double>(before) / 1024.0,
        static_cast<double>(peak) / 1024.0, static_cast<double>(peak - before) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--case") {
        return run_case(argv[2], std::atoi(argv[3]));
    }
    std::printf("answers of %zu bytes from a local HTTPS stand-in of the service\n", BODY_BYTES);
    for (const char* kind : {"unclosed", "nested"}) {
        for (const char* uploads : {"1", "4"}) {
            std::fflush(stdout);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execl("/proc/self/exe", argv[0], "--case", kind, uploads, nullptr);
                ::_exit(127);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::printf("%s, %s: the case failed (status %d)\n", kind, uploads, status);
                return 1;
            }
        }
    }
    return 0;
}

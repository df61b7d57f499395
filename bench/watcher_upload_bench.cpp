// Uploads a 1 GiB file to the tests' HTTPS stand-in of the parser service,
// which counts the part's bytes and discards them, and prints:
//   - the peak RSS of the uploading process above its idle RSS (the upload
//     runs in a child process of this program, so the server's memory does
//     not count);
//   - the upload's throughput next to that of the curl command-line tool
//     sending the same file to the same server in the same run, as a ratio.
//
// Usage: watcher_upload_bench [size_in_MiB [rounds]]   (default 1024, 5)
//
//        watcher_upload_bench cpu [uploads]     (default 200)
//   CPU time per upload of a small file to the local stand-in of the parser
//   service, with the system's certificate bundle (plus the test authority,
//   so that verification succeeds) and with the test authority alone. The
//   uploads run one after another in a child process, which measures its own
//   CPU time; the first upload of each bundle is shown apart.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "activity_log.h"
#include "pipeline.h"
#include "settings.h"
#include "test_support.h"

namespace {

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) {
            return std::strtol(line.c_str() + std::char_traits<char>::length(field), nullptr, 10);
        }
    }
    return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The child: upload once and report memory and time on standard output.
int run_upload(const std::string& file, const std::string& url, const std::string& log_file) {
    watcher::setup_activity_log(log_file);
    watcher::set_api_url(url);
    const long idle_rss = status_kib("VmRSS:");
    const long idle_hwm = status_kib("VmHWM:");
    const auto start = std::chrono::steady_clock::now();
    const bool ok = watcher::upload_resume_to_server(file);
    const double elapsed = seconds_since(start);
    std::printf("ok=%d idle_rss_kib=%ld idle_hwm_kib=%ld peak_hwm_kib=%ld seconds=%.3f\n",
                ok ? 1 : 0, idle_rss, idle_hwm, status_kib("VmHWM:"), elapsed);
    return ok ? 0 : 1;
}

double cpu_seconds_of_self() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The child of the cpu mode: `uploads` uploads with the bundle in
// CURL_CA_BUNDLE, one after another.
int run_cpu_uploads(const std::string& file, const std::string& url, const std::string& log_file,
                    const std::string& bundle, long uploads) {
    // The activity log's lines on standard error would drown the figures.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, 2);
        ::close(null_fd);
    }
    watcher::setup_activity_log(log_file);
    watcher::set_api_url(url);
    ::setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
    long failed = 0;
    const double before_first = cpu_seconds_of_self();
    failed += watcher::upload_resume_to_server(file) ? 0 : 1;
    const double after_first = cpu_seconds_of_self();
    for (long i = 1; i < uploads; ++i) {
        failed += watcher::upload_resume_to_server(file) ? 0 : 1;
    }
    const double after_all = cpu_seconds_of_self();
    std::printf(
        "failed=%ld first_us=%.0f rest_us=%.0f\n", failed, (after_first - before_first) * 1e6,
        uploads > 1 ? (after_all - after_first) * 1e6 / static_cast<double>(uploads - 1) : 0.0);
    return failed == 0 ? 0 : 1;
}

// User plus system CPU time of the last child that run_child reaped.
double last_child_cpu = 0;

// Runs `argv` and returns its standard output; `seconds` is its wall time.
std::string run_child(const std::vector<std::string>& args, double& seconds, int& exit_code) {
    int out[2];
    if (::pipe(out) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    seconds = seconds_since(start);
    last_child_cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

long field(const std::string& text, const std::string& key) {
    const auto pos = text.find(key + "=");
    return pos == std::string::npos ? -1
                                    : std::strtol(text.c_str() + pos + key.size() + 1, nullptr, 10);
}

double field_double(const std::string& text, const std::string& key) {
    const auto pos = text.find(key + "=");
    return pos == std::string::npos ? -1
                                    : std::strtod(text.c_str() + pos + key.size() + 1, nullptr);
}

std::string self_path() {
    char self[4096];
    const ssize_t self_len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (self_len <= 0) {
        std::perror("readlink");
        std::exit(2);
    }
    return std::string(self, static_cast<std::size_t>(self_len));
}

int cpu_per_upload(long uploads) {
    test_support::trust_test_ca();
    const test_support::TlsFiles& tls = test_support::test_tls();
    const std::string system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    test_support::TempDir dir;
    const std::string file = dir.write("cv.pdf", "%PDF-1.4 a small resume");
    const std::string both = (dir.path() / "system-and-test.pem").string();
    const std::string system_text = test_support::read_text(system_bundle);
    test_support::write_text(both, system_text + test_support::read_text(tls.ca_cert));
    std::size_t certificates = 0;
    for (auto at = system_text.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = system_text.find("BEGIN CERTIFICATE", at + 1)) {
        ++certificates;
    }
    test_support::FakeParserService service;
    std::printf("CPU time per upload, %ld uploads one after another in one process:\n", uploads);
    int failed = 0;
    const struct {
        const char* label;
        std::string bundle;
    } cases[] = {
        {"system bundle + test authority", both},
        {"test authority alone", tls.ca_cert},
    };
    for (const auto& c : cases) {
        double wall = 0;
        int exit_code = 0;
        const std::string out =
            run_child({self_path(), "--cpu-uploads", file, service.url(),
                       (dir.path() / "bench.log").string(), c.bundle, std::to_string(uploads)},
                      wall, exit_code);
        const double wall_of_ours = wall;
        std::printf("  %-32s first upload %6.2f ms, each later upload %6.2f ms (%ld failed)\n",
                    c.label, field_double(out, "first_us") / 1000.0,
                    field_double(out, "rest_us") / 1000.0, field(out, "failed"));
        failed |= exit_code;
        // The floor: curl sending the same file as often, one transfer after
        // another in one process, each on a new connection with a full
        // handshake (no session resumption), as the watcher does.
        const std::string config = (dir.path() / "curl-uploads.conf").string();
        {
            std::ofstream conf(config);
            for (long i = 0; i < uploads; ++i) {
                conf << "url = \"" << service.url() << "\"\noutput = \"/dev/null\"\ncacert = \""
                     << c.bundle << "\"\nform = \"file=@" << file
                     << "\"\nheader = \"Connection: close\"\nno-sessionid\n";
                if (i + 1 < uploads) {
                    conf << "next\n";
                }
            }
        }
        int curl_exit = 0;
        run_child({"curl", "-sS", "--fail", "-K", config}, wall, curl_exit);
        std::printf(
            "  %-32s curl, the same uploads in one process: %6.2f ms CPU per upload, "
            "%6.2f ms wall (exit %d)\n",
            "", last_child_cpu * 1000.0 / static_cast<double>(uploads),
            wall * 1000.0 / static_cast<double>(uploads), curl_exit);
        std::printf("  %-32s the watcher's uploads: %6.2f ms wall per upload\n", "",
                    wall_of_ours * 1000.0 / static_cast<double>(uploads));
        failed |= curl_exit;
    }
    std::printf("  (the system bundle holds %zu certificates)\n", certificates);
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--upload") {
        return run_upload(argv[2], argv[3], argv[4]);
    }
    if (argc == 7 && std::string(argv[1]) == "--cpu-uploads") {
        return run_cpu_uploads(argv[2], argv[3], argv[4], argv[5],
                               std::strtol(argv[6], nullptr, 10));
    }
    if (argc > 1 && std::string(argv[1]) == "cpu") {
        return cpu_per_upload(argc > 2 ? std::max(2L, std::strtol(argv[2], nullptr, 10)) : 200);
    }
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
    const long round_count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 5;
    const auto size = static_cast<off_t>(mib) * 1024 * 1024;

    const test_support::TlsFiles& tls = test_support::test_tls();
    ::setenv("CURL_CA_BUNDLE", tls.ca_cert.c_str(), 1);
    test_support::TempDir dir;
    const std::string file = (dir.path() / "big-resume.pdf").string();
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, size) != 0) {
            std::perror("create the sparse file");
            return 2;
        }
        ::close(fd);
    }

    // The stand-in of the parser service, keeping none of the part's bytes.
    test_support::FakeParserService service;
    service.keep_part_bytes(0);
    const std::string url = service.url();
    std::size_t counted = 0;
    auto received_bytes = [&service, &counted] {
        const auto requests = service.requests();
        unsigned long long bytes = 0;
        for (std::size_t i = counted; i < requests.size(); ++i) {
            bytes += requests[i].body_size;
        }
        counted = requests.size();
        return bytes;
    };

    char self[4096];
    const ssize_t self_len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (self_len <= 0) {
        std::perror("readlink");
        return 2;
    }
    self[self_len] = '\0';

    // The first read of the sparse file fills the page cache and costs about
    // twice the CPU of a later one; read once beforehand, no round pays it.
    // (Measured first in every run, the watcher's upload showed 0.74-0.85x
    // of curl's throughput for that reason alone.)
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(1 << 20);
        while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Rounds alternate which of the two goes first, so that neither gains
    // from a warmer cache or a quieter moment of a shared machine.
    struct Round {
        double ours_wall = 0, ours_cpu = 0, curl_wall = 0, curl_cpu = 0;
    };
    std::vector<Round> rounds(static_cast<std::size_t>(std::max(1L, round_count)));
    std::string ours;
    int ours_exit = 0;
    int curl_exit = 0;
    unsigned long long ours_received = 0;
    unsigned long long curl_received = 0;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        auto run_ours = [&] {
            int exit_code = 0;
            ours = run_child({self, "--upload", file, url, (dir.path() / "bench.log").string()},
                             rounds[r].ours_wall, exit_code);
            rounds[r].ours_cpu = last_child_cpu;
            ours_exit |= exit_code;
            ours_received = received_bytes();
        };
        auto run_curl = [&] {
            int exit_code = 0;
            run_child({"curl", "-sS", "-o", "/dev/null", "--cacert", tls.ca_cert, "-F",
                       "file=@" + file, url},
                      rounds[r].curl_wall, exit_code);
            rounds[r].curl_cpu = last_child_cpu;
            curl_exit |= exit_code;
            curl_received = received_bytes();
        };
        if (r % 2 == 0) {
            run_ours();
            run_curl();
        } else {
            run_curl();
            run_ours();
        }
    }
    service.stop();

    auto median = [&rounds](double Round::*value) {
        std::vector<double> values;
        for (const auto& round : rounds) {
            values.push_back(round.*value);
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const long idle_rss = field(ours, "idle_rss_kib");
    const long idle_hwm = field(ours, "idle_hwm_kib");
    const long peak_hwm = field(ours, "peak_hwm_kib");
    const double mib_total = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf(
        "file: %ld MiB (sparse), server: the tests' HTTPS stand-in on 127.0.0.1, part bytes "
        "counted and discarded; %zu rounds\n",
        mib, rounds.size());
    std::printf("upload_resume_to_server: ok=%ld received=%llu bytes (payload of the part)\n",
                field(ours, "ok"), ours_received);
    std::printf(
        "  idle RSS %.1f MiB, idle peak %.1f MiB, peak during upload %.1f MiB, "
        "peak above idle %.1f MiB\n",
        static_cast<double>(idle_rss) / 1024.0, static_cast<double>(idle_hwm) / 1024.0,
        static_cast<double>(peak_hwm) / 1024.0, static_cast<double>(peak_hwm - idle_rss) / 1024.0);
    std::printf("curl -F file=@...: exit=%d received=%llu bytes\n", curl_exit, curl_received);
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        const Round& round = rounds[r];
        std::printf(
            "  round %zu (%s first): ours %.3f s wall (%.1f MiB/s), %.3f s CPU; "
            "curl %.3f s wall (%.1f MiB/s), %.3f s CPU; ratio %.2f\n",
            r + 1, r % 2 == 0 ? "ours" : "curl", round.ours_wall, mib_total / round.ours_wall,
            round.ours_cpu, round.curl_wall, mib_total / round.curl_wall, round.curl_cpu,
            round.curl_wall / round.ours_wall);
    }
    const double ours_wall = median(&Round::ours_wall);
    const double curl_wall = median(&Round::curl_wall);
    std::printf(
        "median: ours %.1f MiB/s, curl %.1f MiB/s; throughput ratio ours / curl: %.2f (process "
        "wall against process wall); CPU ours %.3f s, curl %.3f s\n",
        mib_total / ours_wall, mib_total / curl_wall, curl_wall / ours_wall,
        median(&Round::ours_cpu), median(&Round::curl_cpu));
    const bool within = peak_hwm - idle_rss <= 20 * 1024;
    std::printf("peak RSS within 20 MiB of idle: %s\n", within ? "yes" : "NO");
    return ours_exit == 0 && curl_exit == 0 && within ? 0 : 1;
}

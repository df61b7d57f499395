// Figures of the resume-watcher program, run as a child process with HOME in
// a temporary folder and the local HTTPS stand-in of the parser service as
// its endpoint. The program keeps its real limits (1 s poll step).
//
//   watcher_runs_bench latency   50 files renamed in, rename-to-request time
//   watcher_runs_bench burst     1,000 files renamed in at once, with the test
//                                authority alone and with the system's bundle
//                                plus the test authority; beside each, curl
//                                sending the same files in parallel
//   watcher_runs_bench idle [s]  CPU time and memory while watching an empty
//                                folder (default 60 s)
//   watcher_runs_bench scan [n]  10, 100 and 1,000 files (up to n) already in
//                                the folder at start: time to the last
//                                request, against the sum of the upload times
//   watcher_runs_bench           all four
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The watcher's bound of uploads at once, which the floor's curl runs with too.
constexpr std::size_t MAX_UPLOADS_AT_ONCE = watcher::MAX_UPLOADS_IN_FLIGHT;

// A field of /proc/PID/status in kB (VmRSS, VmHWM) or as a count (Threads).
long status_field(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// User plus system CPU time of `pid` so far.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Kernel-wide count of connections dropped because a listen queue was full.
long listen_overflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (!names.starts_with("TcpExt:")) {
            continue;
        }
        std::istringstream name_fields(names);
        std::istringstream value_fields(values);
        std::string name;
        std::string value;
        while (name_fields >> name && value_fields >> value) {
            if (name == "ListenOverflows") {
                return std::stol(value);
            }
        }
    }
    return -1;
}

struct Setup {
    test_support::TempDir home;
    test_support::TempDir logs;
    test_support::FakeParserService service;
    std::unique_ptr<test_support::WatcherProcess> process;

    fs::path downloads() const { return home.path() / "Downloads"; }

    bool start(const std::string& ca_bundle = "") {
        fs::create_directory(downloads());
        process = std::make_unique<test_support::WatcherProcess>(
            RESUME_WATCHER_PROGRAM, home.path(), service.url(), logs.path() / "stderr.txt",
            ca_bundle);
        if (process->pid() <= 0 || !process->wait_for_output("No resumes found", 20s)) {
            std::fprintf(stderr, "resume-watcher did not start\n");
            return false;
        }
        // The notifier starts right after the scan's last line.
        std::this_thread::sleep_for(300ms);
        return true;
    }
};

// Writes under a temporary name outside the folder's filter and renames it in.
void prepare(const fs::path& folder, const std::string& name) {
    std::ofstream(folder / (name + ".part"), std::ios::binary) << "%PDF-1.4 resume of " << name;
}
void rename_in(const fs::path& folder, const std::string& name) {
    fs::rename(folder / (name + ".part"), folder / name);
}

std::string name_of(int i) {
    return "cv-" + std::to_string(i) + ".pdf";
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

int latency() {
    constexpr int FILES = 50;
    Setup setup;
    if (!setup.start()) {
        return 1;
    }
    for (int i = 0; i < FILES; ++i) {
        prepare(setup.downloads(), name_of(i));
    }
    // Files are renamed in 200 ms apart, so several are in flight at once,
    // as in a burst of downloads; each is timed on its own.
    std::map<std::string, Clock::time_point> renamed;
    std::map<std::string, Clock::time_point> arrived;
    std::size_t seen = 0;
    auto note_arrivals = [&] {
        if (setup.service.request_count() == seen) {
            return;
        }
        const auto now = Clock::now();
        const auto requests = setup.service.requests();
        for (std::size_t r = seen; r < requests.size(); ++r) {
            for (const auto& part : requests[r].parts) {
                arrived.emplace(part.filename, now);
            }
        }
        seen = requests.size();
    };
    auto next_rename = Clock::now();
    for (int i = 0; i < FILES;) {
        if (Clock::now() >= next_rename) {
            renamed[name_of(i)] = Clock::now();
            rename_in(setup.downloads(), name_of(i));
            ++i;
            next_rename += 200ms;
        }
        note_arrivals();
        std::this_thread::sleep_for(1ms);
    }
    const auto deadline = Clock::now() + 60s;
    while (arrived.size() < FILES && Clock::now() < deadline) {
        note_arrivals();
        std::this_thread::sleep_for(1ms);
    }
    std::vector<double> ms;
    for (const auto& [name, at] : renamed) {
        if (auto it = arrived.find(name); it != arrived.end()) {
            ms.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
        }
    }
    if (ms.size() != FILES) {
        std::printf("latency: only %zu of %d files arrived\n", ms.size(), FILES);
        return 1;
    }
    const double floor_ms = 2000;  // two poll steps of the readiness wait
    const double median = percentile(ms, 0.5);
    const double p95 = percentile(ms, 0.95);
    std::printf("latency over %d files (rename -> request at the service):\n", FILES);
    std::printf("  median %.1f ms  p95 %.1f ms  min %.1f ms  max %.1f ms\n", median, p95,
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
    std::printf("  overhead above the 2 s readiness floor: median %.1f ms  p95 %.1f ms\n",
                median - floor_ms, p95 - floor_ms);
    return 0;
}

// The system's certificate bundle followed by the test authority, so that
// verification against the stand-in succeeds with the bundle a desk uses.
std::string system_bundle_with_test_ca(const test_support::TempDir& dir, std::size_t& count) {
    const std::string system_text = test_support::read_text("/etc/ssl/certs/ca-certificates.crt");
    count = 0;
    for (auto at = system_text.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = system_text.find("BEGIN CERTIFICATE", at + 1)) {
        ++count;
    }
    const std::string both = (dir.path() / "system-and-test.pem").string();
    test_support::write_text(
        both, system_text + test_support::read_text(test_support::test_tls().ca_cert));
    return both;
}

// The floor of a burst's uploads: one curl process sending the same files to
// the same stand-in with the same bundle, `at_once` transfers in parallel
// (curl's own parallel mode, which parses the bundle once). Seconds of wall
// time, or a negative value when curl failed.
double curl_burst_seconds(const fs::path& folder, int files, const std::string& url,
                          const std::string& bundle, std::size_t at_once) {
    const fs::path config = folder.parent_path() / "curl-burst.conf";
    {
        std::ofstream out(config);
        for (int i = 0; i < files; ++i) {
            out << "url = \"" << url << "\"\noutput = \"/dev/null\"\ncacert = \"" << bundle
                << "\"\nform = \"file=@" << (folder / name_of(i)).string() << "\"\n";
            if (i + 1 < files) {
                out << "next\n";
            }
        }
    }
    const std::string command = "curl -sS --no-progress-meter --fail -Z --parallel-max " +
                                std::to_string(at_once) + " -K '" + config.string() + "'";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

int burst_with(const char* label, const std::string& bundle) {
    constexpr int FILES = 1000;
    Setup setup;
    if (!setup.start(bundle)) {
        return 1;
    }
    for (int i = 0; i < FILES; ++i) {
        prepare(setup.downloads(), name_of(i));
    }
    const long rss_before = status_field(setup.process->pid(), "VmRSS");
    const long overflows_before = listen_overflows();
    const double cpu_before = cpu_seconds(setup.process->pid());
    long peak_threads = 0;
    long peak_hwm = 0;
    auto sample = [&] {
        peak_threads = std::max(peak_threads, status_field(setup.process->pid(), "Threads"));
        peak_hwm = std::max(peak_hwm, status_field(setup.process->pid(), "VmHWM"));
    };
    const auto start = Clock::now();
    for (int i = 0; i < FILES; ++i) {
        rename_in(setup.downloads(), name_of(i));
    }
    const auto deadline = start + 180s;
    auto last_arrival = start;
    std::size_t seen = 0;
    while (Clock::now() < deadline) {
        sample();
        const std::size_t count = setup.service.request_count();
        if (count != seen) {
            seen = count;
            last_arrival = Clock::now();
        }
        if (count >= FILES) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Late duplicates would arrive shortly after the last file.
    for (int i = 0; i < 100; ++i) {
        sample();
        std::this_thread::sleep_for(5ms);
    }
    const double cpu = cpu_seconds(setup.process->pid()) - cpu_before;
    std::map<std::string, int> per_file;
    for (const auto& request : setup.service.requests()) {
        for (const auto& part : request.parts) {
            ++per_file[part.filename];
        }
    }
    int exactly_once = 0;
    for (int i = 0; i < FILES; ++i) {
        exactly_once += per_file[name_of(i)] == 1 ? 1 : 0;
    }
    const double total = std::chrono::duration<double>(last_arrival - start).count();
    std::printf("burst of %d files renamed in at once, %s:\n", FILES, label);
    std::printf("  uploaded exactly once: %d of %d (requests: %zu)\n", exactly_once, FILES,
                setup.service.request_count());
    std::printf("  total time to the last request: %.2f s (%.2f s above the 2 s readiness wait)\n",
                total, total - 2.0);
    std::printf("  CPU time of the watcher %.2f s (%.2f ms per upload)\n", cpu,
                cpu * 1000.0 / FILES);
    std::printf("  peak RSS (VmHWM) %.1f MiB (RSS before the burst %.1f MiB)\n",
                static_cast<double>(peak_hwm) / 1024.0, static_cast<double>(rss_before) / 1024.0);
    std::printf("  peak thread count %ld (sampled every 5 ms)\n", peak_threads);
    std::printf("  listen queue overflows during the burst (whole machine): %ld\n",
                listen_overflows() - overflows_before);
    setup.process.reset();
    const double floor = curl_burst_seconds(setup.downloads(), FILES, setup.service.url(), bundle,
                                            MAX_UPLOADS_AT_ONCE);
    std::printf(
        "  floor: curl -Z --parallel-max %zu, the same %d files, bundle and stand-in: "
        "%.2f s; the watcher above its wait: %.2fx\n",
        MAX_UPLOADS_AT_ONCE, FILES, floor, (total - 2.0) / floor);
    return exactly_once == FILES && floor > 0 ? 0 : 1;
}

int burst() {
    test_support::TempDir dir;
    std::size_t certificates = 0;
    const std::string both = system_bundle_with_test_ca(dir, certificates);
    const std::string label =
        "system bundle (" + std::to_string(certificates) + " certificates) + test authority";
    int failed = burst_with("test authority alone", test_support::test_tls().ca_cert);
    failed |= burst_with(label.c_str(), both);
    return failed;
}

// Milliseconds since midnight of an activity-log line's time stamp
// ("2024-06-03 14:05:09,041 ..."), or -1.
double stamp_ms(const std::string& line) {
    if (line.size() < 23 || line[19] != ',') {
        return -1;
    }
    const int hours = std::stoi(line.substr(11, 2));
    const int minutes = std::stoi(line.substr(14, 2));
    const int seconds = std::stoi(line.substr(17, 2));
    const int millis = std::stoi(line.substr(20, 3));
    return ((hours * 60.0 + minutes) * 60.0 + seconds) * 1000.0 + millis;
}

// The sum over all uploads of the time from "Uploading resume to server" to
// the line after it, from the program's standard error.
double sum_of_uploads_ms(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    double started = -1;
    double sum = 0;
    while (std::getline(lines, line)) {
        if (line.find("] Uploading resume to server: ") != std::string::npos) {
            started = stamp_ms(line);
        } else if (started >= 0 && stamp_ms(line) >= 0) {
            sum += stamp_ms(line) - started;
            started = -1;
        }
    }
    return sum;
}

int scan(int most) {
    int failed = 0;
    std::printf("scan of N complete files already in the folder at start (real 1 s poll):\n");
    for (const int files : {10, 100, 1000}) {
        if (files > most) {
            break;
        }
        test_support::TempDir home;
        test_support::TempDir logs;
        test_support::FakeParserService service;
        const fs::path downloads = home.path() / "Downloads";
        fs::create_directory(downloads);
        for (int i = 0; i < files; ++i) {
            std::ofstream(downloads / name_of(i), std::ios::binary)
                << "%PDF-1.4 resume of " << name_of(i);
        }
        const auto start = Clock::now();
        test_support::WatcherProcess process(RESUME_WATCHER_PROGRAM, home.path(), service.url(),
                                             logs.path() / "stderr.txt");
        auto last_request = start;
        std::size_t seen = 0;
        const auto deadline = start + std::chrono::seconds(60 + files);
        while (seen < static_cast<std::size_t>(files) && Clock::now() < deadline) {
            if (const std::size_t count = service.request_count(); count != seen) {
                seen = count;
                last_request = Clock::now();
            }
            std::this_thread::sleep_for(1ms);
        }
        const bool ended =
            process.wait_for_output("All available resumes have been processed", 10s);
        const double total_ms =
            std::chrono::duration<double, std::milli>(last_request - start).count();
        const double uploads_ms = sum_of_uploads_ms(process.output());
        std::printf(
            "  N = %4d: %zu requests, last at %8.1f ms after start; uploads %8.1f ms in sum "
            "(%.1f ms each); the rest %7.1f ms%s\n",
            files, seen, total_ms, uploads_ms, uploads_ms / files, total_ms - uploads_ms,
            ended ? "" : " (the scan's last line is missing)");
        failed |= seen == static_cast<std::size_t>(files) && ended ? 0 : 1;
    }
    std::printf("  (one wait after another would take at least 2 s per file)\n");
    return failed;
}

int idle(int seconds) {
    Setup setup;
    if (!setup.start()) {
        return 1;
    }
    const double cpu_start = cpu_seconds(setup.process->pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds(setup.process->pid()) - cpu_start;
    std::printf("idle, watching an empty folder for %d s:\n", seconds);
    std::printf("  CPU time %.3f s (%.4f %% of one core)\n", cpu,
                100.0 * cpu / static_cast<double>(seconds));
    std::printf("  RSS %.1f MiB, peak %.1f MiB, threads %ld\n",
                static_cast<double>(status_field(setup.process->pid(), "VmRSS")) / 1024.0,
                static_cast<double>(status_field(setup.process->pid(), "VmHWM")) / 1024.0,
                status_field(setup.process->pid(), "Threads"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    test_support::trust_test_ca();
    const std::string mode = argc > 1 ? argv[1] : "all";
    const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    int failed = 0;
    if (mode == "latency" || mode == "all") {
        failed |= latency();
    }
    if (mode == "burst" || mode == "all") {
        failed |= burst();
    }
    if (mode == "idle" || mode == "all") {
        failed |= idle(idle_seconds);
    }
    if (mode == "scan" || mode == "all") {
        failed |= scan(mode == "scan" && argc > 2 ? std::atoi(argv[2]) : 1000);
    }
    return failed;
}

/*
 * Shared tools for benchmarks that load the store or the log console and watch what the GUI thread
 * does meanwhile. Threads write log lines whose file names carry a writer number and a running
 * index, and the order check later reads these back out of the console's text. Waiting is done in
 * nested Qt event loops, so timers and queued work of the calling thread go on during a wait; this
 * needs a running Qt application. Memory figures come from Linux's /proc and CPU times from the
 * POSIX clocks.
 */
#include "console_bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <QEventLoop>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include "db.h"
#include "watcher.h"

namespace console_bench {

namespace {

constexpr long long ROWS_PER_INSERT = 1000;

// Matches the name with its colon at the start of a line; strtol then skips the blanks and stops
// before the unit, so "VmRSS:   51200 kB" gives 51200. A missing field or an unreadable file gives
// 0.
long _status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

double _cpu_ms(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1.0e6;
}

// One of the watcher's usual lines, picked by the line's index.
void _log_one(int writer, int index) {
    // Each of the messages below must contain this name, since writer_order_kept finds its lines
    // by it. Writer 2 at index 7 logs "resume_2_7.pdf" as already processed (7 % 5 = 2).
    const std::string file =
        "resume_" + std::to_string(writer) + "_" + std::to_string(index) + ".pdf";
    switch (index % 5) {
        case 0:
            watcher::log_info("NEW_RESUME_DETECTED: New resume detected: " + file);
            break;
        case 1:
            watcher::log_info(
                "Successfully processed: Jane Doe (jane.doe@example.com) | Candidate ID: 4711 | " +
                file);
            break;
        case 2:
            watcher::log_info("Already processed, skipping: " + file);
            break;
        case 3:
            watcher::log_warning("Server rejected " + file + ": Daily upload limit exceeded");
            break;
        default:
            watcher::log_error("Upload failed for " + file +
                               ": Could not reach the parser service");
            break;
    }
}

}  // namespace

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Commits once after the last batch: 2500 candidates go in as 1000, 1000 and 500 rows. Names and
// addresses derive from the index, so a second call needs a first_index past the earlier range to
// keep them distinct.
void add_candidates(long long count, long long first_index) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    const long long end = first_index + count;
    for (long long first = first_index; first < end; first += ROWS_PER_INSERT) {
        const long long last = std::min(end, first + ROWS_PER_INSERT);
        std::string sql = "INSERT INTO talvane_candidates (name, email) VALUES";
        db::Params params;
        for (long long i = first; i < last; ++i) {
            sql += i == first ? " (%s, %s)" : ", (%s, %s)";
            params.emplace_back("Candidate " + std::to_string(i));
            params.emplace_back("candidate" + std::to_string(i) + "@example.com");
        }
        cur.execute(sql, params);
    }
    conn.commit();
    cur.close();
    conn.close();
}

// Expects the candidates to have consecutive ids from first_candidate on. With first_candidate 10
// and 3 each, i = 7 gives candidate 12 and "cv12_1.pdf". With 0 per candidate the loop is not
// entered, so nothing is divided by zero.
void add_resumes(long long first_candidate, long long candidates, int per_candidate) {
    auto conn = db::get_connection();
    auto cur = conn.cursor();
    const long long total = candidates * per_candidate;
    for (long long first = 0; first < total; first += ROWS_PER_INSERT) {
        const long long last = std::min(total, first + ROWS_PER_INSERT);
        std::string sql =
            "INSERT INTO talvane_candidate_resumes (candidate_id, file_name, file_hash) VALUES";
        db::Params params;
        for (long long i = first; i < last; ++i) {
            const long long candidate = first_candidate + i / per_candidate;
            sql += i == first ? " (%s, %s, %s)" : ", (%s, %s, %s)";
            params.emplace_back(candidate);
            params.emplace_back("cv" + std::to_string(candidate) + "_" +
                                std::to_string(i % per_candidate) + ".pdf");
            params.emplace_back("hash-" + std::to_string(candidate) + "-" +
                                std::to_string(i % per_candidate));
        }
        cur.execute(sql, params);
    }
    conn.commit();
    cur.close();
    conn.close();
}

// Works on file descriptor 2 itself, so output that bypasses the C stream is silenced too. The
// flush sends text buffered earlier to the real stderr.
MutedStderr::MutedStderr() {
    std::fflush(stderr);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        return;
    }
    _saved = ::dup(2);
    // Redirects only when the original could be kept, as the destructor could not restore it
    // otherwise.
    if (_saved >= 0) {
        ::dup2(null_fd, 2);
    }
    ::close(null_fd);
}

MutedStderr::~MutedStderr() {
    if (_saved < 0) {
        return;
    }
    // Text still buffered while muted must go to /dev/null before the descriptor is switched back.
    std::fflush(stderr);
    ::dup2(_saved, 2);
    ::close(_saved);
}

// Blocks until all writers have finished and returns the moment after the last join. Called on the
// GUI thread, it keeps the console from updating until then.
Clock::time_point write_lines(int writers, int lines) {
    std::atomic<int> waiting{writers};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(writers));
    for (int w = 0; w < writers; ++w) {
        // The first writers take the remainder: 10 lines over 4 writers are 3, 3, 2 and 2.
        const int share = lines / writers + (w < lines % writers ? 1 : 0);
        // The writer number and share are copied because they change or end with each pass; the
        // counter is shared and outlives the threads, which are joined below.
        threads.emplace_back([w, share, &waiting] {
            // Every writer begins at the same moment.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            for (int i = 0; i < share; ++i) {
                _log_one(w, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return Clock::now();
}

// Each writer's indexes must read 0, 1, 2 and so on, so a lost, repeated or swapped line fails: 0,
// 1, 3 stops at 3. Writers may interleave freely. Lines missing at the end go unnoticed, and a
// second write_lines run in the same console restarts at 0 and fails.
bool writer_order_kept(const gui_app::ResumeAutomationApp& app) {
    static const QRegularExpression FILE_NAME(QStringLiteral("resume_(\\d+)_(\\d+)\\.pdf"));
    std::map<int, int> last_index;
    for (QTextBlock block = app.log_text->document()->begin(); block.isValid();
         block = block.next()) {
        const QRegularExpressionMatch match =
            FILE_NAME.match(gui_app::plain_console_text(block.text()));
        if (!match.hasMatch()) {
            continue;
        }
        const int writer = match.captured(1).toInt();
        const int index = match.captured(2).toInt();
        const auto seen = last_index.find(writer);
        if (index != (seen == last_index.end() ? 0 : seen->second + 1)) {
            return false;
        }
        last_index[writer] = index;
    }
    return true;
}

int console_lines(const gui_app::ResumeAutomationApp& app) {
    // A document has one block even when empty, and a closing newline opens another, so the last
    // block is not counted.
    return app.log_text->document()->blockCount() - 1;
}

// Calls `done` on this thread before the loop, about every 2 ms and once more at the end, so it
// should be cheap and free of side effects. The limit is checked at the same ticks, so a blocked
// event loop can overrun it.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || Clock::now() >= until) {
            loop.quit();
        }
    });
    // Returns without running the event loop when there is nothing to wait for.
    if (done()) {
        return true;
    }
    poll.start();
    loop.exec();
    return done();
}

// The span is a minimum: a handler that blocks the loop delays the return.
void run_for(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

long vm_rss_kib() {
    return _status_field("VmRSS");
}

long vm_hwm_kib() {
    return _status_field("VmHWM");
}

// Counts the calling thread only, while process_cpu_ms adds up all threads.
double thread_cpu_ms() {
    return _cpu_ms(CLOCK_THREAD_CPUTIME_ID);
}

double process_cpu_ms() {
    return _cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
}

void use_offscreen_platform() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

// Text that is not a number reads as 0 and becomes 1, as do negative values; only a missing
// argument gives the fallback.
int positive_arg(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

}  // namespace console_bench

// Pieces shared by the console benchmarks: a window on the offscreen
// platform, a store filled with candidates, writer threads that log through
// the activity log, standard error muted while they write, and readings of
// the process's memory and of the GUI thread's time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "gui_app.h"

namespace console_bench {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to);

// Adds `count` candidates to the active store, in multi-row inserts of one
// transaction.
// Their names and e-mails are numbered from `first_index` on, so that a
// store can be grown in steps.
void add_candidates(long long count, long long first_index = 0);
// Adds `per_candidate` resume rows for each of the `candidates` candidates
// whose ids start at `first_candidate`, in the same way.
void add_resumes(long long first_candidate, long long candidates, int per_candidate);

// Sends file descriptor 2 to /dev/null while it lives and restores it after,
// so that the activity log's standard-error sink costs what it costs when
// stderr is not a terminal, without flooding the benchmark's own output.
class MutedStderr {
public:
    MutedStderr();
    ~MutedStderr();
    MutedStderr(const MutedStderr&) = delete;
    MutedStderr& operator=(const MutedStderr&) = delete;

private:
    int _saved = -1;
};

// Writes `lines` activity-log lines from `writers` threads started at once
// (the lines split evenly), a mix of the watcher's usual lines at all three
// levels. Every line names the file "resume_{writer}_{index}.pdf", so that
// the order of each writer's lines can be checked in the console. Returns
// when every writer has finished; the result is when the last one did.
Clock::time_point write_lines(int writers, int lines);

// True when, for every writer, its lines stand in the console in the order
// it wrote them.
bool writer_order_kept(const gui_app::ResumeAutomationApp& app);

// Console entries shown so far: the text area's paragraphs, less the empty
// one after the last line break.
int console_lines(const gui_app::ResumeAutomationApp& app);

// Runs the GUI thread's event loop until `done` holds or `limit` has passed;
// false on time-out.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Runs the event loop for `span`.
void run_for(std::chrono::milliseconds span);

// VmRSS and VmHWM of /proc/self/status, in KiB (0 when unreadable).
long vm_rss_kib();
long vm_hwm_kib();
// CPU time of the calling thread, and of the whole process, in milliseconds.
double thread_cpu_ms();
double process_cpu_ms();

// Sets the platform to Qt's offscreen one unless QT_QPA_PLATFORM names
// another.
void use_offscreen_platform();

// The command-line argument at `index` as a whole number of at least 1, or
// `fallback` when it is not given.
int positive_arg(int argc, char** argv, int index, int fallback);

}  // namespace console_bench

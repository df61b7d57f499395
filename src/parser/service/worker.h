#pragma once
// Parsing in worker processes. The PDF, OCR and DOCX libraries run on
// documents from strangers; a document that crashes one, spins it or makes it
// swallow memory must cost one answer, not the service.
//
// The service starts one worker parent: this same program (its hidden
// `parse-worker` command), started with posix_spawn, never a bare fork of
// the threaded service. The worker parent is single-threaded; it sets up
// once what every parse needs (the libraries, ICU's data, the skills
// taxonomy, the PDF library, tesseract when OCR is on) and then forks one
// child per document. The child limits its own CPU time (RLIMIT_CPU),
// address space (RLIMIT_AS) and wall-clock time (a timer that kills it)
// before it opens the file, and writes its outcome as one JSON object on a
// pipe that the service handed over with the request. The worker parent
// reaps the child and tells the service how it ended.
//
// Nothing outlives the service: the worker parent leads a process group of
// its own with its children in it, and the service kills that whole group
// before it reaps the worker parent (when it ends, and when it replaces a
// worker parent that died). The worker parent and each child also carry a
// parent-death signal, so a service killed outright (SIGKILL) takes them
// with it. A worker parent that dies is started again; the documents it had
// in hand end as crashed parses.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "parser.h"

namespace parser {

// The hidden sub-command of resume-parser that runs the worker parent.
inline constexpr const char* WORKER_COMMAND = "parse-worker";

// Sanitizer runtimes reserve terabytes of address space for their shadow
// memory, so an address-space limit would stop every parse. GCC says so by
// its macros, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RESUME_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define RESUME_SANITIZED_BUILD 1
#endif
#endif
#ifdef RESUME_SANITIZED_BUILD
inline constexpr bool SANITIZED_BUILD = true;
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif
inline constexpr bool ADDRESS_SPACE_LIMIT_USABLE = !SANITIZED_BUILD;

struct WorkerLimits {
    int cpu_seconds = 30;
    // The address space of one parse; 0 leaves it unlimited.
    std::uint64_t memory_mib = 2048;
    std::chrono::milliseconds wall_time{std::chrono::seconds(60)};
};

struct WorkerSettings {
    // The resume-parser program; empty means this very program.
    std::filesystem::path program;
    WorkerLimits limits;
    bool allow_ocr = true;
};

// How a parse in a child ended.
enum class WorkerEnd {
    finished,         // it gave an outcome (a record or a refusal of the document)
    crashed,          // it died from a signal or gave no readable outcome
    cpu_limit,        // it used up its CPU time
    memory_limit,     // it ran out of its address space
    wall_time_limit,  // it ran past the wall-clock limit and was killed
    not_started,      // the worker parent could not be started
};

struct WorkerResult {
    WorkerEnd end = WorkerEnd::not_started;
    ParseOutcome outcome;   // meaningful when end == finished
    std::string detail;     // what happened, for the log, when end != finished
    long peak_rss_kib = 0;  // the child's largest resident set (pages shared with its parent too)
    std::chrono::milliseconds elapsed{0};
};

// The service's side of the worker parent: starts it, hands it documents
// from any number of threads at once, starts it again when it dies, and ends
// it with its whole process group when destroyed.
class WorkerParent {
public:
    explicit WorkerParent(WorkerSettings settings);
    ~WorkerParent();
    WorkerParent(const WorkerParent&) = delete;
    WorkerParent& operator=(const WorkerParent&) = delete;

    // Parses `file` in a child of the worker parent under the settings'
    // limits. Never throws for anything the child or the worker parent does.
    WorkerResult parse(const std::filesystem::path& file);

    // The running worker parent's pid (its process group too), or -1.
    pid_t pid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// The worker parent's side: args are those after WORKER_COMMAND; the
// control socket is descriptor 3.
int run_worker_command(const std::vector<std::string>& args);

}  // namespace parser

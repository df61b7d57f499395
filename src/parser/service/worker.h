#pragma once
// Parsing in a worker process. The PDF, OCR and DOCX libraries run on
// documents from strangers; a document that crashes one, spins it or makes it
// swallow memory must cost one answer, not the service. So each document is
// parsed by a fresh process of this same program (its hidden `parse-worker`
// command, started with posix_spawn, never a bare fork of the threaded
// service), which limits its own CPU time (RLIMIT_CPU) and address space
// (RLIMIT_AS) before it opens the file, and writes its outcome as one JSON
// object on a pipe. The parent keeps the wall-clock limit, kills a worker
// that passes it, and always reaps it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "parser.h"

namespace parser {

// The hidden sub-command of resume-parser that parses one file for a parent.
inline constexpr const char* WORKER_COMMAND = "parse-worker";

struct WorkerLimits {
    int cpu_seconds = 30;
    // The worker's address space; 0 leaves it unlimited.
    std::uint64_t memory_mib = 2048;
    std::chrono::milliseconds wall_time{std::chrono::seconds(60)};
};

struct WorkerSettings {
    // The resume-parser program; empty means this very program.
    std::filesystem::path program;
    WorkerLimits limits;
    bool allow_ocr = true;
};

// How a worker ended.
enum class WorkerEnd {
    finished,         // it gave an outcome (a record or a refusal of the document)
    crashed,          // it died from a signal or gave no readable outcome
    cpu_limit,        // it used up its CPU time
    memory_limit,     // it ran out of its address space
    wall_time_limit,  // it ran past the wall-clock limit and was killed
    not_started,      // the process could not be started
};

struct WorkerResult {
    WorkerEnd end = WorkerEnd::not_started;
    ParseOutcome outcome;   // meaningful when end == finished
    std::string detail;     // what happened, for the log, when end != finished
    long peak_rss_kib = 0;  // the worker's largest resident set
    std::chrono::milliseconds elapsed{0};
};

// Parses `file` in a worker process under `settings`' limits. Never throws
// for anything the worker does.
WorkerResult run_parse_worker(const WorkerSettings& settings, const std::filesystem::path& file);

// The worker's side: args are those after WORKER_COMMAND. Applies the limits
// to itself, parses, prints the outcome as JSON on standard output.
int run_worker_command(const std::vector<std::string>& args);

}  // namespace parser

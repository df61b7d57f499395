// The resume parser's speed: the median parse time of a text PDF, a DOCX and
// a scanned page (in this process, the documents of a corpus folder read in
// place), the peak resident memory of a worker process per kind, and the
// service's throughput at 1 and at 8 concurrent uploads (the real service on
// a free loopback port, workers run by the resume-parser program, a
// throw-away SQLite store).
//
//   parser_bench [CORPUS_DIR]   default: the corpus beside the source tree
//                               or RESUME_CORPUS_DIR
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#ifdef PARSER_BENCH_LARGE_DOCX
#include <zip.h>
#include <pugixml.hpp>

#include "test_documents.h"
#endif

#include "db.h"
#include "extract/document.h"
#include "extract/extract.h"
#include "parser.h"
#include "service/service.h"
#include "service/worker.h"

// POSIX leaves this declaration to the program. service_cpu passes it to posix_spawn, so the child
// starts with the DB_* changes made there just before.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// classify sets the kind from a file's content, not from its name. Scans take part in the parse
// and worker figures but are left out of the uploads.
enum class Kind { text_pdf, docx, scan };

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::text_pdf:
            return "text PDF";
        case Kind::docx:
            return "DOCX";
        case Kind::scan:
            return "scanned PDF";
    }
    // Reached only by a value outside the enum; a new kind needs its own case above and a place in
    // the loops that list the kinds.
    return "?";
}

// One corpus file. The parse and worker measurements hand over the path, while the uploads are
// built from the bytes held here, so no disk read falls into an upload's time.
struct Sample {
    fs::path file;
    Kind kind;
    // Stays 1 for a DOCX and for a text PDF, so their "per page" figure equals the one per file;
    // classify sets a real count for scans.
    int pages = 1;
    std::string bytes;
};

// A file that cannot be opened gives an empty string and no error. The wait for the service's log
// in service_cpu relies on this, as the log may not be there yet.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Takes a copy because sorting reorders it. An even count gives the mean of the two middle values:
// 4, 1, 3, 2 is sorted to 1, 2, 3, 4, middle is 2, and the result is (2 + 3) / 2 = 2.5. No values
// give 0.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Fractional milliseconds; the steady clock keeps a change of the system's time out of the
// figures.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A text PDF gives text without OCR; a scan does not.
std::vector<Sample> classify(const fs::path& folder) {
    std::vector<Sample> samples;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    // A directory is listed in no fixed order. Sorting gives the same samples the same positions
    // on each run, and the uploads pick their documents by position.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        // DOCX is the starting value and stays for a recognised file that is not a PDF; the PDF
        // branch below replaces it.
        Sample sample{file, Kind::docx, 1, read_file(file)};
        const parser::DocumentKind kind = parser::sniff_document_kind(sample.bytes);
        if (kind == parser::DocumentKind::unknown) {
            continue;
        }
        if (kind == parser::DocumentKind::pdf) {
            parser::ExtractOptions no_ocr;
            no_ocr.allow_ocr = false;
            parser::Document document;
            std::string detail;
            const parser::Failure failure =
                parser::extract_document(file, kind, no_ocr, document, detail);
            // Only no_text makes a scan. A PDF that fails for another reason still counts as a
            // text PDF, and parse_times then reports that it gave no record.
            sample.kind = failure == parser::Failure::no_text ? Kind::scan : Kind::text_pdf;
            // The extraction without OCR has ended in no_text, so the scan is read once more with
            // the default options just to learn its page count. The floor of 1 keeps the division
            // per page in parse_times valid when that count is 0.
            if (sample.kind == Kind::scan) {
                parser::ExtractOptions with_ocr;
                parser::Document scanned;
                parser::extract_document(file, kind, with_ocr, scanned, detail);
                sample.pages = std::max(1, scanned.page_count);
            }
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

// Takes the median twice, first over a file's rounds and then over the files, so each file weighs
// the same and one slow round or one odd document hardly moves the result.
void parse_times(const std::vector<Sample>& samples) {
    std::cout << "\nParse time in this process (median of each file's rounds, then the median "
                 "over the files of a kind)\n";
    for (Kind kind : {Kind::text_pdf, Kind::docx, Kind::scan}) {
        std::vector<double> per_file;
        std::vector<double> per_page;
        for (const Sample& sample : samples) {
            if (sample.kind != kind) {
                continue;
            }
            // With 25 rounds the median is the 13th of the sorted times; with the 2 rounds of a
            // scan it is their mean.
            const int rounds = kind == Kind::scan ? 2 : 25;
            std::vector<double> times;
            for (int i = 0; i < rounds; ++i) {
                const auto start = Clock::now();
                // The call gets the path and not the bytes in the sample, so reading the file is
                // part of the measured time.
                const parser::ParseOutcome outcome = parser::parse_resume_file(sample.file);
                times.push_back(ms_since(start));
                // The time was stored before this check, so times has at least one entry even when
                // the first round fails. The break saves the further rounds of a file that gives
                // no record.
                if (outcome.failure != parser::Failure::none) {
                    std::cout << "  " << sample.file.filename().string()
                              << " gave no record: " << outcome.detail << "\n";
                    break;
                }
            }
            per_file.push_back(median(times));
            per_page.push_back(median(times) / sample.pages);
        }
        // A kind without files prints no line; max_element below must not be dereferenced on an
        // empty list.
        if (per_file.empty()) {
            continue;
        }
        // The maximum is the largest of the files' medians, not the slowest single round.
        std::printf(
            "  %-12s %2zu files  median %8.1f ms per file, %8.1f ms per page (max %.1f ms)\n",
            kind_name(kind), per_file.size(), median(per_file), median(per_page),
            *std::max_element(per_file.begin(), per_file.end()));
    }
}

// Sends each sample once through a WorkerParent and uses the figures that come back with the
// result, so memory is that of the worker and not of this process, which holds the whole corpus.
void worker_memory(const std::vector<Sample>& samples) {
    std::cout << "\nWorker process per document (spawn, parse, JSON on the pipe): peak RSS and "
                 "wall time\n";
    parser::WorkerSettings settings;
    settings.program = RESUME_PARSER_PROGRAM;
    parser::WorkerParent workers(settings);
    for (Kind kind : {Kind::text_pdf, Kind::docx, Kind::scan}) {
        std::vector<double> rss;
        std::vector<double> wall;
        for (const Sample& sample : samples) {
            if (sample.kind != kind) {
                continue;
            }
            const parser::WorkerResult result = workers.parse(sample.file);
            // A worker that did not finish is reported and enters neither list. rss and wall
            // therefore have the same length, and the check for an empty rss below covers both.
            if (result.end != parser::WorkerEnd::finished) {
                std::cout << "  " << sample.file.filename().string() << ": " << result.detail
                          << "\n";
                continue;
            }
            // KiB to MiB: 51200 KiB is printed as 50.0 MiB.
            rss.push_back(static_cast<double>(result.peak_rss_kib) / 1024.0);
            wall.push_back(static_cast<double>(result.elapsed.count()));
        }
        if (rss.empty()) {
            continue;
        }
        std::printf("  %-12s peak RSS median %6.1f MiB, max %6.1f MiB; wall median %7.1f ms\n",
                    kind_name(kind), median(rss), *std::max_element(rss.begin(), rss.end()),
                    median(wall));
    }
}

// The same document with other bytes, so that the service parses and stores
// it again instead of answering "already processed": a comment after a PDF's
// end, the archive comment of a DOCX.
std::string unique_copy(const Sample& sample, int n) {
    // Copies differ just by this number, so a caller must not use the same n twice for one sample
    // within one store.
    const std::string tag = "bench " + std::to_string(n);
    if (sample.kind != Kind::docx) {
        return sample.bytes + "\n% " + tag + "\n";
    }
    std::string bytes = sample.bytes;
    // The signature of the ZIP record that ends an archive. It is searched from the back because
    // the record stands at the end of the file, and the same four bytes may occur earlier in
    // packed data.
    const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    // The record is 22 bytes long when it has no comment. Only an archive that ends exactly there
    // is changed; with a comment already present, or no record found, the bytes come back as they
    // were.
    if (end == std::string::npos || end + 22 != bytes.size()) {
        return bytes;
    }
    // The last two bytes of the record hold the comment's length, low byte first. For "bench 12"
    // they become 8 and 0, and the eight characters are then appended. Length and text must agree,
    // or the archive is no longer well formed.
    bytes[end + 20] = static_cast<char>(tag.size() & 0xff);
    bytes[end + 21] = static_cast<char>(tag.size() >> 8);
    return bytes + tag;
}

// Posts one file as a form upload and returns the HTTP status, or 0 when no answer came, for
// example on a refused connection or after the read timeout.
int upload(int port, const std::string& bytes, const std::string& name) {
    const std::string boundary = "----bench-boundary-7d41";
    // The blank line ends the part's headers. The line break before the closing boundary belongs
    // to the boundary and not to the file, so the service gets the bytes unchanged.
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" +
                       boundary + "--\r\n";
    // A client of its own for each call, so threads share no connection and connecting is part of
    // each measured latency.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(120));
    const auto result =
        client.Post("/upload-resume", body, "multipart/form-data; boundary=" + boundary);
    return result ? result->status : 0;
}

// Runs the service inside this process on a temporary store and uploads to it over HTTP, first
// from one thread and then from eight. The database settings are globals, so they are set before
// the tables are made and the service starts.
void throughput(const std::vector<Sample>& samples) {
    std::vector<const Sample*> texts;
    for (const Sample& sample : samples) {
        if (sample.kind != Kind::scan) {
            texts.push_back(&sample);
        }
    }
    if (texts.empty()) {
        return;
    }
    // The process id keeps two benches that run at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("parser-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    db::mysql_pool = nullptr;
    db::DB_TYPE = "sqlite";
    db::SQLITE_PATH = (dir / "resumes.db").string();
    db::init_sqlite_tables();

    parser::ServiceOptions options;
    // Port 0 lets the system choose a free port; the uploads ask service.port() for the real one
    // after start().
    options.port = 0;
    options.storage_dir = dir / "files";
    options.workers = 8;
    options.worker.program = RESUME_PARSER_PROGRAM;
    parser::Service service(options);
    service.start();

    std::cout << "\nService throughput, text PDFs and DOCX files (each upload new bytes: parsed "
                 "and stored), "
              << options.workers << " workers, SQLite store\n";
    // Shared by both passes and not reset, so a document sent in the second pass differs from its
    // copies in the first. Only the index next starts again at 0.
    std::atomic<int> counter{0};
    for (int concurrency : {1, 8}) {
        // 40 uploads for one thread, 110 for eight.
        const int total = 10 * concurrency + 30;
        std::atomic<int> next{0};
        std::atomic<int> ok{0};
        // Each thread appends to the list at its own index, so no lock is needed; the lists are
        // merged after the join.
        std::vector<std::vector<double>> latencies(static_cast<std::size_t>(concurrency));
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < concurrency; ++t) {
            threads.emplace_back([&, t] {
                // The atomic increment gives each index to one thread. A thread ends when it draws
                // an index of total or more, so with eight threads next ends at 118 for 110
                // uploads.
                for (int i = next++; i < total; i = next++) {
                    const Sample& sample = *texts[static_cast<std::size_t>(i) % texts.size()];
                    const int n = counter++;
                    // The span also holds making the unique copy and building the form body, not
                    // just the exchange with the service.
                    const auto begun = Clock::now();
                    const int status = upload(service.port(), unique_copy(sample, n),
                                              sample.file.filename().string());
                    latencies[static_cast<std::size_t>(t)].push_back(ms_since(begun));
                    if (status == 200) {
                        ++ok;
                    } else {
                        std::fprintf(stderr, "upload of %s: HTTP %d\n",
                                     sample.file.filename().string().c_str(), status);
                    }
                }
            });
        }
        // All threads must have ended before their lists and ok are read, and before next, ok and
        // latencies go out of scope.
        for (std::thread& thread : threads) {
            thread.join();
        }
        const double seconds = ms_since(start) / 1000.0;
        std::vector<double> all;
        for (const auto& list : latencies) {
            all.insert(all.end(), list.begin(), list.end());
        }
        // The rate counts all the uploads sent; those answered with 200 are printed apart as
        // stored.
        std::printf(
            "  %d at a time: %d uploads (%d stored) in %.2f s = %.1f uploads/s, median "
            "latency %.1f ms\n",
            concurrency, total, ok.load(), seconds, total / seconds, median(all));
    }
    // The service is stopped before its folder goes, since its store and files lie in there.
    service.stop();
    // With an error_code, a folder that cannot be removed does not throw and end the remaining
    // measurements.
    std::error_code error;
    fs::remove_all(dir, error);
}

#ifdef PARSER_BENCH_LARGE_DOCX
// A resume of 80,000 paragraphs: jobs with their dates, places with accents
// and bullets of skills, as long as a very long resume repeated.
std::string large_docx_bytes() {
    using test_documents::DocxParagraph;
    test_documents::DocxContent content;
    content.body.emplace_back(DocxParagraph("Zoë Müller", "Title"));
    content.body.emplace_back(DocxParagraph("zoe.muller@example.com | +41 44 668 18 00"));
    content.body.emplace_back(DocxParagraph("Experience", "Heading1"));
    const char* const titles[] = {"Senior Software Engineer", "Data Analyst", "Product Manager",
                                  "Développeur Backend"};
    const char* const companies[] = {"Acme Ltd", "Société Générale", "Zürich Versicherung",
                                     "Nordisk Søfart"};
    // The number of paragraphs ends the loop, not i. Three stand before it and each job adds four,
    // so 20,000 jobs bring the body to 80,003; the two skills paragraphs make it 80,005.
    for (int i = 0; content.body.size() < 80000; ++i) {
        // The years run from 1990 to 2019 and then repeat.
        const std::string year = std::to_string(1990 + i % 30);
        // The title changes with each job and the company with every fourth, which gives 16 pairs.
        // Job 5 is titles[1] at companies[1], "Data Analyst, Société Générale".
        content.body.emplace_back(
            DocxParagraph(std::string(titles[i % 4]) + ", " + companies[(i / 4) % 4], "", true));
        content.body.emplace_back(DocxParagraph("Jan " + year + " – Dec " + year));
        content.body.emplace_back(
            DocxParagraph("Built services in C++ and Python for " + std::to_string(i) + " clients",
                          "", false, true));
        content.body.emplace_back(DocxParagraph(
            "Led a team of " + std::to_string(i % 9 + 2) + " in Genève", "", false, true));
    }
    content.body.emplace_back(DocxParagraph("Skills", "Heading1"));
    content.body.emplace_back(DocxParagraph("C++, Python, SQL, Kubernetes"));
    return test_documents::docx(content);
}

// The floor: the archive opened, word/document.xml inflated and parsed.
bool unzip_and_parse(const fs::path& file) {
    // False when the archive does not open, the entry is missing, fewer bytes come out than its
    // stated size, or the XML does not parse.
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
        return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    bool ok = false;
    if (zip_stat(archive, "word/document.xml", 0, &stat) == 0) {
        // The buffer has the unpacked size from the archive's directory, so a single read can take
        // the whole entry.
        std::string xml(static_cast<std::size_t>(stat.size), '\0');
        if (zip_file_t* entry = zip_fopen(archive, "word/document.xml", 0)) {
            ok = zip_fread(entry, xml.data(), stat.size) == static_cast<zip_int64_t>(stat.size);
            zip_fclose(entry);
        }
        pugi::xml_document document;
        // A failed or short read skips the parse, so a half-filled buffer is not parsed.
        ok = ok && document.load_buffer(xml.data(), xml.size());
    }
    zip_close(archive);
    return ok;
}

// The floor as first measured, with the command-line tools: unzip inflating
// word/document.xml into xmllint (libxml2), which parses it. Nothing when a
// tool is missing or the pipeline fails.
std::optional<double> unzip_and_parse_with_tools(const fs::path& file) {
    // Asks the shell whether both tools exist before the clock starts, so a missing one costs
    // nothing in the figures.
    if (std::system("command -v unzip >/dev/null 2>&1 && command -v xmllint >/dev/null 2>&1") !=
        0) {
        return std::nullopt;
    }
    // Without pipefail the pipeline's status would be that of xmllint alone, and a failed unzip
    // could go unnoticed. The quotes keep a path with spaces in one piece.
    const std::string command = "set -o pipefail 2>/dev/null; unzip -p '" + file.string() +
                                "' word/document.xml | xmllint --noout -";
    const auto start = Clock::now();
    // bash is named because the shell behind std::system may not know pipefail. Its start and that
    // of both tools count in the measured time.
    const int status = std::system(("bash -c \"" + command + "\"").c_str());
    const double elapsed = ms_since(start);
    if (status != 0) {
        return std::nullopt;
    }
    return elapsed;
}

// Writes the generated resume to a temporary file and measures it four ways in each of three
// rounds: the reader alone, the whole parse, the floor in this process and the floor with the
// tools. Taking them in turn spreads a slow spell of the machine over all four.
void large_docx() {
    const fs::path file =
        fs::temp_directory_path() / ("parser-bench-large-" + std::to_string(::getpid()) + ".docx");
    {
        // The inner block closes the stream, so the file is completely written before the first
        // round opens it.
        std::ofstream out(file, std::ios::binary);
        out << large_docx_bytes();
    }
    std::vector<double> parse;
    std::vector<double> floor;
    std::vector<double> reader;
    std::vector<double> tools_floor;
    std::size_t experiences = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        parser::Document document;
        std::string detail;
        parser::extract_document(file, parser::DocumentKind::docx, parser::ExtractOptions{},
                                 document, detail);
        reader.push_back(ms_since(start));
        start = Clock::now();
        const parser::ParseOutcome outcome = parser::parse_resume_file(file);
        parse.push_back(ms_since(start));
        // A record without "experiences" counts as 0. The number is printed to show that the parse
        // really found the jobs.
        experiences = outcome.record.value("experiences", nlohmann::json::array()).size();
        start = Clock::now();
        unzip_and_parse(file);
        floor.push_back(ms_since(start));
        // No value means nothing is stored, so tools_floor may end up shorter than the other
        // lists.
        if (const auto tools = unzip_and_parse_with_tools(file)) {
            tools_floor.push_back(*tools);
        }
    }
    std::printf(
        "\nDOCX of 80,000 paragraphs (%zu experiences found): parse median %.0f ms (of it the "
        "DOCX reader %.0f ms)\n",
        experiences, median(parse), median(reader));
    std::printf("  floor in this process (libzip + pugixml): %.0f ms; parse %.1f x that floor\n",
                median(floor), median(parse) / median(floor));
    // Equal lengths mean that the tools worked in all three rounds; otherwise no figure is given
    // for them.
    if (tools_floor.size() == floor.size()) {
        std::printf(
            "  floor with the tools (unzip -p FILE word/document.xml | xmllint --noout -): %.0f "
            "ms; parse %.1f x that floor\n",
            median(tools_floor), median(parse) / median(tools_floor));
    } else {
        std::printf("  floor with the tools: not measured (unzip or xmllint missing, or failed)\n");
    }
    std::error_code error;
    fs::remove(file, error);
}
#endif

// utime + stime + cutime + cstime of one process, in clock ticks; 0 when it
// is gone.
long long process_ticks(pid_t pid) {
    // Once the process is gone the file does not open, the line stays empty, no bracket is found
    // and the result is 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name stands in brackets and may itself hold spaces or brackets, so the fields are
    // counted from the last closing one. In "7 (a b) c) S 1" the rest begins at "S".
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long total = 0;
    // Fields 3.. after the name: state ppid pgrp session tty tpgid flags
    // minflt cminflt majflt cmajflt utime stime cutime cstime.
    for (int index = 3; index <= 17 && rest >> field; ++index) {
        // Fields 14 and 15 are the process's own time in user and system mode, 16 and 17 that of
        // the children it has waited for.
        if (index >= 14) {
            total += std::stoll(field);
        }
    }
    return total;
}

// Linux keeps no plain list of children here, so each numbered folder in /proc is read and its
// parent id compared. A process that ends during the walk gives an empty line and is passed over.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            out.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return out;
}

// The CPU time of a process and of its descendants, reaped or not.
long long tree_ticks(pid_t root) {
    // A reaped child has left /proc and its time is already in its parent's fields; a living one
    // is not in them yet and is added by the recursion. So no time is counted twice.
    long long total = process_ticks(root);
    for (const pid_t child : children_of(root)) {
        total += tree_ticks(child);
    }
    return total;
}

// `resume-parser serve` as a process of its own (copied into a folder of its
// own, so that its resumes.db and resumes/ are the bench's), 8 clients at
// once, and the CPU time that the service and its workers spent per upload.
void service_cpu(const std::vector<Sample>& samples, const fs::path& program) {
    std::vector<const Sample*> texts;
    for (const Sample& sample : samples) {
        if (sample.kind != Kind::scan) {
            texts.push_back(&sample);
        }
    }
    if (texts.empty()) {
        return;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("parser-bench-service-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path copy = dir / "resume-parser";
    fs::copy_file(program, copy);
    const fs::path log = dir / "service.log";

    // Off any MySQL server: nothing listens on port 9 of loopback.
    ::setenv("DB_HOST", "127.0.0.1", 1);
    ::setenv("DB_PORT", "9", 1);
    ::unsetenv("DB_USER");
    ::unsetenv("DB_PASSWORD");
    ::unsetenv("DB_NAME");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and standard output go to /dev/null. Standard error goes to the log, from which the
    // port is read below.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Port 0 again leaves the choice to the system.
    std::vector<std::string> args = {copy.string(), "serve",     "--listen",
                                     "127.0.0.1:0", "--workers", "8"};
    // The variable's whole text becomes a single argument; it is not split at spaces.
    if (const char* extra = std::getenv("PARSER_BENCH_SERVE_OPTION")) {
        args.emplace_back(extra);
    }
    // These pointers lead into the strings of args, so args must not grow or change from here
    // until the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, copy.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::cerr << "cannot start " << copy << "\n";
        return;
    }
    posix_spawn_file_actions_destroy(&actions);
    int port = 0;
    // Up to 3000 looks at the log with 10 ms between them, about 30 seconds. Should the marker be
    // there without its digits yet, atoi gives 0 and the loop looks again.
    for (int i = 0; i < 3000 && port == 0; ++i) {
        const std::string text = read_file(log);
        const std::string marker = "listening on http://127.0.0.1:";
        if (const auto at = text.find(marker); at != std::string::npos) {
            port = std::atoi(text.c_str() + at + marker.size());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (port == 0) {
        std::cerr << "the service did not start:\n" << read_file(log);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return;
    }
    // Warm: the first uploads set up the store and the first workers.
    for (int i = 0; i < 8; ++i) {
        // The numbers 900000 to 900007 lie below those of the rounds, which start at 1000000, so
        // no measured upload repeats a warm one.
        upload(port, unique_copy(*texts[static_cast<std::size_t>(i) % texts.size()], 900000 + i),
               "warm.docx");
    }
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    std::printf("\nService as its own process (%s), 8 clients, each upload new bytes\n",
                program.string().c_str());
    for (int round = 0; round < 3; ++round) {
        constexpr int CLIENTS = 8;
        constexpr int TOTAL = 400;
        std::atomic<int> next{0};
        std::atomic<int> ok{0};
        // Both counters are read before the clock starts and again after all clients have joined;
        // the differences leave out the start of the service and the warm uploads.
        const long long before = tree_ticks(pid);
        const long long own_before = process_ticks(pid);
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < CLIENTS; ++t) {
            threads.emplace_back([&, round] {
                for (int i = next++; i < TOTAL; i = next++) {
                    const Sample& sample = *texts[static_cast<std::size_t>(i) % texts.size()];
                    // Round 0 uses 1000000 to 1000399, round 1 starts at 2000000 and round 2 at
                    // 3000000, so the store sees new bytes in each round.
                    if (upload(port, unique_copy(sample, (round + 1) * 1000000 + i),
                               sample.file.filename().string()) == 200) {
                        ++ok;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const double seconds = ms_since(start) / 1000.0;
        const long long used = tree_ticks(pid) - before;
        const long long own = process_ticks(pid) - own_before;
        const auto per_upload = [&](long long ticks) {
            // Ticks to milliseconds per upload: at 100 ticks a second, 1200 ticks are 12 seconds,
            // and over 400 uploads that is 30 ms each.
            return 1000.0 * static_cast<double>(ticks) / static_cast<double>(ticks_per_second) /
                   TOTAL;
        };
        // The service's own figure holds the workers that it reaped itself
        // (a worker process per document); a worker parent's children count
        // in the worker parent's.
        std::printf(
            "  round %d: %d uploads (%d stored) in %.2f s = %.1f uploads/s; CPU per upload "
            "%.1f ms (service process %.1f ms, worker parent and its children %.1f ms)\n",
            round + 1, TOTAL, ok.load(), seconds, TOTAL / seconds, per_upload(used),
            per_upload(own), per_upload(used - own));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Done after the wait for the service's end, so that it no longer writes into the folder.
    std::error_code error;
    fs::remove_all(dir, error);
}

}  // namespace

// Chooses between three runs: the large DOCX alone, the CPU figures of one given service program,
// or all measurements in turn. A missing corpus folder ends it with 2.
int main(int argc, char** argv) {
    // The later source wins: the built-in folder, then the environment variable, then an argument.
    fs::path corpus = RESUME_CORPUS_DEFAULT;
    if (const char* env = std::getenv("RESUME_CORPUS_DIR")) {
        corpus = env;
    }
    // parser_bench [CORPUS_DIR] [--service PROGRAM | --large-docx]: with
    // --service, only the service-process figures, of that resume-parser
    // program; with --large-docx, only the DOCX of 80,000 paragraphs.
    std::optional<fs::path> service_program;
    bool large_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--service" && i + 1 < argc) {
            service_program = argv[++i];
        } else if (arg == "--large-docx") {
            large_only = true;
        } else {
            corpus = arg;
        }
    }
#ifdef PARSER_BENCH_LARGE_DOCX
    // Stands before the check of the corpus folder because the large document is generated and
    // needs no corpus.
    if (large_only) {
        large_docx();
        return 0;
    }
#endif
    if (!fs::is_directory(corpus)) {
        std::cerr << "parser_bench: no corpus folder " << corpus << "\n";
        return 2;
    }
    // Keeps messages below warnings out of the printed figures and their cost out of the measured
    // times.
    spdlog::set_level(spdlog::level::warn);
    const std::vector<Sample> samples = classify(corpus);
    std::map<Kind, int> counts;
    for (const Sample& sample : samples) {
        ++counts[sample.kind];
    }
    // The index operator adds a missing kind with 0, so a corpus without scans prints 0 here.
    std::cout << "Corpus " << corpus.string() << ": " << counts[Kind::text_pdf] << " text PDFs, "
              << counts[Kind::docx] << " DOCX, " << counts[Kind::scan] << " scanned PDFs\n";
    if (service_program) {
        service_cpu(samples, *service_program);
        return 0;
    }
    parse_times(samples);
    worker_memory(samples);
    throughput(samples);
    // Comes after the measurements inside this process because it changes DB_* in this process's
    // own environment.
    service_cpu(samples, RESUME_PARSER_PROGRAM);
#ifdef PARSER_BENCH_LARGE_DOCX
    large_docx();
#endif
    return 0;
}

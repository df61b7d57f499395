/*
 * Turns the command line into options for the service and for the candidate store, then runs the
 * service on its own threads while this one waits for a signal. The order of the steps matters:
 * options are checked first, then the token is read, the stop signals are blocked, the store is
 * set up and the service is started. Blocking comes before the store and the service so that
 * threads they start inherit the mask. Bad options end with status 2 and the usage text, while a
 * token file or service that cannot be used ends with 1. After a signal the service is stopped in
 * order and the status is 0.
 */
#include "serve_command.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <optional>

#include "db.h"
#include "platform.h"
#include "service.h"

namespace parser {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to its file. Defaults and option names are written out by hand
// here, so a change to either has to be repeated in this text.
const char* const SERVE_USAGE =
    "Usage: resume-parser serve [--listen HOST:PORT] [--cert FILE --key FILE]\n"
    "                           [--storage DIR] [--workers N] [--max-upload-mib N]\n"
    "                           [--worker-cpu-seconds N] [--worker-memory-mib N]\n"
    "                           [--worker-timeout-seconds N] [--no-ocr]\n"
    "                           [--token-file FILE] [--header-timeout-seconds N]\n"
    "                           [--body-timeout-seconds N]\n"
    "                           [--idle-timeout-seconds N] [--max-connections N]\n"
    "                           [--max-connections-per-client N] [--store mysql|sqlite]\n"
    "\n"
    "Serves POST /upload-resume: each uploaded resume is parsed and stored in the\n"
    "candidate store (MySQL from the DB_* settings, else resumes.db in the\n"
    "application directory), and the answer is a JSON object. GET /health tells\n"
    "whether the store answers. Runs until SIGINT or SIGTERM. A service on MySQL\n"
    "stays on it: while the server is away, uploads are answered 503 and nothing\n"
    "is stored elsewhere.\n"
    "\n"
    "  --listen HOST:PORT          Address to listen on (default 127.0.0.1:8740;\n"
    "                              port 0 picks a free one; [::1]:PORT for IPv6).\n"
    "                              Plain HTTP only on a loopback address; any\n"
    "                              other address needs --cert and --key.\n"
    "  --cert FILE, --key FILE     Serve HTTPS with this PEM certificate (chain)\n"
    "                              and private key.\n"
    "  --storage DIR               Where received resumes are kept, by their\n"
    "                              SHA-256 (default: resumes/ in the application\n"
    "                              directory).\n"
    "  --workers N                 Requests handled at once, each parsed in its\n"
    "                              own worker process (default 4).\n"
    "  --max-upload-mib N          Largest file accepted (default 20).\n"
    "  --worker-cpu-seconds N      CPU time one parse may use (default 30).\n"
    "  --worker-memory-mib N       Address space of one parse, 0 for no limit\n"
    "                              (default 2048).\n"
    "  --worker-timeout-seconds N  Wall-clock time of one parse (default 60).\n"
    "  --no-ocr                    Leave pages without a text layer unread.\n"
    "  --token-file FILE           Require \"Authorization: Bearer TOKEN\" on every\n"
    "                              upload, TOKEN being the file's first line (401\n"
    "                              otherwise). Without it, a service on any address\n"
    "                              but loopback warns at start.\n"
    "  --header-timeout-seconds N  Time a client has from connecting to the end of\n"
    "                              its request headers (default 10).\n"
    "  --body-timeout-seconds N    Time a client has from its headers to the last\n"
    "                              byte of its upload (default 120).\n"
    "  --idle-timeout-seconds N    Longest silence of a client (default 30).\n"
    "  --max-connections N         Open connections at once (default 2000).\n"
    "  --max-connections-per-client N\n"
    "                              Open connections from one address (default 0:\n"
    "                              no limit of its own).\n"
    "  --store mysql|sqlite        mysql: the MySQL store or no start (exit 1\n"
    "                              with the reason); sqlite: resumes.db without\n"
    "                              trying MySQL. Default: MySQL when it can be\n"
    "                              used, else resumes.db.\n"
    "  --help                      Print this text and exit.\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the service cannot start,\n"
    "2 on bad options or bad store settings.\n";

namespace {

// Returns the status instead of exiting, so that a caller can write `return bad_option(...)` and
// leave in one step.
int bad_option(const std::string& message) {
    std::cerr << "resume-parser serve: " << message << "\n\n" << SERVE_USAGE;
    return 2;
}

// Takes the text only when all of it is one number within low and high, both included. "12x" fails
// because reading stops before the end, " 4" and "+4" because from_chars skips neither blanks nor
// a plus sign, and a number too big for long long through `ec`.
std::optional<long long> whole_number(const std::string& text, long long low, long long high) {
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// HOST:PORT, with the host of an IPv6 address in brackets.
bool split_listen(const std::string& text, std::string& host, int& port) {
    std::string port_text;
    if (!text.empty() && text.front() == '[') {
        // "[::1]:8740" has its bracket at 4, so the host is the 3 characters from 1, "::1", and
        // the port text starts at 6. The brackets are dropped, and Service::url() puts them back.
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // The first and the last colon must be the same one. "::1:80" is refused, since nothing
        // tells where its address ends; IPv6 needs the brackets.
        if (colon == std::string::npos || text.find(':') != colon) {
            return false;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const auto number = whole_number(port_text, 0, 65535);
    // An empty host, as in ":8740", is refused rather than taken as every address. `host` may
    // already be changed when this returns false, so the caller must not go on with it.
    if (host.empty() || !number) {
        return false;
    }
    port = static_cast<int>(*number);
    return true;
}

// The token is the file's first line without the blanks around it. It is
// never echoed, not even in a complaint about it.
std::optional<std::string> read_token(const std::filesystem::path& file, std::string& problem) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    // An empty file fails here too, since getline finds nothing to read.
    if (!in || !std::getline(in, line)) {
        problem = "the token file " + file.string() + " cannot be read";
        return std::nullopt;
    }
    // The "\r" matters for a file with Windows line ends, as getline removes only the "\n". For "
    // abc\r" first is 2 and last is 4, which leaves "abc".
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    const std::string token =
        first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    // Blanks inside the token are refused as well. The cast keeps bytes above 0x7f from counting
    // as negative numbers where char is signed.
    const bool printable = std::all_of(token.begin(), token.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (token.empty() || !printable) {
        problem = "the token file " + file.string() +
                  " must hold the token on its first line (printable ASCII without blanks)";
        return std::nullopt;
    }
    return token;
}

}  // namespace

// Options are taken from left to right, and a repeated one overwrites the earlier value. The first
// bad option ends the run, as does --help, before any file, signal mask or store is touched.
int run_serve_command(std::vector<std::string> args) {
    ServiceOptions options;
    std::optional<std::filesystem::path> storage;
    db::StoreOptions store;
    // The service's threads never find the store somewhere else than where
    // it started.
    store.when_lost = db::WhenServerLost::fail_until_back;
    std::optional<std::filesystem::path> token_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << SERVE_USAGE;
            return 0;
        }
        if (arg == "--no-ocr") {
            options.worker.allow_ocr = false;
            continue;
        }
        // An option with a value has to be named here and also get a branch below. Testing the
        // name before the value lets an unknown option at the end be reported as unknown, not as
        // lacking a value.
        const bool takes_value =
            arg == "--listen" || arg == "--cert" || arg == "--key" || arg == "--storage" ||
            arg == "--workers" || arg == "--max-upload-mib" || arg == "--worker-cpu-seconds" ||
            arg == "--worker-memory-mib" || arg == "--worker-timeout-seconds" ||
            arg == "--token-file" || arg == "--header-timeout-seconds" ||
            arg == "--body-timeout-seconds" || arg == "--idle-timeout-seconds" ||
            arg == "--max-connections" || arg == "--max-connections-per-client" || arg == "--store";
        if (!takes_value) {
            return bad_option("unknown option '" + arg + "'");
        }
        if (i + 1 >= args.size()) {
            return bad_option(arg + " needs a value");
        }
        const std::string& value = args[++i];
        if (arg == "--listen") {
            if (!split_listen(value, options.host, options.port)) {
                return bad_option("--listen takes HOST:PORT (port 0-65535), not '" + value + "'");
            }
        } else if (arg == "--cert") {
            options.cert_file = value;
        } else if (arg == "--key") {
            options.key_file = value;
        } else if (arg == "--store") {
            if (value == "mysql") {
                store.choice = db::StoreChoice::mysql;
            } else if (value == "sqlite") {
                store.choice = db::StoreChoice::sqlite;
            } else {
                return bad_option("--store takes mysql or sqlite, not '" + value + "'");
            }
        } else if (arg == "--storage") {
            if (value.empty()) {
                return bad_option("--storage needs a folder");
            }
            storage = value;
        } else if (arg == "--token-file") {
            if (value.empty()) {
                return bad_option("--token-file needs a file");
            }
            token_file = value;
        } else {
            // Zero is let through only for the two options where it means no limit. The upper
            // bounds also keep the casts below in range: a million fits an int.
            const long long high = arg == "--workers" ? 256 : 1'000'000;
            const long long low =
                arg == "--worker-memory-mib" || arg == "--max-connections-per-client" ? 0 : 1;
            const auto number = whole_number(value, low, high);
            if (!number) {
                return bad_option(arg + " takes a whole number from " + std::to_string(low) +
                                  " to " + std::to_string(high) + ", not '" + value + "'");
            }
            if (arg == "--workers") {
                options.workers = static_cast<int>(*number);
            } else if (arg == "--max-upload-mib") {
                // The cast comes before the multiplication so that it is done in 64 bits: the
                // largest value, 1,000,000 MiB, is about 1.05e12 bytes, too many for 32 bits.
                options.max_upload_bytes = static_cast<std::uint64_t>(*number) * 1024 * 1024;
            } else if (arg == "--worker-cpu-seconds") {
                options.worker.limits.cpu_seconds = static_cast<int>(*number);
            } else if (arg == "--worker-memory-mib") {
                options.worker.limits.memory_mib = static_cast<std::uint64_t>(*number);
            } else if (arg == "--header-timeout-seconds") {
                options.header_timeout = std::chrono::seconds(*number);
            } else if (arg == "--body-timeout-seconds") {
                options.body_timeout = std::chrono::seconds(*number);
            } else if (arg == "--idle-timeout-seconds") {
                options.read_timeout = std::chrono::seconds(*number);
            } else if (arg == "--max-connections") {
                options.max_connections = static_cast<unsigned>(*number);
            } else if (arg == "--max-connections-per-client") {
                options.max_connections_per_client = static_cast<unsigned>(*number);
            } else {
                // What is left here is --worker-timeout-seconds. A new numeric option that is
                // added to takes_value but gets no branch of its own would end up setting this
                // limit.
                options.worker.limits.wall_time = std::chrono::seconds(*number);
            }
        }
    }
    // Past this test an empty cert_file alone means plain HTTP, which the next check relies on.
    // Both wait for the end of the loop because the options may come in any order.
    if (options.cert_file.empty() != options.key_file.empty()) {
        return bad_option("--cert and --key go together");
    }
    // Service::start() makes the same check, but by throwing; made here, it is answered as a bad
    // option, with the usage text and status 2.
    if (options.cert_file.empty() && !is_loopback_host(options.host)) {
        return bad_option("plain HTTP is served on a loopback address only; to listen on " +
                          options.host + " give --cert FILE and --key FILE");
    }

    // Without --token-file options.token stays unset, and uploads need no token. An unusable file
    // ends the start instead of falling back to that.
    if (token_file) {
        std::string problem;
        options.token = read_token(*token_file, problem);
        if (!options.token) {
            std::cerr << "resume-parser serve: " << problem << "\n";
            return 1;
        }
    }

    // The interrupt is taken by sigwait below, on this thread; every thread
    // started from here on inherits the blocked mask. A client gone in the
    // middle of an answer is a failed write, not the end of the service.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // sigwait needs the signals blocked. In a thread that left them open, SIGINT would take its
    // default action and end the process without service.stop(). One that arrives while the
    // service is still starting stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Each request thread uses one connection at a time, so a pool as large
    // as the threads never makes one wait.
    store.pool_size =
        std::max<std::size_t>(store.pool_size, static_cast<std::size_t>(options.workers));
    // The store has to be ready before the service listens, because the first upload or health
    // check already asks it. Its non-zero status becomes the exit status of the program.
    if (const int status = db::load_store_for_program(store); status != 0) {
        return status;
    }
    // Has to be set before the service is made, since Service takes its own copy of the options.
    // The application directory is looked up only when --storage is not given.
    options.storage_dir = storage ? *storage : platform::application_directory() / "resumes";

    Service service(options);
    try {
        // Comes back once the server is running, so this thread is free to wait below. Unusable
        // folders, certificates and tokens are reported as ServiceError, with a text meant for the
        // user.
        service.start();
    } catch (const ServiceError& error) {
        std::cerr << "resume-parser serve: " << error.what() << "\n";
        return 1;
    }
    // Printed only after start(), because url() asks the running server for its port and would
    // show 0 before.
    std::cerr << "resume-parser serve: listening on " << service.url() << " (store "
              << db::get_db_info() << ", files in " << options.storage_dir.string() << ", "
              << options.workers << " workers)" << std::endl;
    if (warns_without_token(options)) {
        std::cerr << "resume-parser serve: warning: no --token-file, so anyone who can reach "
                  << service.url()
                  << " may upload resumes and read the candidates' names in the answers"
                  << std::endl;
    }

    int received = 0;
    // Either signal ends the wait, and both are handled alike. They stay blocked afterwards, so a
    // second Ctrl-C does not cut the stop below short.
    sigwait(&stop_signals, &received);
    std::cerr << "resume-parser serve: stopping" << std::endl;
    // Waits for requests whose bodies are in, for up to the server's default grace of 10 seconds.
    // The destructor of `service` calls stop() again, which the server allows.
    service.stop();
    return 0;
}

}  // namespace parser

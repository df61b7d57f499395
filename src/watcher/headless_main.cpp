// resume-watcher: the watcher alone, without a window or the candidate store.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "activity_log.h"
#include "runs.h"

namespace {

const char* const HELP_TEXT =
    "Usage: resume-watcher [--help] [--version]\n"
    "\n"
    "Watches the user's download folder for resumes (.pdf, .docx), waits until\n"
    "each is completely written and uploads it to the resume parser service.\n"
    "Every outcome goes to standard error and to resume_watcher.log in the\n"
    "application directory. Runs until interrupted (Ctrl+C, SIGTERM). One\n"
    "watcher per application directory: a second one says who is watching and\n"
    "exits with status 1.\n"
    "\n"
    "Options:\n"
    "  --help       Print this text and exit.\n"
    "  --version    Print the program's version and exit.\n"
    "\n"
    "Settings (environment variables):\n"
    "  RESUME_PARSER_URL  the parser service's upload endpoint (HTTPS, or plain\n"
    "                     HTTP to a loopback host)\n"
    "  HOME               the home directory (else the password database's)\n"
    "  XDG_CONFIG_HOME    where user-dirs.dirs names the download folder\n"
    "                     (XDG_DOWNLOAD_DIR; ~/Downloads when it names none)\n"
    "  XDG_DATA_HOME      base of the application directory of an installed\n"
    "                     program (~/.local/share/resume-automation)\n"
    "  CURL_CA_BUNDLE     a certificate authority file to trust instead of the\n"
    "                     system's bundle\n";

}  // namespace

int main(int argc, char** argv) {
    watcher::secure_standard_streams();
    // The watcher takes its settings from the environment; --help and
    // --version are its only options.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("resume-watcher %s\n", RESUME_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(HELP_TEXT, stdout);
        return 0;
    }
    if (argc > 1) {
        std::fprintf(
            stderr,
            "resume-watcher: unknown option '%s'\nusage: resume-watcher [--help] [--version]\n",
            argv[1]);
        return 2;
    }
    watcher::setup_activity_log();
    const int code = watcher::main();
    // Event threads are daemon threads and may be in the middle of an upload.
    // A normal exit would run the libraries' atexit clean-up (OpenSSL frees its
    // global state there) under their feet; quick_exit ends the process without
    // it. The log's records are flushed one by one, so nothing is lost.
    std::fflush(nullptr);
    std::quick_exit(code);
}

// A stand-in of resume-parser for the desktop program's start-up tests. It
// takes `serve --listen HOST:PORT`, writes its arguments as one line to the
// file named by STAND_IN_RECORD, accepts connections on that address until
// SIGTERM, then appends "stopped" and exits 0. With STAND_IN_FAIL set it
// exits 3 at once without listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_term(int) {
    stop_requested = 1;
}

void record(const std::string& line) {
    if (const char* file = std::getenv("STAND_IN_RECORD")) {
        std::ofstream(file, std::ios::app) << line << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    record(line);
    if (std::getenv("STAND_IN_FAIL") != nullptr) {
        return 3;
    }
    if (argc != 4 || std::string(argv[1]) != "serve" || std::string(argv[2]) != "--listen") {
        return 2;
    }
    const std::string listen = argv[3];
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos || listen.substr(0, colon) != "127.0.0.1") {
        return 2;
    }
    std::signal(SIGTERM, on_term);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        record("cannot listen");
        return 1;
    }
    while (stop_requested == 0) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 20) > 0) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client >= 0) {
                ::close(client);
            }
        }
    }
    ::close(fd);
    record("stopped");
    return 0;
}

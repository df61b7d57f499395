// The parser service's start-up probe: a plain TCP connect with a time
// limit, without sending anything.
#include "service_probe.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "activity_log.h"
#include "settings.h"

namespace watcher {

namespace {

// Turns a URL into a host and port with libcurl's URL parser and tests that endpoint with
// non-blocking sockets. service_address() and service_answers() both go through _split(), so the
// address shown to the user is the one that was probed. warn_when_service_is_silent() ties them
// together: it takes one copy of the configured URL, checks that it may be contacted, probes it
// and logs a warning when no connection is made.
struct HostPort {
    std::string host;
    std::string port;
};

bool _split(const std::string& url, HostPort& out) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* host = nullptr;
    char* port = nullptr;
    const bool ok =
        curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        out.host = host;
        out.port = port;
        // An IPv6 literal comes in brackets.
        if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
            // getaddrinfo() wants the bare address: "[::1]" has 5 characters, so substr(1, 3)
            // leaves "::1".
            out.host = out.host.substr(1, out.host.size() - 2);
        }
    }
    // Freed on success and failure alike; curl_free() accepts the null left by a failed read.
    curl_free(host);
    curl_free(port);
    return ok && !out.host.empty();
}

bool _connects(const addrinfo& address, std::chrono::milliseconds limit) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            address.ai_protocol);
    if (fd < 0) {
        return false;
    }
    bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also makes the socket ready, so poll() returning 1 is not enough;
        // SO_ERROR tells success (0) from failure. poll() returns 0 when the limit runs out.
        connected = ::poll(&wait, 1, static_cast<int>(limit.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

}  // namespace

std::string service_address(const std::string& url) {
    HostPort parts;
    if (!_split(url, parts)) {
        return {};
    }
    // Puts back the brackets that _split() removed: "::1" and "8000" give "[::1]:8000".
    const bool v6 = parts.host.find(':') != std::string::npos;
    return (v6 ? "[" + parts.host + "]" : parts.host) + ":" + parts.port;
}

bool service_answers(const std::string& url, std::chrono::milliseconds limit) {
    HostPort parts;
    if (!_split(url, parts)) {
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &found) != 0) {
        return false;
    }
    bool answered = false;
    for (const addrinfo* at = found; at != nullptr && !answered; at = at->ai_next) {
        // The limit starts anew for each address: with 3 seconds and two silent addresses the loop
        // can take about 6 seconds.
        answered = _connects(*at, limit);
    }
    ::freeaddrinfo(found);
    return answered;
}

bool warn_when_service_is_silent(std::chrono::milliseconds limit) {
    const std::string url = api_url();
    if (!api_url_problem(url).empty()) {
        return false;
    }
    if (service_answers(url, limit)) {
        return true;
    }
    log_warning("The parser service at " + service_address(url) +
                " does not answer, so every upload will fail: start it with 'resume-parser "
                "serve' (or 'systemctl --user start resume-parser'), or point RESUME_PARSER_URL "
                "at a running one.");
    return false;
}

}  // namespace watcher

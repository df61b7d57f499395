// The start-up check of the parser service: is anything listening at the
// address of the upload endpoint? A service that does not answer makes every
// upload fail with "Cannot connect to Resume Parser server. Check internet
// connection."; one WARNING line at start names the address and how to start
// the service, so that those lines are not the only clue.
#pragma once

#include <chrono>
#include <string>

namespace watcher {

// "HOST:PORT" of `url` (the scheme's port when it names none), or empty when
// `url` is no valid URL.
std::string service_address(const std::string& url);

// Whether a TCP connection to the host and port of `url` is accepted within
// `limit` (every address the host name resolves to is tried).
bool service_answers(const std::string& url, std::chrono::milliseconds limit);

// For api_url(): when nothing answers there within `limit`, writes the WARNING
// "The parser service at HOST:PORT does not answer, so every upload will
// fail: start it with 'resume-parser serve' (or 'systemctl --user start
// resume-parser'), or point RESUME_PARSER_URL at a running one." Returns
// whether it answered. A URL that api_url_problem() refuses is not probed.
bool warn_when_service_is_silent(std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace watcher

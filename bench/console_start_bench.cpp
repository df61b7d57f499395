// Time from starting a program to its first window painted on the X display,
// for the desktop program beside two floors: a bare Qt window of the same
// size, and a plain one with the program's widgets and texts in the toolkit's
// own look (bench/plain_qt_window.cpp). Each round starts the three in
// another order; the median of each and their ratios are printed.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24 -br" build/bench/console_start_bench [rounds [program]]
//
// `program` replaces the desktop program (another build of it, to compare).
// With PLAIN_QT_WINDOW_NO_EMOJI=1 the plain window's texts lose their colour
// emoji, which shows what those cost.
//
// The display's root must be black (-br): a window counts as painted once
// the pixel at (40, 40) of the first window mapped on the screen is no
// longer black. The desktop program runs with a parser URL that nothing
// answers, so it starts no local service; its store is the SQLite file beside
// it, as in a build tree.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Start {
    double mapped_ms = -1;
    double painted_ms = -1;
};

bool pixel_is_black(xcb_connection_t* connection, xcb_window_t window) {
    xcb_get_image_cookie_t cookie =
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 40, 40, 1, 1, ~0U);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, cookie, nullptr);
    if (reply == nullptr) {
        return true;
    }
    const uint8_t* data = xcb_get_image_data(reply);
    const int length = xcb_get_image_data_length(reply);
    bool black = true;
    for (int i = 0; i < length && i < 3; ++i) {
        black = black && data[i] == 0;
    }
    std::free(reply);
    return black;
}

Start run_once(const std::string& program, xcb_connection_t* connection, xcb_window_t root) {
    Start start;
    const auto begin = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("RESUME_PARSER_URL", "https://127.0.0.1:9/upload-resume", 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = begin + std::chrono::seconds(20);
    auto ms_since = [&begin] {
        return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    };
    xcb_window_t window = XCB_NONE;
    while (window == XCB_NONE && Clock::now() < deadline) {
        xcb_generic_event_t* event = xcb_poll_for_event(connection);
        if (event == nullptr) {
            ::usleep(200);
            continue;
        }
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (map->event == root) {
                window = map->window;
                start.mapped_ms = ms_since();
            }
        }
        std::free(event);
    }
    while (window != XCB_NONE && Clock::now() < deadline) {
        if (!pixel_is_black(connection, window)) {
            start.painted_ms = ms_since();
            break;
        }
        ::usleep(200);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Events of the window's end are not wanted by the next round.
    xcb_flush(connection);
    ::usleep(100000);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        std::free(event);
    }
    return start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "console_start_bench needs an X display (run it under xvfb-run)\n");
        return 2;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);

    constexpr int PROGRAMS = 3;
    const std::string programs[PROGRAMS] = {argc > 2 ? argv[2] : RESUME_AUTOMATION_PROGRAM,
                                            BARE_QT_WINDOW_PROGRAM, PLAIN_QT_WINDOW_PROGRAM};
    const char* labels[PROGRAMS] = {"resume-automation", "bare Qt window", "plain Qt window"};
    std::vector<double> mapped[PROGRAMS];
    std::vector<double> painted[PROGRAMS];
    for (const std::string& program : programs) {
        run_once(program, connection, root);  // warms the page cache
    }
    for (int r = 0; r < rounds; ++r) {
        // Each round starts the three in another order.
        for (int k = 0; k < PROGRAMS; ++k) {
            const int which = (r + k) % PROGRAMS;
            const Start start = run_once(programs[which], connection, root);
            mapped[which].push_back(start.mapped_ms);
            painted[which].push_back(start.painted_ms);
        }
    }
    std::printf("first window, %d rounds (median; fastest-slowest):\n", rounds);
    for (int k = 0; k < PROGRAMS; ++k) {
        std::printf("  %-18s mapped %6.1f ms, painted %6.1f ms (%.1f-%.1f)\n", labels[k],
                    median(mapped[k]), median(painted[k]),
                    *std::min_element(painted[k].begin(), painted[k].end()),
                    *std::max_element(painted[k].begin(), painted[k].end()));
    }
    std::printf("  ratio painted resume-automation / bare window: %.2f\n",
                median(painted[0]) / median(painted[1]));
    std::printf("  ratio painted plain window / bare window: %.2f\n",
                median(painted[2]) / median(painted[1]));
    std::printf("  ratio painted resume-automation / plain window: %.2f\n",
                median(painted[0]) / median(painted[2]));
    xcb_disconnect(connection);
    return median(painted[0]) > 0 && median(painted[1]) > 0 && median(painted[2]) > 0 ? 0 : 1;
}

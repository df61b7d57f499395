// The desktop's single-instance rule: the lock, the raise request over a
// local socket, and the check at Start.
#include "single_window.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include "platform.h"
#include "watcher.h"

namespace gui_app {

namespace {

constexpr const char* PROGRAM = "resume-automation";
constexpr char RAISE_REQUEST = 'R';
constexpr char RAISE_ANSWER = 'K';

// The lock and where it lives, once claim_window() has run. Never destroyed:
// the kernel drops the lock when the process ends, however it ends.
struct Claim {
    std::mutex lock;
    std::filesystem::path lock_file;
    std::filesystem::path socket;
    std::unique_ptr<platform::InstanceLock> instance;
    // Who holds the lock, for the console, when the window opened without it.
    std::string notice;
    bool claimed = false;
    // The window that listens for later starts, once one does.
    QPointer<QObject> listener;
};

Claim& _claim() {
    static auto& claim = *new Claim;
    return claim;
}

std::filesystem::path _socket_path(const std::filesystem::path& app_dir) {
    return app_dir / "resume-automation.socket";
}

// The socket address of `socket`, or false when the path is too long for one.
bool _address_of(const std::filesystem::path& socket, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One request on a Unix stream socket (what the window listens on), made
// before the application object exists, so with plain system calls.
bool _ask_once(const std::filesystem::path& socket) {
    sockaddr_un address{};
    if (!_address_of(socket, address)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, &RAISE_REQUEST, 1, MSG_NOSIGNAL) == 1) {
        pollfd wait{fd, POLLIN, 0};
        char answer = 0;
        answered =
            ::poll(&wait, 1, 3000) == 1 && ::recv(fd, &answer, 1, 0) == 1 && answer == RAISE_ANSWER;
    }
    ::close(fd);
    return answered;
}

// Asks the window listening on `socket` to come to the front; true when it
// answered. A window that has just taken the lock may not listen yet.
bool _ask_to_raise(const std::filesystem::path& socket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        if (_ask_once(socket)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// One later start's connection: it asks once and waits for the answer.
class RaiseClient final : public QObject {
public:
    RaiseClient(int fd, QPointer<QWidget> target, QObject* parent)
        : QObject(parent),
          _fd(fd),
          _target(std::move(target)),
          _readable(fd, QSocketNotifier::Read) {
        QObject::connect(&_readable, &QSocketNotifier::activated, this, [this] { _read(); });
    }
    ~RaiseClient() override { ::close(_fd); }

private:
    void _read() {
        char request[64];
        const ssize_t got = ::recv(_fd, request, sizeof request, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (got <= 0) {
            // The other start has gone.
            _readable.setEnabled(false);
            deleteLater();
            return;
        }
        if (std::memchr(request, RAISE_REQUEST, static_cast<std::size_t>(got)) == nullptr ||
            !_target) {
            return;
        }
        _target->setWindowState((_target->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        _target->show();
        _target->raise();
        _target->activateWindow();
        ::send(_fd, &RAISE_ANSWER, 1, MSG_NOSIGNAL);
        watcher::log_info(
            "Another start of resume-automation brought this window to "
            "the front.");
    }

    int _fd;
    QPointer<QWidget> _target;
    QSocketNotifier _readable;
};

// The listening socket, a child of the window: later starts connect to it.
// Plain system calls and a socket notifier of Qt's event loop, so the
// program needs no network library for it.
class RaiseListener final : public QObject {
public:
    RaiseListener(int fd, std::filesystem::path socket, QWidget* window)
        : QObject(window),
          _fd(fd),
          _socket(std::move(socket)),
          _target(window),
          _acceptable(fd, QSocketNotifier::Read) {
        struct stat bound {};
        if (::stat(_socket.c_str(), &bound) == 0) {
            _device = bound.st_dev;
            _inode = bound.st_ino;
        }
        QObject::connect(&_acceptable, &QSocketNotifier::activated, this, [this] { _accept(); });
    }
    // The clients, children of this object, are closed before the socket,
    // and the socket file goes with the window (only the one bound here).
    ~RaiseListener() override {
        const auto clients = findChildren<RaiseClient*>(Qt::FindDirectChildrenOnly);
        for (RaiseClient* client : clients) {
            delete client;
        }
        struct stat now {};
        if (_inode != 0 && ::stat(_socket.c_str(), &now) == 0 && now.st_dev == _device &&
            now.st_ino == _inode) {
            ::unlink(_socket.c_str());
        }
        ::close(_fd);
    }

private:
    void _accept() {
        for (;;) {
            const int client = ::accept4(_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            new RaiseClient(client, _target, this);
        }
    }

    int _fd;
    std::filesystem::path _socket;
    dev_t _device = 0;
    ino_t _inode = 0;
    QPointer<QWidget> _target;
    QSocketNotifier _acceptable;
};

// Listens on `socket`, readable and writable by this user only, for the
// window `window`, through `listener`, a new child of the window. Empty, or
// the reason it cannot.
std::string _listen(const std::filesystem::path& socket, QWidget* window,
                    QPointer<QObject>& listener) {
    sockaddr_un address{};
    if (!_address_of(socket, address)) {
        return "the socket's path is too long: " + socket.string();
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::system_category().message(errno);
    }
    // Linux gives the socket file the mode of the socket itself (less the
    // umask), so no other user can ever connect, not even for a moment.
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    // A socket file left by a crashed window; only the lock's holder listens.
    ::unlink(address.sun_path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 16) != 0) {
        const std::string why = std::system_category().message(errno);
        ::close(fd);
        return why;
    }
    listener = new RaiseListener(fd, socket, window);
    return {};
}

}  // namespace

WindowClaim claim_window(const std::filesystem::path& app_dir, const std::string& folder) {
    Claim& claim = _claim();
    const std::lock_guard<std::mutex> guard(claim.lock);
    claim.claimed = true;
    claim.lock_file = platform::watcher_lock_file(app_dir);
    claim.socket = _socket_path(app_dir);
    claim.instance = std::make_unique<platform::InstanceLock>(claim.lock_file, PROGRAM, folder);
    if (claim.instance->held()) {
        return WindowClaim::OPEN;
    }
    const auto& holder = claim.instance->holder();
    if (!holder) {
        std::cerr << PROGRAM << ": " << claim.instance->error()
                  << "; a second window or watcher on this folder is not prevented.\n";
        claim.claimed = false;
        return WindowClaim::OPEN;
    }
    if (holder->program == PROGRAM) {
        if (_ask_to_raise(claim.socket)) {
            std::cerr << PROGRAM << " is already running (pid " << holder->pid
                      << "); its window was brought to the front.\n";
            return WindowClaim::RAISED_OTHER;
        }
        std::cerr << platform::already_watching_message(*holder)
                  << "; its window did not answer.\n";
        return WindowClaim::OTHER_SILENT;
    }
    claim.notice = platform::already_watching_message(*holder) +
                   ": Start waits until it has ended, so that no file is uploaded twice.";
    std::cerr << claim.notice << "\n";
    return WindowClaim::OPEN_WITHOUT_LOCK;
}

void listen_for_other_starts(QWidget* window) {
    std::filesystem::path socket;
    {
        Claim& claim = _claim();
        const std::lock_guard<std::mutex> guard(claim.lock);
        if (!claim.notice.empty()) {
            watcher::log_warning(claim.notice);
            claim.notice.clear();
        }
        if (!claim.instance || !claim.instance->held() || claim.listener) {
            return;
        }
        socket = claim.socket;
    }
    QPointer<QObject> listener;
    const std::string problem = _listen(socket, window, listener);
    {
        Claim& claim = _claim();
        const std::lock_guard<std::mutex> guard(claim.lock);
        claim.listener = listener;
    }
    if (!problem.empty()) {
        watcher::log_warning(
            "Another start of resume-automation cannot bring this window to "
            "the front: " +
            problem);
    }
}

std::string instance_problem(const std::string& folder, QWidget* window) {
    bool newly_held = false;
    {
        Claim& claim = _claim();
        const std::lock_guard<std::mutex> guard(claim.lock);
        if (!claim.claimed) {
            return {};
        }
        if (!claim.instance || !claim.instance->held()) {
            claim.instance =
                std::make_unique<platform::InstanceLock>(claim.lock_file, PROGRAM, folder);
            newly_held = claim.instance->held();
        }
        if (!claim.instance->held()) {
            if (const auto& holder = claim.instance->holder()) {
                return platform::already_watching_message(*holder) +
                       ". Stop it first, so that no file is uploaded twice.";
            }
            return {};
        }
        claim.instance->set_folder(folder);
    }
    // The lock came free (the headless watcher ended): from now on later
    // starts bring this window to the front.
    if (newly_held && window != nullptr) {
        listen_for_other_starts(window);
    }
    return {};
}

}  // namespace gui_app

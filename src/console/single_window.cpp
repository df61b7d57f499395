// The desktop's single-instance rule: the lock, the raise request over a
// local socket, and the check at Start.
#include "single_window.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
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
};

Claim& _claim() {
    static auto& claim = *new Claim;
    return claim;
}

std::filesystem::path _socket_path(const std::filesystem::path& app_dir) {
    return app_dir / "resume-automation.socket";
}

// One request on a Unix stream socket (what QLocalServer listens on), made
// before the application object exists, so with plain system calls.
bool _ask_once(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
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
        if (!claim.instance || !claim.instance->held()) {
            return;
        }
        socket = claim.socket;
    }
    const QString name = QString::fromStdString(socket.string());
    // A socket file left by a crashed window; only the lock's holder listens.
    QLocalServer::removeServer(name);
    auto* server = new QLocalServer(window);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name)) {
        watcher::log_warning(
            "Another start of resume-automation cannot bring this window to "
            "the front: " +
            server->errorString().toStdString());
        return;
    }
    const QPointer<QWidget> target(window);
    QObject::connect(server, &QLocalServer::newConnection, server, [server, target] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client,
                             &QLocalSocket::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, target] {
                const QByteArray request = client->readAll();
                if (!request.contains(RAISE_REQUEST) || !target) {
                    return;
                }
                target->setWindowState((target->windowState() & ~Qt::WindowMinimized) |
                                       Qt::WindowActive);
                target->show();
                target->raise();
                target->activateWindow();
                client->write(&RAISE_ANSWER, 1);
                client->flush();
                watcher::log_info(
                    "Another start of resume-automation brought this window to "
                    "the front.");
            });
        }
    });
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

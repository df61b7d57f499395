#include "notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "activity_log.h"

namespace watcher {

void FileSystemEventHandler::on_created(const FileSystemEvent&) {}
void FileSystemEventHandler::on_moved(const FileSystemEvent&) {}
void FileSystemEventHandler::on_deleted(const FileSystemEvent&) {}
void FileSystemEventHandler::on_modified(const FileSystemEvent&) {}

namespace {

// What the folder's watch listens for. IN_ONLYDIR makes a path that is not a
// folder fail at start instead of watching a file; IN_EXCL_UNLINK keeps names
// that were already removed from being reported.
constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

constexpr char NOTIFIER_THREAD_NAME[] = "ResumeNotifier";

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return _fd; }
    void reset(int fd = -1) noexcept {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = fd;
    }

private:
    int _fd;
};

// The reasons inotify gives for its per-user limits are the generic ones
// ("No space left on device", "Too many open files"), which send the user
// looking for a full disk. This category names the limit instead; its values
// are still errno values and compare equal to the generic conditions.
class InotifyLimitCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "inotify"; }
    std::string message(int value) const override {
        switch (value) {
            case ENOSPC:
                return "the limit of inotify watches for this user is reached "
                       "(fs.inotify.max_user_watches)";
            case EMFILE:
                return "the limit of inotify instances for this user is reached "
                       "(fs.inotify.max_user_instances)";
            default:
                return std::generic_category().message(value);
        }
    }
    std::error_condition default_error_condition(int value) const noexcept override {
        return std::generic_category().default_error_condition(value);
    }
};

const std::error_category& _inotify_limit_category() {
    static const auto& category = *new InotifyLimitCategory;
    return category;
}

// inotify_init1 fails with EMFILE both at the per-user instance limit and at
// the process's own descriptor limit; only a descriptor that can still be
// made tells the first apart.
bool _descriptor_available(int any_open_fd) {
    const int probe = ::fcntl(any_open_fd, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    ::close(probe);
    return true;
}

std::string _join(const std::string& folder, const char* name) {
    return (std::filesystem::path(folder) / name).string();
}

}  // namespace

struct Notifier::Impl {
    // Guards handler, folder, callback and the thread object.
    std::mutex lock;
    // Keeps two callers of join() off the one std::thread.
    std::mutex join_lock;
    std::shared_ptr<FileSystemEventHandler> handler;
    std::string folder;
    FolderLostCallback on_folder_lost;
    Fd wake_fd;
    Fd inotify_fd;
    std::thread thread;
    std::atomic<bool> stopped{false};
    std::atomic<bool> alive{false};

    void run() noexcept;
    // False when the thread should end.
    bool drain_events();
    void report_lost(const char* reason) noexcept;

    // A rename inside the folder arrives as IN_MOVED_FROM then IN_MOVED_TO
    // with the same cookie; the old name is kept to fill src_path.
    std::uint32_t pending_cookie = 0;
    std::string pending_from;
};

Notifier::Notifier() : _impl(std::make_unique<Impl>()) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    _impl->wake_fd.reset(fd);
}

Notifier::~Notifier() {
    stop();
    try {
        join();
    } catch (...) {
        // A destructor must not throw; the thread is joined or already gone.
    }
}

void Notifier::schedule(std::shared_ptr<FileSystemEventHandler> handler, const std::string& folder,
                        bool recursive) {
    if (recursive) {
        throw std::invalid_argument("recursive watches are not supported");
    }
    std::lock_guard guard(_impl->lock);
    if (_impl->alive.load() || _impl->thread.joinable()) {
        throw std::logic_error("schedule() after start()");
    }
    _impl->handler = std::move(handler);
    _impl->folder = folder;
}

void Notifier::set_folder_lost_callback(FolderLostCallback callback) {
    std::lock_guard guard(_impl->lock);
    if (_impl->alive.load() || _impl->thread.joinable()) {
        throw std::logic_error("set_folder_lost_callback() after start()");
    }
    _impl->on_folder_lost = std::move(callback);
}

void Notifier::start() {
    std::lock_guard guard(_impl->lock);
    if (_impl->thread.joinable() || _impl->inotify_fd.get() >= 0) {
        throw std::logic_error("notifier already started");
    }
    if (!_impl->handler) {
        throw std::logic_error("start() before schedule()");
    }
    if (_impl->stopped.load()) {
        return;
    }
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        const bool user_limit = error == EMFILE && _descriptor_available(_impl->wake_fd.get());
        throw std::system_error(error,
                                user_limit ? _inotify_limit_category() : std::generic_category(),
                                "inotify_init1");
    }
    _impl->inotify_fd.reset(fd);
    if (::inotify_add_watch(fd, _impl->folder.c_str(), WATCH_MASK) < 0) {
        const int error = errno;
        _impl->inotify_fd.reset();
        throw std::system_error(
            error, error == ENOSPC ? _inotify_limit_category() : std::generic_category(),
            _impl->folder);
    }
    _impl->alive.store(true);
    try {
        _impl->thread = std::thread([impl = _impl.get()] { impl->run(); });
    } catch (...) {
        _impl->alive.store(false);
        _impl->inotify_fd.reset();
        throw;
    }
}

void Notifier::stop() noexcept {
    _impl->stopped.store(true);
    const std::uint64_t one = 1;
    // The counter only grows; a failed write (counter full) still leaves it
    // readable, which is all the thread looks for.
    [[maybe_unused]] const auto written = ::write(_impl->wake_fd.get(), &one, sizeof one);
}

void Notifier::join() {
    std::lock_guard join_guard(_impl->join_lock);
    std::thread thread;
    {
        std::lock_guard guard(_impl->lock);
        if (!_impl->thread.joinable() || _impl->thread.get_id() == std::this_thread::get_id()) {
            return;
        }
        thread = std::move(_impl->thread);
    }
    thread.join();
}

bool Notifier::is_alive() const noexcept {
    return _impl->alive.load();
}

void Notifier::Impl::run() noexcept {
    ::pthread_setname_np(::pthread_self(), NOTIFIER_THREAD_NAME);
    pollfd fds[2] = {{inotify_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    while (!stopped.load()) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            log_error("File-system notifier failed while watching " + folder + ": " +
                      std::strerror(error));
            break;
        }
        if (fds[1].revents != 0 || stopped.load()) {
            break;
        }
        try {
            if (fds[0].revents != 0 && !drain_events()) {
                break;
            }
        } catch (const std::exception& e) {
            // Out of memory for a path: that event is lost, the watch goes on.
            log_error("File-system notifier failed while watching " + folder + ": " + e.what());
        }
    }
    alive.store(false);
}

bool Notifier::Impl::drain_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(inotify_fd.get(), buffer, sizeof buffer);
        if (length < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN) {
                return true;
            }
            log_error("File-system notifier failed while watching " + folder + ": " +
                      std::strerror(error));
            return false;
        }
        if (length == 0) {
            return true;
        }
        const auto size = static_cast<std::size_t>(length);
        for (std::size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name = buffer + offset + sizeof(inotify_event);
            offset += sizeof(inotify_event) + event.len;
            if (stopped.load()) {
                return false;
            }
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                log_warning("File-system event queue overflowed while watching " + folder +
                            ": some new files were not reported");
                continue;
            }
            if ((event.mask & IN_DELETE_SELF) != 0) {
                report_lost("the folder was deleted");
                return false;
            }
            if ((event.mask & IN_MOVE_SELF) != 0) {
                report_lost("the folder was moved or renamed");
                return false;
            }
            if ((event.mask & IN_UNMOUNT) != 0) {
                report_lost("the file system holding the folder was unmounted");
                return false;
            }
            if ((event.mask & IN_IGNORED) != 0) {
                report_lost("the folder can no longer be watched");
                return false;
            }
            if (event.len == 0) {
                continue;
            }
            FileSystemEvent out;
            out.is_directory = (event.mask & IN_ISDIR) != 0;
            const std::string path = _join(folder, name);
            if ((event.mask & IN_MOVED_FROM) != 0) {
                pending_cookie = event.cookie;
                pending_from = path;
                continue;
            }
            try {
                if ((event.mask & IN_CREATE) != 0) {
                    out.kind = FileSystemEvent::Kind::created;
                    out.src_path = path;
                    handler->on_created(out);
                } else if ((event.mask & IN_MOVED_TO) != 0) {
                    out.kind = FileSystemEvent::Kind::moved;
                    if (event.cookie != 0 && event.cookie == pending_cookie) {
                        out.src_path = std::move(pending_from);
                    }
                    pending_cookie = 0;
                    pending_from.clear();
                    out.dest_path = path;
                    handler->on_moved(out);
                } else if ((event.mask & IN_DELETE) != 0) {
                    out.kind = FileSystemEvent::Kind::deleted;
                    out.src_path = path;
                    handler->on_deleted(out);
                }
            } catch (const std::exception& e) {
                log_error("File event handler failed for " + path + ": " + e.what());
            } catch (...) {
                log_error("File event handler failed for " + path);
            }
        }
    }
}

void Notifier::Impl::report_lost(const char* reason) noexcept {
    try {
        if (on_folder_lost) {
            on_folder_lost(reason);
        }
    } catch (...) {
        // The thread is about to end either way; nothing to hand the failure to.
    }
}

}  // namespace watcher

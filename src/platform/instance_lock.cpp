// The single-instance lock: flock() on a file whose text names the holder.
//
// The file is never removed: removing it would let a second program lock a
// fresh file of the same name while the first still holds the old one. Its
// text is three lines, the pid, the program and the folder, rewritten in
// place by the holder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform.h"

namespace platform {

namespace {

// How long a refused caller waits for a holder that has just taken the lock
// to write its name.
constexpr std::chrono::milliseconds NAME_WAIT{2000};

std::string _read_all(int fd) {
    std::string text;
    char buffer[512];
    off_t offset = 0;
    ssize_t got = 0;
    while ((got = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}

InstanceLock::Holder _parse_holder(const std::string& text) {
    InstanceLock::Holder holder;
    std::istringstream lines(text);
    std::string pid_line;
    if (!std::getline(lines, pid_line) || text.find('\n') == std::string::npos) {
        return holder;
    }
    try {
        holder.pid = static_cast<pid_t>(std::stol(pid_line));
    } catch (const std::exception&) {
        holder.pid = 0;
        return holder;
    }
    std::getline(lines, holder.program);
    std::getline(lines, holder.folder);
    return holder;
}

}  // namespace

InstanceLock::InstanceLock(const std::filesystem::path& lock_file, const std::string& program,
                           const std::string& folder)
    : _program(program) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        _error = "cannot open " + lock_file.string() + ": " + std::strerror(errno);
        return;
    }
    int result = 0;
    while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0) {
        _fd = fd;
        _write(folder);
        return;
    }
    if (errno != EWOULDBLOCK) {
        _error = "cannot lock " + lock_file.string() + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    // The holder writes its name right after it takes the lock; a caller
    // that comes in between waits for it briefly.
    const auto deadline = std::chrono::steady_clock::now() + NAME_WAIT;
    Holder holder = _parse_holder(_read_all(fd));
    while (holder.pid == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        holder = _parse_holder(_read_all(fd));
    }
    _holder = holder;
    ::close(fd);
}

InstanceLock::~InstanceLock() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

void InstanceLock::set_folder(const std::string& folder) {
    if (_fd >= 0) {
        _write(folder);
    }
}

void InstanceLock::_write(const std::string& folder) {
    const std::string text = std::to_string(::getpid()) + "\n" + _program + "\n" + folder + "\n";
    // Longer text first, then the cut: a reader never sees an empty file
    // between two names, only the old one or the new one with a tail.
    if (::pwrite(_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
        if (::ftruncate(_fd, static_cast<off_t>(text.size())) != 0) {
            _error = std::string("cannot cut the lock file: ") + std::strerror(errno);
        }
    }
}

std::filesystem::path watcher_lock_file(const std::filesystem::path& app_dir) {
    return app_dir / "resume-watcher.lock";
}

std::string already_watching_message(const InstanceLock::Holder& holder) {
    const std::string program = holder.program.empty() ? "resume-watcher" : holder.program;
    const std::string folder = holder.folder.empty() ? "its folder" : holder.folder;
    std::string text = program + " is already watching " + folder;
    if (holder.pid > 0) {
        text += " (pid " + std::to_string(holder.pid) + ")";
    }
    return text;
}

}  // namespace platform

// A small file-system notifier over Linux inotify for one folder, not
// recursive. It reports created entries and entries moved or renamed into the
// folder, with the new path and a directory flag, to a handler on its own
// thread.
#pragma once

#include <memory>
#include <string>

namespace watcher {

struct FileSystemEvent {
    enum class Kind { created, moved, deleted, modified };
    Kind kind = Kind::created;
    std::string src_path;   // the entry the event concerns
    std::string dest_path;  // for a move: where the entry was moved to
    bool is_directory = false;
};

// Base of event handlers: every operation does nothing.
class FileSystemEventHandler {
public:
    virtual ~FileSystemEventHandler() = default;
    virtual void on_created(const FileSystemEvent& event);
    virtual void on_moved(const FileSystemEvent& event);
    virtual void on_deleted(const FileSystemEvent& event);
    virtual void on_modified(const FileSystemEvent& event);
};

class Notifier {
public:
    Notifier();
    ~Notifier();  // stops and joins
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Attaches `handler` to `folder`; only entries directly in it are reported.
    void schedule(std::shared_ptr<FileSystemEventHandler> handler, const std::string& folder,
                  bool recursive = false);
    // Starts the notifier's thread. Throws std::system_error when the folder
    // cannot be watched.
    void start();
    // From any thread, any number of times.
    void stop() noexcept;
    // Waits until the notifier's thread has ended.
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace watcher

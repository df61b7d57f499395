// A small file-system notifier over Linux inotify for one folder, not
// recursive. It reports created entries and entries moved or renamed into the
// folder, with the new path and a directory flag, to a handler on its own
// thread.
//
// The notifier's thread waits in poll() on the inotify descriptor and on an
// eventfd that stop() signals, so a stop from any thread ends the wait at once
// and no event is handed on after it. A kernel queue overflow is written to the
// activity log as a WARNING naming the folder. When the watched folder itself
// goes away (deleted, moved, unmounted), the folder-lost callback is called
// once with the reason and the thread ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace watcher {

struct FileSystemEvent {
    enum class Kind { created, moved, deleted, modified };
    Kind kind = Kind::created;
    std::string src_path;   // the entry the event concerns; for a move, its old path
                            // when that was inside the folder, else empty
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
    // Called on the notifier's thread with a readable reason ("the folder was
    // deleted", ...) when the watched folder can no longer be watched.
    using FolderLostCallback = std::function<void(const std::string& reason)>;

    Notifier();
    ~Notifier();  // stops and joins
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Attaches `handler` to `folder`; only entries directly in it are reported.
    // Only one folder per notifier: a second call replaces the first. A
    // recursive watch is not offered (std::invalid_argument).
    void schedule(std::shared_ptr<FileSystemEventHandler> handler, const std::string& folder,
                  bool recursive = false);
    // Set before start().
    void set_folder_lost_callback(FolderLostCallback callback);
    // Starts the notifier's thread. Throws std::system_error when the folder
    // cannot be watched; at inotify's per-user watch or instance limit the
    // error's message names the limit (fs.inotify.max_user_watches,
    // fs.inotify.max_user_instances). After a stop() it starts nothing.
    void start();
    // From any thread, any number of times.
    void stop() noexcept;
    // Waits until the notifier's thread has ended.
    void join();
    // True from a successful start() until the thread has ended.
    bool is_alive() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace watcher

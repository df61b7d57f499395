// One window per application directory. The desktop program takes the
// watcher lock of its application directory (platform::InstanceLock) at
// start; a second start finds it held:
// - held by another window: the second start asks that window, over a local
//   socket beside the lock, to come to the front, and ends;
// - held by the headless watcher: the window opens all the same, says who is
//   watching, and Start asks for the lock again; while the watcher holds it,
//   Start shows who does instead of starting a second watcher on the folder.
// The lock is the kernel's: a window that crashed never blocks the next one.
#pragma once

#include <filesystem>
#include <string>

class QWidget;

namespace gui_app {

enum class WindowClaim {
    // This program holds the lock (or could not make a lock file at all,
    // which must not keep the desk from working): it opens its window.
    OPEN,
    // The headless watcher holds the lock: the window opens, Start waits
    // until the lock is free.
    OPEN_WITHOUT_LOCK,
    // Another window was asked to come to the front: this program ends.
    RAISED_OTHER,
    // Another window holds the lock but did not answer: this program ends
    // with status 1.
    OTHER_SILENT,
};

// Takes the lock in `app_dir` for a window that would watch `folder`. The
// lines for the user go to standard error.
WindowClaim claim_window(const std::filesystem::path& app_dir, const std::string& folder);

// Once the window is shown: when claim_window() gave OPEN_WITHOUT_LOCK, a
// WARNING line says who is watching; when this program holds the lock, it
// listens for later starts, and each one raises `window` and writes an INFO
// line. Does nothing when claim_window() never ran.
void listen_for_other_starts(QWidget* window);

// Empty when a run on `folder` may start: this window holds the lock (taken
// now when it was free, naming `folder` for later refused starts; `window`
// then listens for later starts), or there is no lock to take (tests, or
// claim_window() was never called). Else the text that says who is watching.
std::string instance_problem(const std::string& folder, QWidget* window);

}  // namespace gui_app

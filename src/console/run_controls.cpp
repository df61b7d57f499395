// The run controls: choosing the folder, starting a watcher run on it and
// stopping that run.
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>

#include "gui_app.h"
#include "single_window.h"
#include "watcher.h"

namespace gui_app {

namespace {

const QColor SLATE(0x33, 0x41, 0x55);
const QColor MUTED(0x94, 0xa3, 0xb8);
const QColor WHITE(0xff, 0xff, 0xff);
const QColor GREEN(0x10, 0xb9, 0x81);
const QColor RED(0xef, 0x44, 0x44);

// Whether anything is at `path` on the file system. QFileInfo would also find
// Qt's own resources (":/", ":/qt-project.org"), which no run can watch.
bool exists_on_disk(const QString& path) {
    std::error_code error;
    return !path.isEmpty() &&
           std::filesystem::exists(std::filesystem::path(path.toStdString()), error);
}

// QAbstractButton::setText replaces the button's shortcut with the new text's
// mnemonic (none in these texts), which would take F5 and Shift+F5 away after
// the first run: the shortcut is kept across the change.
void set_text_keeping_shortcut(QPushButton* button, const QString& text) {
    const QKeySequence shortcut = button->shortcut();
    button->setText(text);
    button->setShortcut(shortcut);
}

// The text after the last separator: empty for a path that ends in one.
QString last_component(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

void ResumeAutomationApp::browse_folder() {
    const QString chosen =
        choose_directory(root, QStringLiteral("Select Resume Folder"), _folder_entry->text());
    if (chosen.isEmpty()) {
        return;
    }
    _folder_entry->setText(QDir::toNativeSeparators(QDir::cleanPath(QDir(chosen).absolutePath())));
    append_log(QStringLiteral("Selected target folder: ") + _folder_entry->text(),
               QStringLiteral("INFO"));
}

void ResumeAutomationApp::start_process() {
    const QString folder = _folder_entry->text().trimmed();
    if (!exists_on_disk(folder)) {
        const QString missing = QStringLiteral("The folder path does not exist:\n") + folder;
        // A new account may have no download folder yet: that one, and only
        // that one, is offered to be made.
        const bool is_default = !folder.isEmpty() && !default_folder.isEmpty() &&
                                QDir::cleanPath(folder) == QDir::cleanPath(default_folder);
        if (!is_default) {
            show_error(root, QStringLiteral("Invalid Folder"), missing);
            return;
        }
        if (!ask_question(root, QStringLiteral("Invalid Folder"),
                          missing + QStringLiteral("\n\nThis is your download folder. Create it "
                                                   "now and watch it?"))) {
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), error);
        if (error || !exists_on_disk(folder)) {
            show_error(root, QStringLiteral("Invalid Folder"),
                       QStringLiteral("The folder could not be created:\n") + folder +
                           QStringLiteral("\n") + QString::fromStdString(error.message()));
            return;
        }
        append_log(QStringLiteral("Created the download folder: ") + folder,
                   QStringLiteral("INFO"));
    }
    if (const std::string problem = instance_problem(folder.toStdString(), root);
        !problem.empty()) {
        show_error(root, QStringLiteral("Already Watching"), QString::fromStdString(problem));
        return;
    }

    count_newly_stored = 0;
    count_skipped = 0;
    refresh_stats();

    set_button_look(start_btn, {SLATE, MUTED, MUTED, {}, {}});
    set_text_keeping_shortcut(start_btn, QStringLiteral("\u25B6 Running..."));
    start_btn->setEnabled(false);
    set_button_look(stop_btn, {RED, WHITE, {}, {}, {}});
    stop_btn->setEnabled(true);

    _set_status(QStringLiteral("Status: \u25B6 Running on ") + last_component(folder),
                QColor(0x4a, 0xde, 0x80));
    append_log(QStringLiteral("\u25B6 Starting process on folder: ") + folder,
               QStringLiteral("INFO"));
    watcher::start_background_watcher(folder.toStdString());
}

void ResumeAutomationApp::stop_process() {
    // The user's line is queued before the run is told to stop, so the run's
    // closing line, however soon it comes, stands after it.
    append_log(QStringLiteral("\u23F9 Processing stopped by user."), QStringLiteral("WARNING"));
    watcher::stop_background_watcher();

    set_button_look(start_btn, {GREEN, WHITE, {}, {}, {}});
    set_text_keeping_shortcut(start_btn, QStringLiteral("\u25B6 Start Processing"));
    start_btn->setEnabled(true);
    set_button_look(stop_btn, {SLATE, MUTED, MUTED, {}, {}});
    set_text_keeping_shortcut(stop_btn, QStringLiteral("\u23F9 Stop Processing"));
    stop_btn->setEnabled(false);

    _set_status(QStringLiteral("Status: \u23F9 Stopped (Idle)"), QColor(0xfb, 0xbf, 0x24));
}

}  // namespace gui_app

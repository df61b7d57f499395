// A second floor of the desktop program's first window: the same widgets
// with the same texts, in the toolkit's own look (no style sheets, no fonts
// of their own). Its start is what any window that shows these texts with
// Qt Widgets pays. With PLAIN_QT_WINDOW_NO_EMOJI=1 in its environment the
// colour emoji are left out of the texts.
#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* no_emoji = std::getenv("PLAIN_QT_WINDOW_NO_EMOJI");
    const bool emoji = no_emoji == nullptr || std::strcmp(no_emoji, "1") != 0;
    auto text = [emoji](const char* symbol, const char* rest) {
        return emoji ? QString::fromUtf8(symbol) + QString::fromUtf8(rest)
                     : QString::fromUtf8(rest);
    };
    QApplication application(argc, argv);
    QWidget window;
    window.resize(900, 680);
    auto* column = new QVBoxLayout(&window);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(text("\U0001F4C4 ", "Resume Watcher & AI Parser Engine"));
    QFont title_font = title->font();
    title_font.setPointSize(16);
    title_font.setBold(true);
    title->setFont(title_font);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(new QLabel(QStringLiteral("DB: SQLite (resumes.db)")));
    column->addLayout(header);

    auto* folder = new QGroupBox(text(" \U0001F4C2", " Folder Selection "));
    auto* folder_row = new QHBoxLayout(folder);
    folder_row->addWidget(new QLineEdit(QStringLiteral("/root/Downloads")), 1);
    folder_row->addWidget(new QPushButton(text("\U0001F4C1 ", "Browse...")));
    column->addWidget(folder);

    auto* controls = new QHBoxLayout;
    controls->addWidget(new QPushButton(QStringLiteral("\u25B6 Start Processing")));
    auto* stop = new QPushButton(text("\u23F9 ", "Stop Processing"));
    stop->setEnabled(false);
    controls->addWidget(stop);
    controls->addWidget(new QLabel(QStringLiteral("Status: Ready (Idle)")));
    controls->addStretch(1);
    column->addLayout(controls);

    auto* metrics = new QHBoxLayout;
    metrics->addWidget(new QLabel(QStringLiteral("Database Candidates: 0")));
    metrics->addWidget(new QLabel(QStringLiteral("Newly Stored: 0")));
    metrics->addWidget(new QLabel(QStringLiteral("Already Stored (Skipped): 0")));
    metrics->addStretch(1);
    metrics->addWidget(new QPushButton(text("\U0001F465 ", "Candidates")));
    column->addLayout(metrics);

    auto* console = new QGroupBox(text(" \U0001F4DC", " Live Activity Console "));
    auto* console_column = new QVBoxLayout(console);
    auto* log = new QPlainTextEdit;
    log->setFont(QFont(QStringLiteral("Monospace"), 10));
    log->appendPlainText(
        QStringLiteral("Application initialized. Select a folder and click '\u25B6 Start "
                       "Processing' to begin."));
    console_column->addWidget(log);
    column->addWidget(console, 1);

    window.show();
    return QApplication::exec();
}

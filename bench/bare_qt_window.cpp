// The floor of the desktop program's first window: a bare Qt Widgets window of
// the same size, and nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.resize(900, 680);
    window.show();
    return QApplication::exec();
}

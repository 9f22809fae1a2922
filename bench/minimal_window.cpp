// The floor of the start-up and memory figures: the least a Qt Widgets program
// can do to show a window of brenvo's size.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setFixedSize(434, 298);
    window.show();
    return application.exec();
}

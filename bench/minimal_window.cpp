// The floor of the start-up and memory figures: the least a Qt Widgets program
// can do to show a window of brenvo's size. With --label the window also holds
// one push button with a caption, so the floor includes what drawing any text
// costs (the font system: fontconfig, FreeType, HarfBuzz).
#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setFixedSize(434, 298);
    if (argc > 1 && std::strcmp(argv[1], "--label") == 0)
        (new QPushButton(QStringLiteral("Get Summary"), &window))->setGeometry(218, 153, 206, 25);
    window.show();
    return application.exec();
}

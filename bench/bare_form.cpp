// The floor of brenvo's start-up and memory: the window's own Designer form
// (src/ui/frmusbtest.ui, the same controls and texts), shown bare: no skin, no
// USB library, no handlers. What brenvo adds on top of it is the figure.
#include "ui_frmusbtest.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    Ui::TfrmUsbTest form;
    form.setupUi(&window);
    window.show();
    return application.exec();
}

#include "Application.h"
#include "TfrmUsbTest.h"
#include "UsbLibrary.h"

int main(int argc, char** argv)
{
    brenvo::Application application(argc, argv);
    const auto usb = brenvo::UsbLibrary::fromEnvironment();
    brenvo::TfrmUsbTest frmUsbTest(*usb);
    frmUsbTest.show();
    return application.exec();
}

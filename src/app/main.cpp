/*
 * Makes the application under a DisplayGuard whose block ends before the USB library and the
 * window are made, then runs the event loop.
 */
#include "Application.h"
#include "DisplayGuard.h"
#include "TfrmUsbTest.h"
#include "UsbLibrary.h"

#include <memory>

int main(int argc, char** argv)
{
    std::unique_ptr<brenvo::Application> application;
    {
        const brenvo::DisplayGuard guard("brenvo");
        application = std::make_unique<brenvo::Application>(argc, argv);
    }
    const auto usb = brenvo::UsbLibrary::fromEnvironment();
    brenvo::TfrmUsbTest frmUsbTest(*usb);
    frmUsbTest.show();
    return application->exec();
}

/*
 * Answers the help and version options, or else makes the Qt application, the USB library and the
 * window in that order, then hands control to Qt's event loop. Destruction runs in reverse, so the
 * window goes before the library it was made with, and the application goes last. The loop's
 * result becomes the exit status.
 */
#include "Application.h"
#include "CommandLine.h"
#include "DisplayGuard.h"
#include "TfrmUsbTest.h"
#include "UsbLibrary.h"

#include <cstring>
#include <iostream>
#include <memory>

namespace {

// --help and --version are answered on the terminal, before any display is
// needed, as desktop programs do; everything else is Qt's (-platform, ...).
bool answeredOnTheTerminal(int argc, char** argv)
{
    // The first match wins: "--version --help" prints only the version.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << "Usage: brenvo [OPTION]...\n"
                         "Opens a window that switches the LEDs of a Brenvo board and has it add two\n"
                         "numbers; BRENVO_BOARDS says where its boards are (default usb).\n"
                         "\n"
                         "  -h, --help     show this help and exit\n"
                         "      --version  show the version and exit\n"
                         "Qt's own options (-platform NAME, ...) are taken as well.\n";
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "brenvo " << brenvo::programVersion() << "\n";
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (answeredOnTheTerminal(argc, argv))
        return 0;
    // Declared outside the block so that the application outlives the guard, which ends before the
    // library is made.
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

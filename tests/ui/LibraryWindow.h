#pragma once

// The window over a real USB access library, as the program runs it, for the
// window tests that drive one end to end: a test class derives from it
// beside QObject, opens it in each case and closes it in cleanup().

#include "TfrmUsbTest.h"
#include "UsbLibrary.h"
#include "WindowTestSupport.h"

#include <QTest>

#include <memory>

namespace brenvo::test {

struct LibraryWindow {
    std::unique_ptr<UsbLibrary> library;
    std::unique_ptr<TfrmUsbTest> window;

    // Shows the window over `usb`; false when it did not become active.
    [[nodiscard]] bool openWindow(std::unique_ptr<UsbLibrary> usb)
    {
        library = std::move(usb);
        window = std::make_unique<TfrmUsbTest>(*library);
        return showAndActivate(*window);
    }

    // Every command closed what it opened: no handle and no connection is
    // left. The window and the library go even when that fails, so the next
    // case starts clean.
    void closeWindow()
    {
        if (library)
            [this] {
                QCOMPARE(library->openHandleCount(), 0u);
                QCOMPARE(library->openConnectionCount(), 0u);
            }();
        window.reset();
        library.reset();
    }
};

}  // namespace brenvo::test

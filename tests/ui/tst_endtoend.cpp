// The window against the real USB access library and an in-process virtual
// board, end to end: what only this source shows (the version, a bad operand,
// no board). The summary, the LEDs and the addition over every source are in
// tests/contract/WindowContract.cpp.

#include "Application.h"
#include "BoardFirmware.h"
#include "LibraryWindow.h"
#include "ModalBoxWatcher.h"
#include "TfrmUsbTest.h"
#include "UsbLibrary.h"
#include "sources/virtual/VirtualSource.h"
#include "WindowTestSupport.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>

using brenvo::TfrmUsbTest;
using brenvo::UsbLibrary;
using brenvo::board::BoardFirmware;
using namespace brenvo::test;   // the window tests' support

// Each case calls start() for a fresh library and window, drives the window with simulated clicks
// and keys, and compares the log, the fields and the firmware's state. Qt Test runs the private
// slots as cases, apart from cleanup(), which it calls after each one; start() is no slot, so it
// isn't run by itself.
class TestEndToEnd : public QObject, LibraryWindow {
    Q_OBJECT

private:
    // Shared with the first virtual board, so a case can inspect the board behind the window.
    std::shared_ptr<BoardFirmware> firmware;

    void start(int boards)
    {
        firmware = std::make_shared<BoardFirmware>();
        std::vector<std::unique_ptr<brenvo::BoardSource>> sources;
        // Further boards get firmware of their own. With 0 boards the library has no sources and
        // the firmware stays unattached.
        for (int i = 0; i < boards; ++i)
            sources.push_back(std::make_unique<brenvo::VirtualSource>(
                i == 0 ? firmware : std::make_shared<BoardFirmware>()));
        QVERIFY(openWindow(std::make_unique<UsbLibrary>(std::move(sources))));
    }

private slots:
    void cleanup()
    {
        closeWindow();
        firmware.reset();
    }

    void version()
    {
        start(1);
        QTest::mouseClick(window->btnGetUSBDriverVersion, Qt::LeftButton);
        QCOMPARE(logLines(*window), QStringList{"USB Driver Version 1.0.0.0"});
    }

    void invalidOperand()
    {
        start(1);
        typeInto(window->Edit1, "abc");
        // A start value that can't pass for the expected 0: if the check never ran while a box was
        // open, the comparison below fails.
        std::size_t handlesAtBox = 99;
        // Must exist before the click, because the modal box holds up the click until something
        // closes it.
        ModalBoxWatcher watcher([&] { handlesAtBox = library->openHandleCount(); });
        QTest::mouseClick(window->BtnSuma, Qt::LeftButton);
        QVERIFY(watcher.seen().shown);
        QCOMPARE(handlesAtBox, 0u);
        QCOMPARE(watcher.seen().text, QString("'abc' is not a valid integer value."));
        QCOMPARE(watcher.seen().title, brenvo::Application::instance()->title());
        QVERIFY(logLines(*window).isEmpty());
        // No reply waiting in the firmware shows that the bad operand led to no addition on the
        // board.
        QVERIFY(!firmware->hasReply());
    }

    // Three commands without a board, each expected to log its failure in click order. The operand
    // is invalid on purpose: no box may appear, so the failure to open the pipes has to be
    // reported before the operand is judged.
    void noBoard()
    {
        start(0);
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        QTest::mouseClick(window->RadioButton1, Qt::LeftButton);
        typeInto(window->Edit1, "abc");
        ModalBoxWatcher watcher;
        QTest::mouseClick(window->BtnSuma, Qt::LeftButton);
        QVERIFY(!watcher.seen().shown);
        // The choice stays checked although its command failed.
        QVERIFY(window->RadioButton1->isChecked());
        QCOMPARE(logLines(*window), (QStringList{"No device found", "Failed to open out data pipe",
                                                 "Failed to open data pipes."}));
        QCOMPARE(window->Edit3->text(), QString("0"));
    }
};

int main(int argc, char** argv)
{
    // Qt needs the application object before any widget, and it has to outlive the cases, which
    // read its title.
    brenvo::Application application(argc, argv);
    TestEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endtoend.moc"

// The window, the USB access library and brenvo-board, end to end over USB/IP:
// what only a server shows (a mute board, a vanished server, boards held by
// another client, late imports). The window's commands over every source are in
// tests/contract/WindowContract.cpp.

#include "Application.h"
#include "ChildProcess.h"
#include "LibraryWindow.h"
#include "SetupStepServer.h"
#include "TfrmUsbTest.h"
#include "UsbLibrary.h"
#include "sources/usbip/UsbipSource.h"
#include "WindowTestSupport.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QElapsedTimer>
#include <QTest>

#include <memory>
#include <vector>

using brenvo::TfrmUsbTest;
using brenvo::UsbLibrary;
using namespace brenvo::test;   // the window tests' support
using brenvo::child::BoardServerProcess;

class TestUsbipWindow : public QObject, LibraryWindow {
    Q_OBJECT

private:
    std::unique_ptr<BoardServerProcess> server;

    void start(std::vector<std::string> arguments = {})
    {
        server = std::make_unique<BoardServerProcess>(std::move(arguments));
        QVERIFY(server->running());
        QVERIFY(openWindow(std::make_unique<UsbLibrary>(brenvo::makeUsbipSource("127.0.0.1", server->port()))));
    }

private slots:
    void cleanup()
    {
        closeWindow();
        server.reset();
    }

    void aBoardThatDoesNotAnswerTimesOut()
    {
        start({"--mute-replies"});
        pressSuma(*window, "2", "3");
        QCOMPARE(logLines(*window), (QStringList{"Error Code 121", "USB Operation Failed"}));
        QVERIFY(server->waitForLine("unlinked"));
    }

    // Another client holds every board: each command still ends within its
    // set-up budget (1000 ms), the summary within two (count, then probes),
    // and the second pipe of Suma learns from the first instead of asking.
    void boardsHeldByAnotherClientCostEachCommandOneBudget()
    {
        start({"--boards", "32"});
        UsbLibrary holder(brenvo::makeUsbipSource("127.0.0.1", server->port()));
        QCOMPARE(holder.deviceCount(TfrmUsbTest::DeviceSelector), 32u);
        std::vector<brenvo::PipeHandle> held;
        for (std::uint32_t i = 0; i < 32; ++i) {
            held.push_back(holder.open(i, TfrmUsbTest::DeviceSelector, nullptr, 0, 0));
            QVERIFY(held.back() != brenvo::INVALID_HANDLE_VALUE);
        }

        QElapsedTimer timer;
        timer.start();
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        const auto summary = timer.restart();
        QCOMPARE(logLines(*window), (QStringList{"32 device(s) with vid_04d8&pid_0011 currently attached"}));
        QVERIFY2(summary < 2500, qPrintable(QString("Get Summary took %1 ms").arg(summary)));

        pressSuma(*window, "2", "3");
        const auto suma = timer.restart();
        QCOMPARE(logLines(*window).last(), QString("Failed to open data pipes."));
        QVERIFY2(suma < 1300, qPrintable(QString("Suma took %1 ms").arg(suma)));

        QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
        const auto led = timer.elapsed();
        QCOMPARE(logLines(*window).last(), QString("Failed to open out data pipe"));
        QVERIFY2(led < 1300, qPrintable(QString("the LED change took %1 ms").arg(led)));

        for (const auto handle : held)
            holder.close(handle);
    }

    // 127 boards whose imports are answered only after 1.9 s: the count, then
    // one budget for all the probes.
    void aSummaryAgainstLateImportsEndsWithinTwoBudgets()
    {
        using brenvo::usbip::test::SetupStepServer;
        SetupStepServer slow({.held = brenvo::usbip::test::Step::Import,
                              .delay = brenvo::usbip::test::Delay::Slow, .boards = 127});
        QVERIFY(openWindow(std::make_unique<UsbLibrary>(brenvo::makeUsbipSource("127.0.0.1", slow.port()))));
        QElapsedTimer timer;
        timer.start();
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        const auto took = timer.elapsed();
        QCOMPARE(logLines(*window), (QStringList{"127 device(s) with vid_04d8&pid_0011 currently attached"}));
        QVERIFY2(took < 2500, qPrintable(QString("Get Summary took %1 ms").arg(took)));
        QCOMPARE(slow.imports(), 1);
        window.reset();
        library.reset();
    }

    void aVanishedServerIsReportedAndARestartedOneServes()
    {
        start();
        const auto port = server->port();
        pressSuma(*window, "1", "1");
        server->kill();
        pressSuma(*window, "2", "3");
        QCOMPARE(logLines(*window).mid(1), (QStringList{"Failed to open data pipes."}));
        server = std::make_unique<BoardServerProcess>(std::vector<std::string>{}, port);
        QVERIFY(server->running());
        pressSuma(*window, "2", "3");
        QCOMPARE(logLines(*window).last(), QString("Suma 2 + 3 = 5"));
    }
};

int main(int argc, char** argv)
{
    // Qt widgets need an application object, so it is created before the tests and outlives them.
    brenvo::Application application(argc, argv);
    TestUsbipWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_usbip_window.moc"

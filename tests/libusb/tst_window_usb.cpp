// The window's device commands through BRENVO_BOARDS=usb: real libusb against
// boards emulated on usbfs by umockdev.

#include "Application.h"
#include "LibraryWindow.h"
#include "TfrmUsbTest.h"
#include "UsbLibrary.h"
#include "UsbTestbed.h"
#include "WindowTestSupport.h"

#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <chrono>
#include <memory>

using brenvo::TfrmUsbTest;
using brenvo::UsbLibrary;
using brenvo::board::Leds;
using namespace brenvo::test;   // the window tests' support

// Clicks the window's buttons and checks the result at both ends: the lines the window logs, and
// the LEDs and claim counters of the emulated boards. For each test function or data row, init
// makes a fresh testbed, start plugs the boards and opens the window, and cleanup checks the
// claims and takes everything down. A test has to call start before its first click. The metatype
// declaration lets Fault values travel through a QTest data column.
Q_DECLARE_METATYPE(Fault)

class TestWindowOverUsb : public QObject, LibraryWindow {
    Q_OBJECT

private:
    std::unique_ptr<UsbTestbed> testbed;
    // Borrowed pointers: the testbed owns the boards, so these are valid only until it is reset.
    std::vector<EmulatedBoard*> boards;

    // Plugs `count` boards, then starts the library from the setting, as the
    // program does, and shows the window.
    void start(int count)
    {
        // Ports count from 1, so a count of 2 gives 1-1 and 1-2 with device numbers 2 and 3, the
        // root hub holding 1. A count of 0 leaves only the hub.
        for (int port = 1; port <= count; ++port)
            boards.push_back(&testbed->addBoard(port));
        QVERIFY(openWindow(UsbLibrary::fromEnvironment()));
    }

private slots:
    // Runs once before the first init, so the setting is in place whenever start calls
    // fromEnvironment.
    void initTestCase() { qputenv("BRENVO_BOARDS", "usb"); }

    void init()
    {
        std::string problem;
        testbed = makeTestbed(problem);
        if (testbed)
            return;
        const QString reason = QString::fromStdString(problem);
        if (emulationRequired())
            QFAIL(qPrintable("umockdev cannot run here, and under CI that is a failure: " + reason));
        QSKIP(qPrintable("umockdev cannot run here: " + reason));
    }

    void cleanup()
    {
        // Every command closes what it opened: each claim of the board's
        // interface released while the library still stands, no handle, no
        // connection.
        for (const auto* board : boards)
            QCOMPARE(board->counters().releases, board->counters().claims);
        // The window goes before the testbed it works against, and the pointers before the boards
        // they refer to.
        closeWindow();
        boards.clear();
        testbed.reset();
    }

    void summary_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("none") << 0 << QStringList{"No device found"};
        QTest::newRow("one") << 1
                             << QStringList{"1 device(s) with vid_04d8&pid_0011 currently attached",
                                            "Instance Index 0"};
        QTest::newRow("two") << 2
                             << QStringList{"2 device(s) with vid_04d8&pid_0011 currently attached",
                                            "Instance Index 0", "Instance Index 1"};
    }

    void summary()
    {
        QFETCH(int, count);
        QFETCH(QStringList, lines);
        start(count);
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        QCOMPARE(logLines(*window), lines);
    }

    void ledSwitch()
    {
        start(1);
        EmulatedBoard& board = *boards.front();
        QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
        QCOMPARE(board.firmware().leds(), (Leds{.red = true, .green = false}));
        QTest::mouseClick(window->RadioButton3, Qt::LeftButton);
        QCOMPARE(board.firmware().leds(), (Leds{.red = false, .green = true}));
        QTest::mouseClick(window->RadioButton1, Qt::LeftButton);
        QCOMPARE(board.firmware().leds(), Leds{});
        QCOMPARE(logLines(*window), QStringList(3, "Command LED sended Ok"));
        // Each command had the board to itself and gave it back.
        QCOMPARE(board.counters().claims, 3);
    }

    void faults_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QStringList>("ledLines");
        QTest::addColumn<QStringList>("sumLines");
        QTest::addColumn<QString>("result");
        // The LED command succeeds without an answer, so faults in the reply show only in the
        // addition. A stall fails both with code 31, and a vanished board fails both while the
        // pipes are being opened, with no code logged.
        QTest::newRow("never answered") << Fault::NeverAnswer << QStringList{"Command LED sended Ok"}
                                        << QStringList{"Error Code 121", "USB Operation Failed"}
                                        << "0";
        QTest::newRow("stall") << Fault::Stall << QStringList{"Error Code 31"}
                               << QStringList{"Error Code 31", "USB Operation Failed"} << "0";
        // A short reply gives no error code, only the failure line, while a longer one still
        // yields the sum.
        QTest::newRow("short reply") << Fault::ShortReply << QStringList{"Command LED sended Ok"}
                                     << QStringList{"USB Operation Failed"} << "0";
        QTest::newRow("longer reply") << Fault::LongReply << QStringList{"Command LED sended Ok"}
                                      << QStringList{"Suma 2 + 3 = 5"} << "5";
        QTest::newRow("vanished") << Fault::Vanished << QStringList{"Failed to open out data pipe"}
                                  << QStringList{"Failed to open data pipes."} << "0";
    }

    void faults()
    {
        QFETCH(Fault, fault);
        QFETCH(QStringList, ledLines);
        QFETCH(QStringList, sumLines);
        QFETCH(QString, result);
        start(1);
        // Set after the window is open, so that the library starts with a healthy board and only
        // the commands meet the fault.
        boards.front()->setFault(fault);
        QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
        QCOMPARE(logLines(*window), ledLines);
        window->Memo1->clear();
        // Only the addition is timed, as it is the command that waits for a reply; a steady clock
        // is not moved by changes to the system time.
        const auto begun = std::chrono::steady_clock::now();
        pressSuma(*window, "2", "3");
        const auto took = std::chrono::steady_clock::now() - begun;
        QCOMPARE(logLines(*window), sumLines);
        QCOMPARE(window->Edit3->text(), result);
        // A board that never answers holds the window for the read's time-out only.
        QVERIFY(took < std::chrono::milliseconds(2500));
    }

    void accessDenied()
    {
        start(1);
        // Counted from sysfs, which everyone may read; only the node refuses.
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        {
            // Its destructor restores access at the end of the block, also when QSKIP returns
            // early, so cleanup runs with the usual permissions.
            DeniedAccess denied(*testbed, *boards.front());
            if (!denied.active())
                QSKIP(qPrintable(QString::fromStdString("cannot deny access here: " + denied.problem())));
            QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
            pressSuma(*window, "2", "3");
        }
        // The log was not cleared in between: two lines from the summary, then one from each
        // refused command.
        QCOMPARE(logLines(*window),
                 (QStringList{"1 device(s) with vid_04d8&pid_0011 currently attached",
                              "Instance Index 0", "Failed to open out data pipe",
                              "Failed to open data pipes."}));
        QVERIFY(boards.front()->firmware().leds() == Leds{});
    }
};

int main(int argc, char** argv)
{
    // Declared first so that it outlives the test object; Qt widgets need an application object
    // for as long as they exist.
    brenvo::Application application(argc, argv);
    TestWindowOverUsb test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_usb.moc"

// The window against the real USB access library and an in-process virtual
// board, end to end.

#include "Application.h"
#include "BoardFirmware.h"
#include "ModalBoxWatcher.h"
#include "TfrmUsbTest.h"
#include "UsbLibrary.h"
#include "VirtualSource.h"
#include "WindowTestSupport.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>

using brenvo::TfrmUsbTest;
using brenvo::UsbLibrary;
using brenvo::board::BoardFirmware;
using brenvo::board::Leds;
using brenvo::test::logLines;
using brenvo::test::ModalBoxWatcher;
using brenvo::test::typeInto;

class TestEndToEnd : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<BoardFirmware> firmware;
    std::unique_ptr<UsbLibrary> library;
    std::unique_ptr<TfrmUsbTest> window;

    void start(int boards)
    {
        firmware = std::make_shared<BoardFirmware>();
        std::vector<std::unique_ptr<brenvo::BoardSource>> sources;
        for (int i = 0; i < boards; ++i)
            sources.push_back(std::make_unique<brenvo::VirtualSource>(
                i == 0 ? firmware : std::make_shared<BoardFirmware>()));
        library = std::make_unique<UsbLibrary>(std::move(sources));
        window = std::make_unique<TfrmUsbTest>(*library);
        QVERIFY(brenvo::test::showAndActivate(*window));
    }

private slots:
    void cleanup()
    {
        if (library) {
            QCOMPARE(library->openHandleCount(), 0u);
            QCOMPARE(library->openConnectionCount(), 0u);
        }
        window.reset();
        library.reset();
        firmware.reset();
    }

    void version()
    {
        start(1);
        QTest::mouseClick(window->btnGetUSBDriverVersion, Qt::LeftButton);
        QCOMPARE(logLines(*window), QStringList{"USB Driver Version 1.0.0.0"});
    }

    void summary()
    {
        start(2);
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        QCOMPARE(logLines(*window),
                 (QStringList{"2 device(s) with vid_04d8&pid_0011 currently attached",
                              "Instance Index 0", "Instance Index 1"}));
    }

    void ledsFollowTheCheckMark()
    {
        start(1);
        QCOMPARE(firmware->leds(), Leds{});  // nothing sent at start-up
        QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
        QCOMPARE(firmware->leds(), (Leds{.red = true, .green = false}));
        QTest::mouseClick(window->RadioButton3, Qt::LeftButton);
        QCOMPARE(firmware->leds(), (Leds{.red = false, .green = true}));
        QTest::keyClick(window->RadioButton3, Qt::Key_Up);
        QCOMPARE(firmware->leds(), (Leds{.red = true, .green = false}));
        QTest::mouseClick(window->RadioButton1, Qt::LeftButton);
        QCOMPARE(firmware->leds(), Leds{});
        QCOMPARE(logLines(*window), QStringList(4, "Command LED sended Ok"));
    }

    void addition_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("result");
        QTest::newRow("2 + 3") << "2" << "3" << "5";
        QTest::newRow("wraps at 256") << "200" << "100" << "44";
        QTest::newRow("hexadecimal") << "$1F" << "0x01" << "32";
    }

    void addition()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, result);
        start(1);
        brenvo::test::pressSuma(*window, first, second);
        QCOMPARE(window->Edit3->text(), result);
        QCOMPARE(logLines(*window),
                 QStringList{"Suma " + first + " + " + second + " = " + result});
        QVERIFY(!firmware->hasReply());
    }

    void invalidOperand()
    {
        start(1);
        typeInto(window->Edit1, "abc");
        std::size_t handlesAtBox = 99;
        ModalBoxWatcher watcher([&] { handlesAtBox = library->openHandleCount(); });
        QTest::mouseClick(window->BtnSuma, Qt::LeftButton);
        QVERIFY(watcher.seen().shown);
        QCOMPARE(handlesAtBox, 0u);
        QCOMPARE(watcher.seen().text, QString("'abc' is not a valid integer value."));
        QCOMPARE(watcher.seen().title, brenvo::Application::instance()->title());
        QVERIFY(logLines(*window).isEmpty());
        QVERIFY(!firmware->hasReply());
    }

    void noBoard()
    {
        start(0);
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        QTest::mouseClick(window->RadioButton1, Qt::LeftButton);
        typeInto(window->Edit1, "abc");
        ModalBoxWatcher watcher;
        QTest::mouseClick(window->BtnSuma, Qt::LeftButton);
        QVERIFY(!watcher.seen().shown);
        QVERIFY(window->RadioButton1->isChecked());
        QCOMPARE(logLines(*window), (QStringList{"No device found", "Failed to open out data pipe",
                                                 "Failed to open data pipes."}));
        QCOMPARE(window->Edit3->text(), QString("0"));
    }
};

int main(int argc, char** argv)
{
    brenvo::Application application(argc, argv);
    TestEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endtoend.moc"

// brenvo-board's window against the server core in-process, driven through
// the USB access library over USB/IP, as a client program drives it.

#include "BoardCard.h"
#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "BoardStates.h"
#include "BoardsWindow.h"
#include "UsbLibrary.h"
#include "UsbipServer.h"
#include "UsbipSocket.h"
#include "sources/usbip/UsbipSource.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using brenvo::BoardPipes;
using brenvo::UsbLibrary;
using brenvo::board::LedState;
using brenvo::server::BoardCard;
using brenvo::server::BoardStates;
using brenvo::server::BoardsWindow;
using brenvo::server::Lamp;
using brenvo::usbip::ServerOptions;
using brenvo::usbip::UsbipServer;

namespace {

// The colour drawn at a lamp's centre.
QColor centreColour(Lamp* lamp)
{
    const QImage image = lamp->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// What a card should show, written out by each case.
struct Expected {
    bool red = false;
    bool green = false;
    QString addition = QStringLiteral("none yet");
};

}  // namespace

class TestBoardsWindow : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<BoardStates> states;
    std::unique_ptr<UsbipServer> server;
    std::unique_ptr<BoardsWindow> window;
    std::thread serving;
    std::unique_ptr<UsbLibrary> library;
    std::mutex logMutex;
    std::vector<std::string> log;

    void startServer(unsigned boards)
    {
        states = std::make_unique<BoardStates>(boards);
        ServerOptions options;
        options.port = 0;
        options.boards = boards;
        options.observer = states.get();
        server = std::make_unique<UsbipServer>(options, [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            log.push_back(line);
        });
        std::string error;
        QVERIFY2(server->listen(error), error.c_str());
    }

    // Two boards, the window, and the server serving on a thread of its own.
    void start()
    {
        startServer(2);
        window = std::make_unique<BoardsWindow>(*states, QStringLiteral("127.0.0.1:%1").arg(server->port()));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        serving = std::thread([this] { server->run(); });
        library = std::make_unique<UsbLibrary>(brenvo::makeUsbipSource("127.0.0.1", server->port()));
        QCOMPARE(library->deviceCount(brenvo::board::kDeviceSelector), 2u);
    }

    // The peer the server logged for an import of `busId`.
    std::string importerLogged(const std::string& busId)
    {
        const std::string prefix = "board " + busId + ": imported by ";
        std::lock_guard lock(logMutex);
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->rfind(prefix, 0) == 0)
                return it->substr(prefix.size());
        return {};
    }

    void checkCard(std::size_t board, const Expected& expected)
    {
        BoardCard* card = window->card(board);
        QTRY_COMPARE(card->redLamp->isLit(), expected.red);
        QTRY_COMPARE(card->greenLamp->isLit(), expected.green);
        QTRY_COMPARE(card->addition->text(), expected.addition);
        for (Lamp* lamp : {card->redLamp, card->greenLamp})
            QCOMPARE(centreColour(lamp).rgb(), (lamp->isLit() ? lamp->litColor() : lamp->darkColor()).rgb());
    }

private slots:
    void cleanup()
    {
        library.reset();
        if (serving.joinable()) {
            server->stop();
            serving.join();
        }
        window.reset();
        server.reset();
        states.reset();
        log.clear();
    }

    void cardsNameTheirBoards()
    {
        start();
        QCOMPARE(window->windowTitle(), QStringLiteral("Brenvo boards"));
        QCOMPARE(window->card(0)->busId->text(), QStringLiteral("1-1"));
        QCOMPARE(window->card(0)->serial->text(), QStringLiteral("BRENVO0001"));
        QCOMPARE(window->card(1)->busId->text(), QStringLiteral("1-2"));
        QCOMPARE(window->card(1)->serial->text(), QStringLiteral("BRENVO0002"));
        for (std::size_t i = 0; i < 2; ++i) {
            checkCard(i, Expected{});
            QCOMPARE(window->card(i)->importer->text(), QStringLiteral("free"));
        }
    }

    // Each step is a command to one board; after it, both cards must show
    // what the table says.
    void commandsShowOnTheirOwnCard()
    {
        start();
        struct Step {
            std::uint32_t instance;
            std::optional<LedState> led;
            std::uint8_t a = 0, b = 0;   // an addition when there is no LED state
            Expected card0, card1;
        };
        const Step steps[] = {
            {0, LedState::Red, 0, 0, {true, false}, {}},
            {1, LedState::Green, 0, 0, {true, false}, {false, true}},
            {1, std::nullopt, 2, 3, {true, false}, {false, true, "2 + 3 = 5"}},
            {0, std::nullopt, 200, 100, {true, false, "200 + 100 = 44"}, {false, true, "2 + 3 = 5"}},
            {0, LedState::Green, 0, 0, {false, true, "200 + 100 = 44"}, {false, true, "2 + 3 = 5"}},
            {1, LedState::Off, 0, 0, {false, true, "200 + 100 = 44"}, {false, false, "2 + 3 = 5"}},
        };
        for (const auto& step : steps) {
            {
                BoardPipes pipes(*library, step.instance);
                QVERIFY(pipes.opened().ok());
                if (step.led) {
                    QVERIFY(pipes.setLeds(*step.led).ok());
                } else {
                    const auto answer = pipes.add(step.a, step.b);
                    QVERIFY(answer.ok());
                    QCOMPARE(answer.sum, brenvo::board::additionAnswer(step.a, step.b));
                }
            }
            checkCard(0, step.card0);
            checkCard(1, step.card1);
            if (QTest::currentTestFailed())
                return;
        }
    }

    void importAndReleaseShowTheClient()
    {
        start();
        {
            BoardPipes pipes(*library, 1);
            QVERIFY(pipes.opened().ok());
            QTRY_VERIFY(!importerLogged("1-2").empty());
            const auto peer = QString::fromStdString(importerLogged("1-2"));
            QVERIFY2(peer.startsWith(QStringLiteral("127.0.0.1:")), qPrintable(peer));
            QTRY_COMPARE(window->card(1)->importer->text(), peer);
            QCOMPARE(window->card(0)->importer->text(), QStringLiteral("free"));
        }
        QTRY_COMPARE(window->card(1)->importer->text(), QStringLiteral("free"));
        QCOMPARE(window->card(0)->importer->text(), QStringLiteral("free"));
    }

    // A burst, sent while the window keeps repainting, is shown as a few
    // repaints; whatever came last must be on screen.
    void burstEndsOnItsLastState()
    {
        start();
        auto burst = std::async(std::launch::async, [this] {
            BoardPipes pipes(*library, 0);
            const LedState cycle[] = {LedState::Red, LedState::Green, LedState::Off};
            bool ok = pipes.opened().ok();
            for (int i = 0; ok && i < 300; ++i)
                ok = pipes.setLeds(cycle[i % 3]).ok() &&
                     (i % 10 != 0 || pipes.add(static_cast<std::uint8_t>(i), 2).ok());
            return ok && pipes.add(17, 25).ok() && pipes.setLeds(LedState::Red).ok();
        });
        while (burst.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QTest::qWait(1);
        QVERIFY(burst.get());
        checkCard(0, {true, false, "17 + 25 = 42"});
    }

    // The server answers while the window's thread handles no events at all,
    // as when a repaint is slow: it never waits for the window.
    void serverAnswersWhileTheWindowIsBusy()
    {
        start();
        auto additions = std::async(std::launch::async, [this] {
            BoardPipes pipes(*library, 1);
            int answered = 0;
            for (int i = 0; i < 50; ++i)
                if (pipes.opened().ok() && pipes.setLeds(i % 2 ? LedState::Red : LedState::Green).ok() &&
                    pipes.add(static_cast<std::uint8_t>(i), 1).sum == i + 1)
                    ++answered;
            return answered;
        });
        // Blocks this thread, which is the window's, until the client is done.
        QCOMPARE(additions.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        QCOMPARE(additions.get(), 50);
        checkCard(1, {true, false, "49 + 1 = 50"});
    }

    // One wake-up per batch of news, however large, and none lost.
    void channelWakesOncePerBatch()
    {
        BoardStates channel(2);
        std::atomic<int> wakes = 0;
        channel.setWake([&] { ++wakes; });
        using Kind = brenvo::board::FirmwareEvent::Kind;
        for (std::uint8_t i = 0; i < 100; ++i)
            channel.firmwareActed(1, {Kind::Added, {}, i, 1, static_cast<std::uint8_t>(i + 1)});
        channel.imported(0, "127.0.0.1:5000");
        QCOMPARE(wakes.load(), 1);
        auto latest = channel.take();
        QCOMPARE(latest[1].lastAddition->sum, 100);
        QCOMPARE(latest[0].importer, std::string("127.0.0.1:5000"));
        // Nothing new: no wake-up.
        channel.firmwareActed(0, {Kind::Ignored, {}, 0, 0, 0});
        QCOMPARE(wakes.load(), 1);
        channel.firmwareActed(0, {Kind::LedChanged, {true, false}, 0, 0, 0});
        channel.released(0);
        QCOMPARE(wakes.load(), 2);
        latest = channel.take();
        QVERIFY(latest[0].leds.red);
        QVERIFY(latest[0].importer.empty());
        // A board the channel does not have changes nothing and wakes no one.
        channel.released(7);
        QCOMPARE(wakes.load(), 2);
        QCOMPARE(channel.take(), latest);
    }

    void windowAndServerStopTogether_data()
    {
        QTest::addColumn<bool>("closeWindow");
        QTest::newRow("window closed") << true;
        QTest::newRow("server stopped, as by a signal") << false;
    }

    void windowAndServerStopTogether()
    {
        QFETCH(bool, closeWindow);
        startServer(1);
        const auto port = server->port();
        // Timers of this case only: none fires once it is over.
        bool windowShown = false;
        QTimer act;
        act.setSingleShot(true);
        connect(&act, &QTimer::timeout, this, [this, closeWindow, &windowShown] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                windowShown |= widget->isVisible() && widget->windowTitle() == QStringLiteral("Brenvo boards");
            if (!closeWindow) {
                std::thread([this] { server->stop(); }).join();
                return;
            }
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget->windowTitle() == QStringLiteral("Brenvo boards"))
                    widget->close();
        });
        act.start(100);
        // Should it not return, this ends the loop so the case fails instead of hanging.
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, this, [] { QApplication::exit(1); });
        guard.start(20000);
        QCOMPARE(brenvo::server::runBoardsWindow(*server, *states, QStringLiteral("test")), 0);
        QVERIFY(windowShown);
        // The server has let go of its port.
        std::string error;
        const auto socket =
            brenvo::usbip::connectTcp("127.0.0.1", port, brenvo::usbip::deadlineAfter(std::chrono::seconds(1)), error);
        QVERIFY(!socket);
    }
};

QTEST_MAIN(TestBoardsWindow)
#include "tst_boards_window.moc"

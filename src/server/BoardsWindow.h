#pragma once

// brenvo-board's window, "Brenvo boards": one card per exported board, kept
// up to date from the server's thread through BoardStates.

#include "BoardStates.h"
#include "UsbipServer.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace brenvo {
class TSkinData;
class TSkinStore;
}  // namespace brenvo

namespace brenvo::server {

class BoardCard;

class BoardsWindow : public QWidget {
    Q_OBJECT
public:
    // Takes over `states`' wake-up: create it before the server runs, and
    // destroy it only after the server has stopped. `listening` is shown
    // above the cards ("127.0.0.1:3240").
    BoardsWindow(BoardStates& states, const QString& listening, QWidget* parent = nullptr);
    ~BoardsWindow() override;

    BoardCard* card(std::size_t board) const { return cards_.at(board); }

    // Repaints come at most this often, however fast packets arrive.
    static constexpr int kFrameMs = 16;

private:
    // On this window's thread, after BoardStates woke it.
    void boardsChanged();
    void showLatest();

    BoardStates& states_;
    std::vector<BoardCard*> cards_;
    // Running for one frame after each update; news that comes meanwhile
    // waits for it to end.
    QTimer frame_;
    bool changed_ = false;
    std::unique_ptr<TSkinData> skin_;
    TSkinStore* skinStore_;
};

// Shows the window and calls `serve` on a thread of its own until the window
// is closed or `serve` returns (the server stopped, as on a signal); then
// calls `stop` and waits for that thread. Needs a QApplication. Returns
// exec()'s result. The window knows the server only through the two calls,
// so that the board view part holds none of the server's code.
int runBoardsWindow(BoardStates& states, const QString& listening, const std::function<void()>& serve,
                    const std::function<void()>& stop);

inline int runBoardsWindow(usbip::UsbipServer& server, BoardStates& states, const QString& listening)
{
    return runBoardsWindow(states, listening, [&server] { server.run(); }, [&server] { server.stop(); });
}

}  // namespace brenvo::server

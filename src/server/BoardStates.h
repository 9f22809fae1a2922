#pragma once

// The channel from brenvo-board's server thread to its window: the latest
// state of every board, kept under a short lock, and one wake-up call per
// batch of news. The server never waits for the window: it stores what
// changed and, unless a wake-up is already on its way, sends one; the window
// takes the whole picture when it gets to it, however many packets that was.

#include "BoardObserver.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::server {

struct Addition {
    std::uint8_t a = 0, b = 0, sum = 0;
    bool operator==(const Addition&) const = default;
};

struct BoardState {
    std::string busId;
    std::string serial;
    board::Leds leds;
    std::optional<Addition> lastAddition;
    std::string importer;   // the client's address; empty while the board is free
    std::chrono::system_clock::time_point importedAt{};   // while held: since when
    bool operator==(const BoardState&) const = default;
};

class BoardStates final : public usbip::BoardObserver {
public:
    // Called on the server's thread, at most once until the next take(); it
    // must only post a message to the window's thread.
    using Wake = std::function<void()>;

    // Boards 0 to `boards` - 1, free, LEDs off, as a server starts them.
    explicit BoardStates(unsigned boards);
    // Boards with these bus ids and serial numbers (the real ones exported).
    explicit BoardStates(std::vector<BoardState> boards) : boards_(std::move(boards)) {}

    // Set before the server runs.
    void setWake(Wake wake) { wake_ = std::move(wake); }

    std::size_t size() const { return boards_.size(); }

    // The latest state of every board; lets the next change send a wake-up.
    std::vector<BoardState> take();

    void imported(std::size_t board, const std::string& peer) override;
    void released(std::size_t board) override;
    void firmwareActed(std::size_t board, const board::FirmwareEvent& event) override;

private:
    template <typename Change>
    void update(std::size_t board, Change change);

    Wake wake_;
    std::atomic<bool> wakePending_{false};
    std::mutex mutex_;
    std::vector<BoardState> boards_;
};

// Tells several observers (the window and the web page) of the same news, in order.
class ObserverFanOut final : public usbip::BoardObserver {
public:
    void add(usbip::BoardObserver* observer) { observers_.push_back(observer); }

    void imported(std::size_t board, const std::string& peer) override
    {
        for (auto* o : observers_)
            o->imported(board, peer);
    }
    void released(std::size_t board) override
    {
        for (auto* o : observers_)
            o->released(board);
    }
    void firmwareActed(std::size_t board, const board::FirmwareEvent& event) override
    {
        for (auto* o : observers_)
            o->firmwareActed(board, event);
    }

private:
    std::vector<usbip::BoardObserver*> observers_;
};

}  // namespace brenvo::server

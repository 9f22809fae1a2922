/*
 * Keeps the latest state of each board for a reader on another thread. News from the server
 * reaches update(), which changes one entry under the mutex and then sends at most one wake-up
 * until take() lowers the flag again. A reader therefore sees the newest state, not each step on
 * the way to it.
 */
#include "BoardStates.h"

#include "BoardDescriptors.h"
#include "ExportedBoard.h"

namespace brenvo::server {

BoardStates::BoardStates(unsigned boards)
{
    for (unsigned i = 0; i < boards; ++i)
        boards_.push_back(BoardState{usbip::boardBusId(i), board::serialNumber(i), {}, {}, {}, {}});
}

std::vector<BoardState> BoardStates::take()
{
    // Cleared before the copy: a change made while copying sends a new
    // wake-up rather than being missed.
    wakePending_.store(false);
    std::lock_guard lock(mutex_);
    return boards_;
}

template <typename Change>
void BoardStates::update(std::size_t board, Change change)
{
    {
        // The lock ends with this block, before wake_ is called. A board number past the list
        // changes nothing and wakes nobody.
        std::lock_guard lock(mutex_);
        if (board >= boards_.size())
            return;
        change(boards_[board]);
    }
    // exchange() lets only the first change of a batch through.
    if (!wakePending_.exchange(true) && wake_)
        wake_();
}

void BoardStates::imported(std::size_t board, const std::string& peer)
{
    const auto now = std::chrono::system_clock::now();
    update(board, [&](BoardState& state) {
        state.importer = peer;
        state.importedAt = now;
    });
}

void BoardStates::released(std::size_t board)
{
    update(board, [](BoardState& state) {
        state.importer.clear();
        state.importedAt = {};
    });
}

void BoardStates::firmwareActed(std::size_t board, const board::FirmwareEvent& event)
{
    using Kind = board::FirmwareEvent::Kind;
    if (event.kind == Kind::LedChanged)
        update(board, [&](BoardState& state) { state.leds = event.leds; });
    else if (event.kind == Kind::Added)
        update(board, [&](BoardState& state) { state.lastAddition = Addition{event.a, event.b, event.sum}; });
}

}  // namespace brenvo::server

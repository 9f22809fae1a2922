#pragma once

// brenvo-cli watch: what changed from one look at the boards to the next, as
// events, and the events as lines of text or JSON.

#include "BoardChoice.h"
#include "Failure.h"
#include "UsbLibrary.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace brenvo::cli {

struct WatchEvent {
    enum class Kind { Added, Removed, SourceLost, SourceBack };
    Kind kind = Kind::Added;
    BoardListing board;   // Added, Removed: as the look that saw it numbered it
    Failure why;          // SourceLost: why the source could not be asked; SourceBack: its source
};

// Whether two listings are of one board: the same source, place and device node.
bool sameBoard(const BoardListing& a, const BoardListing& b);

// The boards and sources from look to look. A board is the same one while
// its source, place and device node stay (a board plugged out and in again
// gets a new node); numbers that shift because another board went are no
// event.
class BoardWatch {
public:
    // Whether the last look saw this board: its serial number is known then,
    // and need not be read again.
    bool known(const BoardListing& board) const;

    // The events from the last look to this one: sources lost or back first,
    // then the boards gone, then those come, each in instance order. The
    // first look's are the sources that cannot be asked and the boards
    // present. Boards already known keep the serial read when they came.
    std::vector<WatchEvent> look(std::vector<BoardListing> boards, const std::vector<Failure>& problems);

private:
    std::vector<BoardListing> boards_;
    std::map<std::string, Failure> lost_;   // by source
};

// "+ 0 usb 1-4 BRENVO0001", "- ...", "! SOURCE: WHY (error N)", "* SOURCE: answers
// again"; a control character in a serial number is shown as '?', so that
// each event stays one line.
std::string eventText(const WatchEvent& event);
// {"event": "added", "instance": 0, ...}; "removed"; "source_lost" with
// "error" as failures have it; "source_back".
std::string eventJson(const WatchEvent& event);

struct WatchOptions {
    BoardChoice choice;                  // the boards followed
    std::chrono::milliseconds timeout;   // each look's set-up
    std::chrono::milliseconds interval;  // between looks, for sources that cannot tell of a change
    bool json = false;
};

// Follows the boards until stopped (an interrupt or a termination) or the
// reader of standard output is gone, writing each look's events as they
// come; the exit code. Each look is a command of its own, made when a source
// tells of a change (USB hotplug) or, for the sources that cannot tell,
// every interval.
int watchBoards(UsbLibrary& library, const WatchOptions& options);

}  // namespace brenvo::cli

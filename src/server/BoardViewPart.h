#pragma once

// The boundary between brenvo-board and its window, the board view part
// (libbrenvo-board-view.so), the one object of brenvo-board's that links Qt:
// loaded only for --window, so that the headless server needs no Qt at all.
// Both sides are built together, so C++ crosses it; the version, read first,
// refuses a part of another build.

#include "BoardStates.h"
#include "BoardViewPartBuild.h"

#include <functional>
#include <memory>
#include <string>

namespace brenvo::server {

// The window's application, showing the boards' latest states.
class BoardView {
public:
    virtual ~BoardView() = default;
    // Shows the window with `listening` above the cards and calls `serve` on
    // a thread of its own, until the window is closed or `serve` returns; then
    // calls `stop` and waits for that thread. Returns the event loop's status.
    virtual int run(const std::string& listening, const std::function<void()>& serve,
                    const std::function<void()>& stop) = 0;
};

// What the part's entry point returns. `version` stays the first member in
// every version of this table.
struct BoardViewPart {
    const char* version;
    // Makes the application on the display, showing `states` (brenvo-board's,
    // which outlive the view); with no display, prints one line that says so
    // and ends the program (status 2).
    std::unique_ptr<BoardView> (*open)(int& argc, char** argv, BoardStates& states);
};

// The project's version and this table's revision: raise the revision when
// the table or BoardView change.
inline constexpr char kBoardViewPartVersion[] = BRENVO_BOARD_VIEW_PART_PROJECT_VERSION "/1";

inline constexpr char kBoardViewPartEntry[] = "brenvo_board_view_part";
using BoardViewPartEntry = const BoardViewPart* (*)();

// The board view part, or null with the reason in `error` (missing, of another
// version; the loader's own words, and the package that holds the part).
const BoardViewPart* loadBoardViewPart(std::string& error);

}  // namespace brenvo::server

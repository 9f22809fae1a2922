#pragma once

// Choosing boards from a listing, as programs let their users choose them (by
// instance, serial number or place), and naming a listed board in messages.
// brenvo-cli and the Python module choose alike.

#include "Failure.h"
#include "UsbLibrary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvo {

// What a user asked for; every part given must match, and none given selects
// every board.
struct BoardChoice {
    std::optional<std::uint32_t> index;
    std::optional<std::string> serial;
    std::optional<std::string> path;   // the listing's `where`

    bool selects(const BoardListing& board) const;
    bool any() const { return index || serial || path; }
    // What a message says when no board is chosen: "no board found" or, for a
    // choice, "no board matches" and its parts in the program's own terms:
    // " --index 0 --serial S" (prefix "--", between " ") or " index=0" ("", "=").
    std::string describe(const std::string& prefix, const std::string& between) const;
};

// The boards that `choice` selects, from a fresh listing of the library's
// matching boards. Serial numbers are read when asked for, and always when
// the choice names one. The sources that could not be asked, and the boards
// whose serial number could not be read, go to `problems`: each way a source
// failed once.
std::vector<BoardListing> chooseBoards(UsbLibrary& library, const BoardChoice& choice, bool withSerials,
                                       std::vector<Failure>& problems);

// Which parts of a choice tell these boards apart, as "index", "serial" and
// "path": the index always; the serial number where every board has one of
// its own; the place where no two share one.
std::vector<std::string> choicesThatTellApart(const std::vector<BoardListing>& boards);
// The same as words for a message: "--index or --path" with prefix "--".
std::string choicesInWords(const std::vector<BoardListing>& boards, const std::string& prefix);

// How messages name a board's place: "usb 1-4", "virtual:0", "usbip://HOST:PORT/1-1".
std::string placeOf(const BoardListing& board);
// "board 0 (usb 1-4)"
std::string boardLabel(const BoardListing& board);

}  // namespace brenvo

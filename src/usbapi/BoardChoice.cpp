/*
 * Filters a fresh board listing by the parts a user gave, and words a board's place and label for
 * messages.
 */
#include "BoardChoice.h"

#include "BoardProtocol.h"

#include <cstdio>

namespace brenvo {

bool BoardChoice::selects(const BoardListing& board) const
{
    // An unset part passes; a given serial rejects a board listed without one.
    return (!index || board.instance == *index) && (!serial || (board.serial && *board.serial == *serial)) &&
           (!path || board.where == *path);
}

std::vector<BoardListing> chooseBoards(UsbLibrary& library, const BoardChoice& choice, bool withSerials,
                                       std::vector<Failure>& problems)
{
    problems.clear();
    std::vector<BoardListing> boards;
    for (auto& board : library.listBoards(board::kDeviceSelector, withSerials || choice.serial, &problems))
        if (choice.selects(board))
            boards.push_back(std::move(board));
    return boards;
}

std::string placeOf(const BoardListing& board)
{
    // Source "usb" with place "1-4" gives "usb 1-4"; a place that already starts with its source
    // is not prefixed again.
    if (board.where.starts_with(board.source))
        return board.where;
    return board.source + " " + board.where;
}

std::string boardLabel(const BoardListing& board)
{
    return "board " + std::to_string(board.instance) + " (" + placeOf(board) + ")";
}

}  // namespace brenvo

/*
 * Picks boards out of a listing by the parts a user gave, and finds the words to name boards and
 * choices in messages. chooseBoards lists afresh, filters with BoardChoice::selects and thins out
 * the listing's failures. When several boards remain, choicesThatTellApart works out which parts
 * would single one out, and choicesInWords joins these for display.
 */
#include "BoardChoice.h"

#include "BoardProtocol.h"

#include <cstdio>
#include <set>
#include <tuple>

namespace brenvo {

bool BoardChoice::selects(const BoardListing& board) const
{
    // A part that was not given passes. A board without a known serial number fails a choice that
    // names one.
    return (!index || board.instance == *index) && (!serial || (board.serial && *board.serial == *serial)) &&
           (!path || board.where == *path);
}

std::string BoardChoice::describe(const std::string& prefix, const std::string& between) const
{
    if (!any())
        return "no board found";
    std::string text = "no board matches";
    if (index)
        text += " " + prefix + "index" + between + std::to_string(*index);
    if (serial)
        text += " " + prefix + "serial" + between + *serial;
    if (path)
        text += " " + prefix + "path" + between + *path;
    return text;
}

std::vector<BoardListing> chooseBoards(UsbLibrary& library, const BoardChoice& choice, bool withSerials,
                                       std::vector<Failure>& problems)
{
    problems.clear();
    std::vector<BoardListing> boards;
    // A choice by serial number reads every board's, over a connection where
    // nothing else can.
    for (auto& board : library.listBoards(board::kDeviceSelector, withSerials || choice.serial, &problems,
                                          choice.serial.has_value()))
        if (choice.selects(board))
            boards.push_back(std::move(board));
    // The boards of one server that failed alike (each asked for its serial
    // number within the one time-out) are one problem, the first board's.
    std::set<std::tuple<std::string, std::uint32_t, FailureReason, FailureStep, std::string>> seen;
    // The insert fails for a combination already seen, which erases that problem. The board is
    // left out of the key, so boards that differ in nothing else count as one failure.
    std::erase_if(problems, [&](const Failure& problem) {
        return !seen.emplace(problem.source, problem.error, problem.reason, problem.step, problem.detail).second;
    });
    return boards;
}

std::vector<std::string> choicesThatTellApart(const std::vector<BoardListing>& boards)
{
    std::set<std::string> serials, places;
    bool everySerial = true;
    for (const auto& board : boards) {
        // One missing or repeated serial number makes this false for good, since the number would
        // then not single out a board.
        everySerial = everySerial && board.serial && serials.insert(*board.serial).second;
        places.insert(board.where);
    }
    std::vector<std::string> parts{"index"};
    if (everySerial)
        parts.emplace_back("serial");
    if (places.size() == boards.size())
        parts.emplace_back("path");
    return parts;
}

std::string choicesInWords(const std::vector<BoardListing>& boards, const std::string& prefix)
{
    const auto parts = choicesThatTellApart(boards);
    std::string words;
    // Three parts with prefix "--" give "--index, --serial or --path"; a lone part gets no joining
    // word.
    for (std::size_t i = 0; i < parts.size(); ++i)
        words += (i == 0 ? "" : i + 1 == parts.size() ? " or " : ", ") + prefix + parts[i];
    return words;
}

std::string placeOf(const BoardListing& board)
{
    // A place that already begins with its source's name is not prefixed again: "virtual:0" stays,
    // while "1-4" from "usb" becomes "usb 1-4".
    if (board.where.starts_with(board.source))
        return board.where;
    return board.source + " " + board.where;
}

std::string boardLabel(const BoardListing& board)
{
    return "board " + std::to_string(board.instance) + " (" + placeOf(board) + ")";
}

}  // namespace brenvo

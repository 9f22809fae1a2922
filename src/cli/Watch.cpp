#include "Watch.h"

#include "Report.h"

#include <algorithm>

namespace brenvo::cli {

bool sameBoard(const BoardListing& a, const BoardListing& b)
{
    return a.source == b.source && a.where == b.where && a.node == b.node;
}

namespace {

const BoardListing* find(const std::vector<BoardListing>& boards, const BoardListing& board)
{
    const auto it = std::find_if(boards.begin(), boards.end(),
                                 [&](const BoardListing& other) { return sameBoard(other, board); });
    return it == boards.end() ? nullptr : &*it;
}

// A board's own text (its serial number) on one line of its own: a control
// character could end the line, and start what reads as another event.
std::string oneLine(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

}  // namespace

bool BoardWatch::known(const BoardListing& board) const
{
    return find(boards_, board) != nullptr;
}

std::vector<WatchEvent> BoardWatch::look(std::vector<BoardListing> boards, const std::vector<Failure>& problems)
{
    std::vector<WatchEvent> events;
    std::map<std::string, Failure> lost;
    for (const auto& problem : problems)
        lost.emplace(problem.source, problem);
    for (const auto& [source, why] : lost)
        if (!lost_.contains(source))
            events.push_back(WatchEvent{WatchEvent::Kind::SourceLost, {}, why});
    for (const auto& [source, why] : lost_)
        if (!lost.contains(source)) {
            Failure back;
            back.source = source;
            events.push_back(WatchEvent{WatchEvent::Kind::SourceBack, {}, back});
        }
    for (const auto& board : boards_)
        if (!find(boards, board))
            events.push_back(WatchEvent{WatchEvent::Kind::Removed, board, {}});
    for (auto& board : boards) {
        if (const BoardListing* before = find(boards_, board)) {
            if (!board.serial)
                board.serial = before->serial;
        } else {
            events.push_back(WatchEvent{WatchEvent::Kind::Added, board, {}});
        }
    }
    boards_ = std::move(boards);
    lost_ = std::move(lost);
    return events;
}

std::string eventText(const WatchEvent& event)
{
    switch (event.kind) {
    case WatchEvent::Kind::Added:
    case WatchEvent::Kind::Removed:
        return std::string(event.kind == WatchEvent::Kind::Added ? "+ " : "- ") +
               std::to_string(event.board.instance) + " " + event.board.source + " " + event.board.where + " " +
               oneLine(event.board.serial.value_or("-")) + "\n";
    case WatchEvent::Kind::SourceLost:
        return "! " + sourceProblemText(event.why) + "\n";
    case WatchEvent::Kind::SourceBack:
        break;
    }
    return "* " + event.why.source + ": answers again\n";
}

std::string eventJson(const WatchEvent& event)
{
    Json json;
    switch (event.kind) {
    case WatchEvent::Kind::Added:
    case WatchEvent::Kind::Removed:
        json["event"] = event.kind == WatchEvent::Kind::Added ? "added" : "removed";
        json.update(listingJson(event.board));
        break;
    case WatchEvent::Kind::SourceLost:
        json["event"] = "source_lost";
        json.update(sourceProblemJson(event.why));
        break;
    case WatchEvent::Kind::SourceBack:
        json["event"] = "source_back";
        json["source"] = event.why.source;
        break;
    }
    return jsonText(json) + "\n";
}

}  // namespace brenvo::cli

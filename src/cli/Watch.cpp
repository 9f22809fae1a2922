#include "Watch.h"

#include "Options.h"
#include "Output.h"
#include "Report.h"

#include "CommandScope.h"
#include "Deadline.h"

#include <algorithm>
#include <cerrno>

namespace brenvo::cli {

bool sameBoard(const BoardListing& a, const BoardListing& b)
{
    // Instance and serial are left out: the number can shift between looks, and the serial may not
    // have been read in one of them.
    return a.source == b.source && a.where == b.where && a.node == b.node;
}

namespace {

// The pointer returned is into `boards`, so it holds only until that vector changes; null means no
// match.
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
    // A source that stays lost is told of once, even if its reason changes between looks.
    for (const auto& [source, why] : lost)
        if (!lost_.contains(source))
            events.push_back(WatchEvent{WatchEvent::Kind::SourceLost, {}, why});
    for (const auto& [source, why] : lost_)
        if (!lost.contains(source)) {
            Failure back;
            back.source = source;
            events.push_back(WatchEvent{WatchEvent::Kind::SourceBack, {}, back});
        }
    // With boards 0 and 1 known and the first gone, the second may now be numbered 0: one Removed
    // event with the old listing, and none for the board that moved.
    for (const auto& board : boards_)
        if (!find(boards, board))
            events.push_back(WatchEvent{WatchEvent::Kind::Removed, board, {}});
    for (auto& board : boards) {
        if (const BoardListing* before = find(boards_, board)) {
            // A serial read in this look wins; the old one only fills a gap, and is carried on to
            // later looks this way.
            if (!board.serial)
                board.serial = before->serial;
        } else {
            events.push_back(WatchEvent{WatchEvent::Kind::Added, board, {}});
        }
    }
    // Last, since the loops above compare with the old state and `before` points into boards_.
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

namespace {

// How long one wait for a hotplug event lasts before a stop is looked for.
constexpr std::chrono::milliseconds kStopCheck{100};

// One look of a watch, a command of its own: what changed since the last.
// Serial numbers cost an open each on USB, so they are read only for the
// boards new here.
std::vector<WatchEvent> watchLook(UsbLibrary& library, const WatchOptions& options, BoardWatch& watch)
{
    const CommandScope command(options.timeout);
    std::vector<Failure> problems;
    auto boards = chooseBoards(library, options.choice, options.choice.serial.has_value(), problems);
    if (!options.choice.serial &&
        std::any_of(boards.begin(), boards.end(), [&](const auto& board) { return !watch.known(board); })) {
        std::vector<Failure> ignored;   // the first listing's are the look's
        const auto withSerials = chooseBoards(library, options.choice, true, ignored);
        for (auto& board : boards)
            for (const auto& read : withSerials)
                if (sameBoard(read, board))
                    board.serial = read.serial;
    }
    return watch.look(std::move(boards), problems);
}

}  // namespace

int watchBoards(UsbLibrary& library, const WatchOptions& options)
{
    const StopSignals signals;
    // Asked first, so that a board that comes during the first look is
    // told of, not missed.
    const bool timed = !library.changesReported();
    BoardWatch watch;
    while (!stopRequested()) {
        const auto started = Clock::now();
        std::string lines;
        for (const auto& event : watchLook(library, options, watch))
            lines += options.json ? eventJson(event) : eventText(event);
        if (!lines.empty() && !writeNow(lines)) {
            // Whoever read the events is gone (| head -1): the end of the watch.
            if (errno == EPIPE)
                return kDone;
            cannotWrite();
            return kCommandFailed;
        }
        while (!stopRequested()) {
            if (readerGone())
                return kDone;
            if (timed && Clock::now() - started >= options.interval)
                break;
            const auto left = timeLeft(started + options.interval);
            if (library.waitForChange(timed ? std::min(left, kStopCheck) : kStopCheck))
                break;
        }
    }
    return kDone;
}

}  // namespace brenvo::cli

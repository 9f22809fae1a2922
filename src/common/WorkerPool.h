#pragma once

// Work on many boards side by side: a job per board on a few threads, each
// taking the next board when done with one, since a board's time goes on
// waiting for it or its server. Used wherever one call reaches many boards:
// brenvo-cli --all, and the listings that read each board's serial number
// over a connection of its own.

#include <cstddef>
#include <functional>

namespace brenvo {

// Calls job(i) once for each i below `count`, on at most `workers` threads,
// the caller's among them; one item runs on the caller's thread alone.
void runEach(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& job);

// How many workers `count` boards get.
std::size_t workersFor(std::size_t count);

// runEach for `count` boards on workersFor(count) threads, with room made
// beforehand in the descriptor table for a connection per board.
void forEachBoard(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace brenvo

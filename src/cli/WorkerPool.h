#pragma once

// Runs one job per item on a few threads, each taking the next item when done
// with one: the items' time goes on waiting for their boards or servers.

#include <cstddef>
#include <functional>

namespace brenvo::cli {

// Calls job(i) once for each i below `count`, on at most `workers` threads.
// One item runs on the caller's thread.
void runEach(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& job);

// How many workers `count` boards get in one command.
std::size_t workersFor(std::size_t count);

}  // namespace brenvo::cli

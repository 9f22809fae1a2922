#pragma once

// Runs one job per item on a few threads, each taking the next item when done
// with one: the items' time goes on waiting for their boards or servers.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace brenvo::cli {

// Calls job(i) once for each i below `count`, on at most `workers` threads.
// One item runs on the caller's thread.
inline void runEach(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& job)
{
    if (count == 1) {
        job(0);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    threads.reserve(std::min(count, workers));
    for (std::size_t w = 0; w < std::min(count, workers); ++w)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;)
                job(i);
        });
    for (auto& thread : threads)
        thread.join();
}

}  // namespace brenvo::cli

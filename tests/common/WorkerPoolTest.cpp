#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brenvo {
namespace {

TEST(WorkerPool, RunsEveryItemOnceOnAtMostItsWorkers)
{
    const struct {
        std::size_t items;
        std::size_t workers;
    } cases[] = {{1, 4}, {5, 1}, {5, 4}, {100, 4}, {100, 32}, {7, 7}, {3, 32}};
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> runs(c.items);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        runEach(c.items, c.workers, [&](std::size_t i) {
            ++runs[i];
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < c.items; ++i)
            EXPECT_EQ(runs[i], 1) << c.items << " items on " << c.workers << ", item " << i;
        EXPECT_LE(threads.size(), std::min(c.items, c.workers)) << c.items << " items on " << c.workers;
    }
    runEach(0, workersFor(0), [](std::size_t) { ADD_FAILURE() << "a job for no item"; });
}

// Every worker takes part: items that each wait for all the others to have
// started finish only if as many threads as workers run them at once.
TEST(WorkerPool, AllWorkersRunAtOnce)
{
    constexpr std::size_t kWorkers = 13;
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t started = 0;
    std::atomic<std::size_t> together{0};
    runEach(kWorkers, kWorkers, [&](std::size_t) {
        std::unique_lock lock(mutex);
        ++started;
        arrived.notify_all();
        if (arrived.wait_for(lock, std::chrono::seconds(10), [&] { return started == kWorkers; }))
            ++together;
    });
    EXPECT_EQ(together, kWorkers);
}

// One worker per board for a few, then one per four boards, never past 32.
TEST(WorkerPool, WorkersGrowWithTheBoardsUpToTheirCap)
{
    const struct {
        std::size_t boards;
        std::size_t workers;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {16, 16}, {17, 16}, {64, 16}, {65, 17}, {128, 32}, {1024, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(workersFor(c.boards), c.workers) << c.boards << " boards";
}

}  // namespace
}  // namespace brenvo

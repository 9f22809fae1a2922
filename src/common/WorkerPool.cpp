#include "WorkerPool.h"

#include "DescriptorTable.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace brenvo {

namespace {

// The workers' stacks, one mapping for all, each with a page below it that
// faults instead of overwriting its neighbour. A stack the C library makes
// is given back at the thread's end page by page (madvise), and one freed
// with munmap after each join: on a busy machine each of those interrupts
// every CPU the process runs on to flush its TLB. This mapping goes once,
// after the last join.
class Stacks {
public:
    // Far more than a worker's deepest call chain needs (a TLS handshake, a
    // name look-up); pages never touched cost nothing.
    static constexpr std::size_t kStackSize = 1024 * 1024;

    explicit Stacks(std::size_t count)
        : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), count_(count)
    {
        base_ = ::mmap(nullptr, count_ * (page_ + kStackSize), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base_ == MAP_FAILED)
            throw std::bad_alloc();
        for (std::size_t i = 0; i < count_; ++i)
            ::mprotect(static_cast<char*>(base_) + i * (page_ + kStackSize), page_, PROT_NONE);
    }
    ~Stacks() { ::munmap(base_, count_ * (page_ + kStackSize)); }
    Stacks(const Stacks&) = delete;
    Stacks& operator=(const Stacks&) = delete;

    void* stack(std::size_t i) const { return static_cast<char*>(base_) + i * (page_ + kStackSize) + page_; }

private:
    std::size_t page_;
    std::size_t count_;
    void* base_ = nullptr;
};

// A thread on a stack it is given, joined when this goes; one that could
// not be started (no memory, a thread limit) is simply not there.
class Worker {
public:
    Worker(void* stack, std::function<void()> body) : body_(std::move(body))
    {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstack(&attributes, stack, Stacks::kStackSize);
        started_ = pthread_create(&thread_, &attributes, &Worker::run, this) == 0;
        pthread_attr_destroy(&attributes);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker()
    {
        if (started_)
            pthread_join(thread_, nullptr);
    }

private:
    static void* run(void* self)
    {
        static_cast<Worker*>(self)->body_();
        return nullptr;
    }

    std::function<void()> body_;
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace

std::size_t workersFor(std::size_t count)
{
    // A worker's start and end (clone, its stack, the wake-ups) cost about
    // what a board's exchange does on loopback, so past a few boards each
    // worker takes four; a slow board still holds up at most three others.
    // The CPU count is no bound: the workers mostly wait, and fewer than 32
    // at 1,024 boards measured slower even on 4 CPUs (bench/PERFORMANCE-LOG.md).
    constexpr std::size_t kOneEachUpTo = 16;
    constexpr std::size_t kBoardsPerWorker = 4;
    constexpr std::size_t kMostWorkers = 32;
    const std::size_t shared = (count + kBoardsPerWorker - 1) / kBoardsPerWorker;
    return std::min(kMostWorkers, std::max(std::min(count, kOneEachUpTo), shared));
}

void runEach(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& job)
{
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < count;)
            job(i);
    };
    // The caller is worker 0, and worker w starts workers 2w+1 and 2w+2
    // before it takes items: a start costs tens of microseconds, and so the
    // starts run side by side instead of one after another on the caller.
    // Should one fail to start, the others take its items.
    const std::size_t threads = std::min(count, workers);
    if (threads <= 1) {   // no stacks to map for the caller alone
        work();
        return;
    }
    const Stacks stacks(threads - 1);   // outlives the workers: they are joined first
    const std::function<void(std::size_t)> serve = [&](std::size_t w) {
        std::unique_ptr<Worker> children[2];
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t child = 2 * w + 1 + c;
            if (child < threads)
                children[c] = std::make_unique<Worker>(stacks.stack(child - 1), [&serve, child] { serve(child); });
        }
        work();
    };
    serve(0);
}

void forEachBoard(std::size_t count, const std::function<void(std::size_t)>& job)
{
    const std::size_t workers = workersFor(count);
    // A board's connection may stay open until the end of the command (an
    // import kept for the open that follows): room for them all.
    if (count > 1)
        reserveDescriptors(count + workers);
    runEach(count, workers, job);
}

}  // namespace brenvo

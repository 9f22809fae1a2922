#pragma once

// A pcap file written as the work goes on. Records are gathered in a buffer
// and written out whole by a thread of its own, when the buffer passes a size
// or has waited a short while, and when the file is closed, so a process that
// dies leaves a file that reads up to its last whole record, and a transfer
// costs no system call. Whoever adds records never waits for the file: when
// it takes less than comes (a FIFO whose reader stalls), what the buffer
// cannot hold is dropped and counted, and closing waits only a moment for it.

#include "UniqueFd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brenvo::capture {

class CaptureFile {
public:
    // Large enough that a steady stream costs the writer few wake-ups: each
    // is two switches of threads, paid by the exchanges when both share a CPU.
    static constexpr std::size_t kFlushSize = 1024 * 1024;
    static constexpr std::chrono::milliseconds kFlushDelay{100};
    // What waits for the file at most, besides what is being written.
    static constexpr std::size_t kBufferLimit = 8 * 1024 * 1024;
    // How long closing gives a slow reader to take what is left.
    static constexpr std::chrono::milliseconds kCloseWait{500};
    // Dropped records are told at most this often, and once more at the end.
    static constexpr std::chrono::seconds kDropReportInterval{1};

    // Told when the file stops taking data (a full disk, say), once, and of
    // the records dropped.
    using Report = std::function<void(const std::string& line)>;
    // Told when the file is a FIFO that no program reads yet, before
    // create() waits for one.
    using Waiting = std::function<void()>;

    // Creates (or truncates) the file and writes its header; null with the
    // reason in `error` when it cannot be written. A FIFO that no program
    // reads is such a file, unless `waiting` is given.
    static std::unique_ptr<CaptureFile> create(const std::string& path, std::string& error,
                                               Report report = {}, Waiting waiting = {});
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Adds whole records, as appendRecord() made them.
    void append(const std::vector<std::uint8_t>& records);
    // Adds `records` whole records, `size` bytes in all, which `fill` writes
    // at the pointer it is given: in place, so a record is made once. It runs
    // under the buffer's lock, so it must be brief and cannot fail.
    template <typename Fill>
    void append(std::size_t size, std::size_t records, Fill&& fill)
    {
        appendNumbered(size, records, 0, [&fill](std::uint8_t* at, std::uint64_t) { fill(at); });
    }
    // The same, `fill` given besides the first of `numbers` numbers taken as
    // number() takes them, under the same lock: numbering what is appended
    // costs no atomic operation of its own. Taken even when the records are
    // dropped.
    template <typename Fill>
    void appendNumbered(std::size_t size, std::size_t records, std::uint64_t numbers, Fill&& fill)
    {
        if (failed_.load(std::memory_order_relaxed))
            return;
        bool wake = false;
        {
            std::lock_guard lock(bufferMutex_);
            const auto first = nextNumber_;
            nextNumber_ += numbers;
            std::uint8_t* at = room(size, records, wake);
            if (at == nullptr)
                return;
            fill(at, first);
        }
        if (wake)
            wake_.notify_one();
    }
    // The first of `count` numbers after those taken before, from 1: for
    // whoever names what it appends (a recorder its transfers).
    std::uint64_t number(std::uint64_t count);

    const std::string& path() const { return path_; }
    // Records dropped so far because the file did not keep up.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    // Bytes that grow without being zeroed first: whatever grows them writes them.
    template <typename T>
    struct Uninitialized : std::allocator<T> {
        template <typename U>
        struct rebind {
            using other = Uninitialized<U>;
        };
        template <typename U>
        void construct(U* at) noexcept
        {
            ::new (static_cast<void*>(at)) U;
        }
        template <typename U, typename... Args>
        void construct(U* at, Args&&... args)
        {
            ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
        }
    };
    using Buffer = std::vector<std::uint8_t, Uninitialized<std::uint8_t>>;

    CaptureFile(std::string path, UniqueFd fd, Report report);
    // Under bufferMutex_: room for `size` more bytes at the buffer's end, or
    // null when the limit leaves none (the `records` then counted dropped);
    // `wake` says whether the flusher must be woken for them.
    std::uint8_t* room(std::size_t size, std::size_t records, bool& wake);
    void flushLoop();
    // Writes `out` (whole records) to the file; false once the file stopped
    // taking data, or gave up at the close.
    bool writeOut(std::span<const std::uint8_t> out);
    // Waits a moment for the file to take more; false once closing has
    // waited long enough.
    bool waitWritable();
    void reportDropped(bool last);

    std::string path_;
    UniqueFd fd_;
    Report report_;
    std::mutex bufferMutex_;
    std::condition_variable wake_;
    Buffer buffer_;
    std::uint64_t nextNumber_ = 1;          // under bufferMutex_
    bool stopping_ = false;                 // under bufferMutex_
    bool idle_ = false;                     // the flusher waits without a time-out; under bufferMutex_
    std::atomic<bool> closing_{false};      // the same, for the writing thread to look at unlocked
    std::atomic<bool> failed_{false};       // the file stopped taking data; said once
    std::atomic<std::uint64_t> dropped_{0};
    // The writing thread's own.
    std::uint64_t droppedTold_ = 0;
    std::chrono::steady_clock::time_point lastDropReport_{};
    std::chrono::steady_clock::time_point giveUpAt_ = std::chrono::steady_clock::time_point::max();
    std::uint64_t fileSize_ = 0;            // what of the file is whole records
    bool gaveUp_ = false;                   // closing stopped waiting for the reader
    std::thread flusher_;
};

}  // namespace brenvo::capture

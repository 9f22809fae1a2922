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
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace brenvo::capture {

class CaptureFile {
public:
    // Large enough that a steady stream costs the writer few wake-ups.
    static constexpr std::size_t kFlushSize = 256 * 1024;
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

    // Adds whole records, as appendRecord() made them, or given in pieces
    // that together are whole records.
    void append(const std::vector<std::uint8_t>& records);
    void append(std::initializer_list<std::span<const std::uint8_t>> pieces);

    const std::string& path() const { return path_; }
    // Records dropped so far because the file did not keep up.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    CaptureFile(std::string path, UniqueFd fd, Report report);
    void flushLoop();
    // Writes `out` (whole records) to the file; false once the file stopped
    // taking data, or gave up at the close.
    bool writeOut(const std::vector<std::uint8_t>& out);
    // Waits a moment for the file to take more; false once closing has
    // waited long enough.
    bool waitWritable();
    void reportDropped(bool last);

    std::string path_;
    UniqueFd fd_;
    Report report_;
    std::mutex bufferMutex_;
    std::condition_variable wake_;
    std::vector<std::uint8_t> buffer_;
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

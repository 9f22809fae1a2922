#pragma once

// A pcap file written as the work goes on. Records are gathered in a buffer
// and written out whole, when the buffer passes a size or has waited a short
// while, and when the file is closed, so a process that dies leaves a file that
// reads up to its last whole record, and a transfer costs no system call.

#include "UniqueFd.h"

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
    static constexpr std::size_t kFlushSize = 64 * 1024;
    static constexpr std::chrono::milliseconds kFlushDelay{100};

    // Told, once, when the file stops taking data (a full disk, say).
    using Report = std::function<void(const std::string& line)>;

    // Creates (or truncates) the file and writes its header; null with the
    // reason in `error` when it cannot be written.
    static std::unique_ptr<CaptureFile> create(const std::string& path, std::string& error,
                                               Report report = {});
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Adds whole records, as appendRecord() made them, or given in pieces
    // that together are whole records.
    void append(const std::vector<std::uint8_t>& records);
    void append(std::initializer_list<std::span<const std::uint8_t>> pieces);
    // Writes out what is buffered now.
    void flush();

    const std::string& path() const { return path_; }

private:
    CaptureFile(std::string path, UniqueFd fd, Report report);
    void flushLoop();

    std::string path_;
    UniqueFd fd_;
    Report report_;
    // Held while a buffer is written, so buffers reach the file in order.
    std::mutex writeMutex_;
    std::mutex bufferMutex_;
    std::condition_variable wake_;
    std::vector<std::uint8_t> buffer_;
    bool stopping_ = false;
    bool failed_ = false;   // the file stopped taking data; said once
    std::thread flusher_;
};

}  // namespace brenvo::capture

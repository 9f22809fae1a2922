#include "CaptureFile.h"

#include "Deadline.h"
#include "UsbmonRecord.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvo::capture {

// A capture runs as long as it is left to: its file must be able to grow past
// 2 GiB and be cut back to its last whole record there (ftruncate), which a
// 32-bit off_t (armhf without large file support) refuses or gets wrong.
static_assert(sizeof(off_t) >= 8, "capture files need 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace {

// Writes all of it to a file just opened; false with errno set when it refuses.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// How often a writer stuck on a full FIFO looks whether it is closing.
constexpr std::chrono::milliseconds kPollSlice{100};

}  // namespace

std::unique_ptr<CaptureFile> CaptureFile::create(const std::string& path, std::string& error,
                                                 Report report, Waiting waiting)
{
    struct stat status{};
    const bool fifo = ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    // Non-blocking, so that a FIFO without a reader is told at once, and a
    // full one never holds the writer past the close.
    const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | (fifo ? 0 : O_CREAT | O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, 0644));
    if (!fd && fifo && errno == ENXIO) {
        if (!waiting) {
            error = "no program is reading " + path;
            return nullptr;
        }
        waiting();
        // As long as it takes; a signal ends the wait with the program.
        fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (fd)
            ::fcntl(fd.fd(), F_SETFL, ::fcntl(fd.fd(), F_GETFL) | O_NONBLOCK);
    }
    if (!fd) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    const auto header = fileHeader();
    if (!writeAll(fd.fd(), header.data(), header.size())) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<CaptureFile>(new CaptureFile(path, std::move(fd), std::move(report)));
}

CaptureFile::CaptureFile(std::string path, UniqueFd fd, Report report)
    : path_(std::move(path)), fd_(std::move(fd)), report_(std::move(report)), fileSize_(kFileHeaderSize)
{
    buffer_.reserve(kFlushSize * 2);
    flusher_ = std::thread([this] { flushLoop(); });
}

CaptureFile::~CaptureFile()
{
    {
        std::lock_guard lock(bufferMutex_);
        stopping_ = true;
        closing_ = true;
    }
    wake_.notify_all();
    flusher_.join();
}

void CaptureFile::append(const std::vector<std::uint8_t>& records)
{
    std::size_t count = 0;
    wholeRecords(records.data(), records.size(), count);
    append(records.size(), count, [&records](std::uint8_t* at) { std::memcpy(at, records.data(), records.size()); });
}

std::uint64_t CaptureFile::number(std::uint64_t count)
{
    std::lock_guard lock(bufferMutex_);
    const auto first = nextNumber_;
    nextNumber_ += count;
    return first;
}

std::uint8_t* CaptureFile::room(std::size_t size, std::size_t records, bool& wake)
{
    const auto before = buffer_.size();
    if (before + size > kBufferLimit) {
        dropped_.fetch_add(records, std::memory_order_relaxed);
        return nullptr;
    }
    buffer_.resize(before + size);
    // The flusher is woken when the buffer fills, and when something comes
    // while it sleeps without a time-out: a wake-up is a system call and a
    // switch of threads.
    wake = (before == 0 && idle_) || (before < kFlushSize && buffer_.size() >= kFlushSize);
    return buffer_.data() + before;
}

void CaptureFile::flushLoop()
{
    // A reader that went away, or a file past the size limit, is an error of
    // write() here, not a signal that ends the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    sigaddset(&signals, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Buffer out;
    out.reserve(kFlushSize * 2);
    std::unique_lock lock(bufferMutex_);
    // Whether the last wait ended with something to write: while records
    // keep coming, the next wait is timed from the start, so that adding to
    // an empty buffer needs no wake-up.
    bool busy = false;
    for (;;) {
        if (!busy) {
            idle_ = true;
            wake_.wait(lock, [this] { return stopping_ || !buffer_.empty(); });
            idle_ = false;
        }
        // Something waits, or is likely to: give it the delay to gather
        // company, unless the buffer fills first.
        if (!stopping_)
            wake_.wait_for(lock, kFlushDelay, [this] { return stopping_ || buffer_.size() >= kFlushSize; });
        busy = !buffer_.empty();
        const bool last = stopping_;
        std::swap(out, buffer_);
        lock.unlock();
        if (!out.empty() && !failed_.load(std::memory_order_relaxed) && !writeOut(out))
            failed_ = true;
        else if (!out.empty() && gaveUp_) {
            std::size_t records = 0;
            wholeRecords(out.data(), out.size(), records);
            dropped_.fetch_add(records, std::memory_order_relaxed);
        }
        out.clear();
        reportDropped(last);
        if (last)
            return;
        lock.lock();
    }
}

bool CaptureFile::writeOut(std::span<const std::uint8_t> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd_.fd(), out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (waitWritable())
                continue;
            // Closing has waited long enough: what the reader did not take is dropped.
            std::size_t written = 0;
            std::size_t all = 0;
            wholeRecords(out.data(), done, written);
            wholeRecords(out.data(), out.size(), all);
            dropped_.fetch_add(all - written, std::memory_order_relaxed);
            gaveUp_ = true;
            return false;
        }
        const int problem = n == 0 ? EIO : errno;
        // Back to the last whole record, so that the file reads to its end
        // (a FIFO cannot be, and refuses).
        std::size_t records = 0;
        [[maybe_unused]] const int cut = ::ftruncate(fd_.fd(), static_cast<off_t>(fileSize_ + wholeRecords(out.data(), done, records)));
        if (report_)
            report_("capture " + path_ + ": writing failed, the capture stops here: " + std::strerror(problem));
        return false;
    }
    fileSize_ += out.size();
    return true;
}

bool CaptureFile::waitWritable()
{
    const auto now = std::chrono::steady_clock::now();
    if (closing_.load() && giveUpAt_ == std::chrono::steady_clock::time_point::max())
        giveUpAt_ = now + kCloseWait;
    if (now >= giveUpAt_)
        return false;
    reportDropped(false);
    pollfd writable{fd_.fd(), POLLOUT, 0};
    ::poll(&writable, 1, pollWait(giveUpAt_, kPollSlice));
    return true;
}

void CaptureFile::reportDropped(bool last)
{
    // Once closing, the rest is told in one line at the end.
    const auto dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == droppedTold_ || !report_ || (closing_.load() && !last))
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - lastDropReport_ < kDropReportInterval)
        return;
    report_("capture: " + std::to_string(dropped - droppedTold_) + " records dropped, the reader is not keeping up");
    droppedTold_ = dropped;
    lastDropReport_ = now;
}

}  // namespace brenvo::capture

#include "CaptureFile.h"

#include "UsbmonRecord.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace brenvo::capture {

// A capture runs as long as it is left to: its file must be able to grow past
// 2 GiB, which a 32-bit off_t (armhf without large file support) refuses.
static_assert(sizeof(off_t) >= 8, "capture files need 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace {

// Writes all of it; false with errno set when the file refuses.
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

// A buffer that has grown this far is written by the thread adding to it,
// so that a file slower than the transfers cannot make it grow without bound.
constexpr std::size_t kInlineFlushSize = 16 * CaptureFile::kFlushSize;

}  // namespace

std::unique_ptr<CaptureFile> CaptureFile::create(const std::string& path, std::string& error,
                                                 Report report)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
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
    : path_(std::move(path)), fd_(std::move(fd)), report_(std::move(report))
{
    buffer_.reserve(kFlushSize * 2);
    flusher_ = std::thread([this] { flushLoop(); });
}

CaptureFile::~CaptureFile()
{
    {
        std::lock_guard lock(bufferMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    flusher_.join();
    flush();
}

void CaptureFile::append(const std::vector<std::uint8_t>& records)
{
    append({std::span<const std::uint8_t>(records)});
}

void CaptureFile::append(std::initializer_list<std::span<const std::uint8_t>> pieces)
{
    bool full = false;
    bool overfull = false;
    {
        std::lock_guard lock(bufferMutex_);
        const auto before = buffer_.size();
        for (const auto& piece : pieces)
            buffer_.insert(buffer_.end(), piece.begin(), piece.end());
        // The flusher is woken once when there is something to time, and
        // once when the buffer fills: a wake-up is a system call.
        full = before == 0 || (before < kFlushSize && buffer_.size() >= kFlushSize);
        overfull = buffer_.size() >= kInlineFlushSize;
    }
    if (overfull)
        flush();
    else if (full)
        wake_.notify_one();
}

void CaptureFile::flush()
{
    std::lock_guard writing(writeMutex_);
    std::vector<std::uint8_t> out;
    {
        std::lock_guard lock(bufferMutex_);
        if (buffer_.empty())
            return;
        out.reserve(kFlushSize * 2);
        std::swap(out, buffer_);
    }
    if (failed_)
        return;
    if (!writeAll(fd_.fd(), out.data(), out.size())) {
        failed_ = true;
        if (report_)
            report_("capture " + path_ + ": writing failed, the capture stops here: " + std::strerror(errno));
    }
}

void CaptureFile::flushLoop()
{
    std::unique_lock lock(bufferMutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !buffer_.empty(); });
        if (stopping_)
            return;
        // Something waits: give it the delay to gather company, unless the
        // buffer fills first.
        wake_.wait_for(lock, kFlushDelay,
                       [this] { return stopping_ || buffer_.size() >= kFlushSize; });
        if (stopping_)
            return;
        lock.unlock();
        flush();
        lock.lock();
    }
}

}  // namespace brenvo::capture

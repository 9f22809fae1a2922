// What capturing costs: the addition exchange with a capture going, against
// the same exchange not capturing plus the least that writing the same bytes
// to the same file system costs (copied into a buffer, one write(2) per
// 64 KiB), and against the exchange alone; interleaved, on the virtual board
// and over USB/IP.
#include "BenchmarkNames.h"
#include "BoardCommands.h"
#include "Interleaved.h"
#include "Registration.h"
#include "Servers.h"
#include "UniqueFd.h"
#include "UsbLibrary.h"
#include "sources/usbip/UsbipSource.h"
#include "sources/virtual/VirtualSource.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brenvo::bench {

namespace {

// A capture file in the temporary folder, removed when the benchmark ends.
class CaptureFilePath {
public:
    explicit CaptureFilePath(const char* kind)
        : path_((std::filesystem::temp_directory_path() /
                 ("brenvo-bench-" + std::string(kind) + "-" + std::to_string(::getpid()) + ".pcap")).string())
    {
    }
    ~CaptureFilePath() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One addition on the pipes, its sum checked; `a` changes from one to the next.
bool exchange(BoardPipes& pipes, std::uint8_t& a, std::string& error)
{
    ++a;
    const auto result = pipes.add(a, 7);
    if (result.ok() && result.sum == board::additionAnswer(a, 7))
        return true;
    error = "exchange failed (last error " + std::to_string(result.lastError) + ")";
    return false;
}

Contender exchangeOn(const char* counter, BoardPipes& pipes)
{
    return {counter, timed([&pipes, a = std::uint8_t{0}](std::string& error) mutable {
                return exchange(pipes, a, error);
            })};
}

constexpr std::size_t kWriteSize = 64 * 1024;

// The floor's writer: each exchange's bytes copied into a buffer, the buffer
// written with one write(2) whenever 64 KiB are waiting.
class BufferedWriter {
public:
    BufferedWriter(const std::string& path, std::vector<std::uint8_t> exchangeBytes)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), bytes_(std::move(exchangeBytes))
    {
        buffer_.reserve(kWriteSize + bytes_.size());
    }

    bool opened() const { return static_cast<bool>(fd_); }

    bool add()
    {
        buffer_.insert(buffer_.end(), bytes_.begin(), bytes_.end());
        if (buffer_.size() < kWriteSize)
            return true;
        if (::write(fd_.fd(), buffer_.data(), kWriteSize) != static_cast<ssize_t>(kWriteSize))
            return false;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(kWriteSize));
        return true;
    }

private:
    UniqueFd fd_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> buffer_;
};

// The size of a file once its writer has been idle long enough to flush it
// (the capture writes what waits 0.1 s after it came).
off_t settledSize(const std::string& path)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// The bytes the capture writes for one exchange, as it wrote them for the
// last of `count` exchanges on `pipes`; empty if they did not settle evenly.
std::vector<std::uint8_t> bytesOfOneExchange(const std::string& path, BoardPipes& pipes, int count)
{
    const auto before = settledSize(path);
    for (int i = 0; i < count; ++i)
        if (!pipes.add(1, 2).ok())
            return {};
    const auto after = settledSize(path);
    if (before < 0 || after <= before || (after - before) % count != 0)
        return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>((after - before) / count));
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const bool read = fd && ::pread(fd.fd(), bytes.data(), bytes.size(), after - static_cast<off_t>(bytes.size())) ==
                               static_cast<ssize_t>(bytes.size());
    if (!read)
        bytes.clear();
    return bytes;
}

Contender exchangeAndWrite(BoardPipes& pipes, BufferedWriter& writer)
{
    return {names::kCaptureFloorExchangeNs, timed([&pipes, &writer, a = std::uint8_t{0}](std::string& error) mutable {
                if (!exchange(pipes, a, error))
                    return false;
                if (writer.add())
                    return true;
                error = std::string("write: ") + std::strerror(errno);
                return false;
            })};
}

// Runs the exchange on two libraries made alike, the first capturing.
void captureOnAgainstOff(benchmark::State& state, std::unique_ptr<UsbLibrary> capturing,
                         std::unique_ptr<UsbLibrary> plain)
{
    const CaptureFilePath file("capture");
    const CaptureFilePath floorFile("capture-floor");
    std::string error;
    if (!capturing->captureTo(file.path(), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::unique_ptr<BoardPipes> pipes[2];
    UsbLibrary* libraries[2] = {capturing.get(), plain.get()};
    for (int i = 0; i < 2; ++i) {
        if (libraries[i]->deviceCount(board::kDeviceSelector) < 1) {
            state.SkipWithError("no board counted");
            return;
        }
        pipes[i] = std::make_unique<BoardPipes>(*libraries[i], 0);
        if (!pipes[i]->opened().ok()) {
            state.SkipWithError("pipes did not open");
            return;
        }
    }
    auto bytes = bytesOfOneExchange(file.path(), *pipes[0], 1000);
    if (bytes.empty()) {
        state.SkipWithError("the capture's bytes per exchange did not settle");
        return;
    }
    state.counters[names::kCaptureBytesPerExchange] = static_cast<double>(bytes.size());
    BufferedWriter writer(floorFile.path(), std::move(bytes));
    if (!writer.opened()) {
        state.SkipWithError(("cannot write " + floorFile.path()).c_str());
        return;
    }
    runInterleaved(state, {exchangeOn(names::kCaptureOnExchangeNs, *pipes[0]),
                           exchangeOn(names::kCaptureOffExchangeNs, *pipes[1]),
                           exchangeAndWrite(*pipes[1], writer)});
}

// Each call makes a source of its own, so the two contenders share no source.
std::unique_ptr<UsbLibrary> virtualLibrary()
{
    return std::make_unique<UsbLibrary>(std::make_unique<VirtualSource>());
}

void virtualCapture(benchmark::State& state)
{
    captureOnAgainstOff(state, virtualLibrary(), virtualLibrary());
}

void usbipCapture(benchmark::State& state)
{
    try {
        // A server each, as alike as two can be.
        const auto capturingBoard = startBoardServer();
        // Both server objects stay in scope until the comparison has returned and its libraries
        // are gone.
        const auto plainBoard = startBoardServer();
        captureOnAgainstOff(state,
                            std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", capturingBoard.port)),
                            std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", plainBoard.port)));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

}  // namespace

// Wall time is used because the USB/IP exchange mostly waits on another process, which this one's
// CPU time would miss.
void registerCaptureBenchmarks()
{
    benchmark::RegisterBenchmark(names::kVirtualCapture, virtualCapture)->UseRealTime();
    benchmark::RegisterBenchmark(names::kUsbipCapture, usbipCapture)->UseRealTime();
}

}  // namespace brenvo::bench

// What capturing costs: the addition exchange with a capture going and
// without, interleaved, on the virtual board and over USB/IP.
#include "BenchmarkNames.h"
#include "BoardCommands.h"
#include "Interleaved.h"
#include "Registration.h"
#include "Servers.h"
#include "UsbLibrary.h"
#include "sources/usbip/UsbipSource.h"
#include "sources/virtual/VirtualSource.h"

#include <benchmark/benchmark.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace brenvo::bench {

namespace {

// A capture file in the temporary folder, removed when the benchmark ends.
class CaptureFilePath {
public:
    CaptureFilePath()
        : path_((std::filesystem::temp_directory_path() /
                 ("brenvo-bench-capture-" + std::to_string(::getpid()) + ".pcap")).string())
    {
    }
    ~CaptureFilePath() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Contender exchangeOn(const char* counter, BoardPipes& pipes)
{
    return {counter, timed([&pipes, a = std::uint8_t{0}](std::string& error) mutable {
                ++a;
                const auto result = pipes.add(a, 7);
                if (result.ok() && result.sum == board::additionAnswer(a, 7))
                    return true;
                error = "exchange failed (last error " + std::to_string(result.lastError) + ")";
                return false;
            })};
}

// Runs the exchange on two libraries made alike, the first capturing.
void captureOnAgainstOff(benchmark::State& state, std::unique_ptr<UsbLibrary> capturing,
                         std::unique_ptr<UsbLibrary> plain)
{
    const CaptureFilePath file;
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
    runInterleaved(state, {exchangeOn(names::kCaptureOnExchangeNs, *pipes[0]),
                           exchangeOn(names::kCaptureOffExchangeNs, *pipes[1])});
}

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
        const auto plainBoard = startBoardServer();
        captureOnAgainstOff(state,
                            std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", capturingBoard.port)),
                            std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", plainBoard.port)));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

}  // namespace

void registerCaptureBenchmarks()
{
    benchmark::RegisterBenchmark(names::kVirtualCapture, virtualCapture)->UseRealTime();
    benchmark::RegisterBenchmark(names::kUsbipCapture, usbipCapture)->UseRealTime();
}

}  // namespace brenvo::bench

#pragma once

#include "UsbApi.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::test {

// A scripted USB access library: records every call, answers what the case
// asks, and keeps track of which handles are open.
class FakeUsbApi final : public UsbApi {
public:
    enum class Op { Version, DeviceCount, Open, Read, Write, Close };

    struct Call {
        Op op{};
        std::uint32_t instance = 0;
        std::string selector{};
        std::optional<std::string> pipeName{};  // null pipe name: nullopt
        std::uint32_t direction = 0;
        std::uint32_t reserved = 0;
        PipeHandle handle = 0;  // open: the handle returned
        std::vector<std::uint8_t> data{};  // write: the bytes sent
        std::uint32_t length = 0;
        std::uint32_t timeoutMs = 0;
    };

    // Outcome of one scripted read or write. `count` unset means the whole
    // length asked for; a read stores `reply` into the caller's buffer.
    struct Io {
        std::uint32_t result = 1;
        std::optional<std::uint32_t> count{};
        std::uint32_t lastError = 0;
        std::vector<std::uint8_t> reply{};
    };

    std::uint32_t versionValue = 0;
    std::uint32_t deviceCountValue = 0;
    // Whether an open succeeds; by default every open does.
    std::function<bool(std::uint32_t instance, const char* pipeName, std::uint32_t direction)>
        opens = [](std::uint32_t, const char*, std::uint32_t) { return true; };
    // Consumed in order. With none left a write sends everything and a read
    // times out (121), as a board that never answers would.
    std::deque<Io> writes;
    std::deque<Io> reads;

    std::vector<Call> calls;

    std::vector<Call> callsOf(Op op) const;
    std::vector<std::vector<std::uint8_t>> written() const;
    std::size_t openHandleCount() const { return open_.size(); }
    // Reads, writes or closes of a handle that is not open (INVALID_HANDLE_VALUE
    // passed to close excepted), or I/O in the wrong direction.
    int misuseCount() const { return misuse_; }
    // Direction of an open handle, or nullopt.
    std::optional<std::uint32_t> directionOf(PipeHandle handle) const;

    std::uint32_t version() override;
    std::uint32_t deviceCount(const char* selector) override;
    PipeHandle open(std::uint32_t instance, const char* selector, const char* pipeName,
                    std::uint32_t direction, std::uint32_t reserved) override;
    std::uint32_t read(PipeHandle handle, void* buffer, std::uint32_t length, std::uint32_t* count,
                       std::uint32_t timeoutMs) override;
    std::uint32_t write(PipeHandle handle, const void* buffer, std::uint32_t length,
                        std::uint32_t* count, std::uint32_t timeoutMs) override;
    void close(PipeHandle handle) override;

private:
    void checkIo(PipeHandle handle, std::uint32_t direction);
    // The I/O's next scripted outcome, `usedUp` when the script is used up;
    // a failed one is the last error.
    Io nextIo(PipeHandle handle, std::uint32_t direction, std::deque<Io>& script, Io usedUp);

    std::map<PipeHandle, std::uint32_t> open_;  // handle -> direction
    PipeHandle nextHandle_ = 0x100;
    int misuse_ = 0;
};

}  // namespace brenvo::test

/*
 * Stands in for the USB access library by recording each call and answering from values and queues
 * the test sets beforehand. Reads and writes share one path: the call is recorded, the handle
 * checked, the next scripted outcome taken, and the result handed back. Opening and closing
 * maintain the map of live handles that those checks rely on. Wrong use is only counted, never
 * refused, so a test has to look at misuseCount() itself.
 */
#include "FakeUsbApi.h"

#include "LastError.h"

#include <algorithm>
#include <utility>

namespace brenvo::test {

std::vector<FakeUsbApi::Call> FakeUsbApi::callsOf(Op op) const
{
    std::vector<Call> matching;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(matching),
                 [op](const Call& call) { return call.op == op; });
    return matching;
}

// Includes writes that were scripted to fail, because write() records the bytes before it picks an
// outcome.
std::vector<std::vector<std::uint8_t>> FakeUsbApi::written() const
{
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto& call : callsOf(Op::Write))
        packets.push_back(call.data);
    return packets;
}

std::optional<std::uint32_t> FakeUsbApi::directionOf(PipeHandle handle) const
{
    const auto it = open_.find(handle);
    if (it == open_.end())
        return std::nullopt;
    return it->second;
}

std::uint32_t FakeUsbApi::version()
{
    calls.push_back({.op = Op::Version});
    return versionValue;
}

std::uint32_t FakeUsbApi::deviceCount(const char* selector)
{
    calls.push_back({.op = Op::DeviceCount, .selector = selector ? selector : ""});
    return deviceCountValue;
}

PipeHandle FakeUsbApi::open(std::uint32_t instance, const char* selector, const char* pipeName,
                            std::uint32_t direction, std::uint32_t reserved)
{
    Call call{.op = Op::Open,
              .instance = instance,
              .selector = selector ? selector : "",
              .direction = direction,
              .reserved = reserved};
    // A null pipe name stays nullopt, distinct from an empty one, whereas a null selector is
    // recorded as an empty string.
    if (pipeName)
        call.pipeName = pipeName;
    call.handle = INVALID_HANDLE_VALUE;
    if (opens(instance, pipeName, direction)) {
        // Handles count up from 0x100 and are not reused, so using one after its close is noticed
        // even if other pipes were opened since.
        call.handle = nextHandle_++;
        open_[call.handle] = direction;
    }
    // Recorded last so that the entry carries the handle returned, INVALID_HANDLE_VALUE for a
    // refused open.
    calls.push_back(call);
    return call.handle;
}

void FakeUsbApi::checkIo(PipeHandle handle, std::uint32_t direction)
{
    const auto actual = directionOf(handle);
    if (!actual || *actual != direction)
        ++misuse_;
}

std::uint32_t FakeUsbApi::read(PipeHandle handle, void* buffer, std::uint32_t length,
                               std::uint32_t* count, std::uint32_t timeoutMs)
{
    calls.push_back({.op = Op::Read, .handle = handle, .length = length, .timeoutMs = timeoutMs});
    // With the script used up, a read returns 0 with ERROR_SEM_TIMEOUT as last error, leaving
    // buffer and count untouched.
    const Io io = nextIo(handle, kDirectionIn, reads, Io{.result = 0, .lastError = ERROR_SEM_TIMEOUT});
    if (io.result == 0)
        return 0;
    // The copy is limited by the caller's buffer, but the count reported does not depend on the
    // reply: a 3-byte reply to a 64-byte read reports 64 unless the script sets count.
    const auto copied = std::min<std::size_t>(io.reply.size(), length);
    std::copy_n(io.reply.begin(), copied, static_cast<std::uint8_t*>(buffer));
    *count = io.count.value_or(length);
    return io.result;
}

std::uint32_t FakeUsbApi::write(PipeHandle handle, const void* buffer, std::uint32_t length,
                                std::uint32_t* count, std::uint32_t timeoutMs)
{
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    calls.push_back({.op = Op::Write,
                     .handle = handle,
                     .data = std::vector<std::uint8_t>(bytes, bytes + length),
                     .length = length,
                     .timeoutMs = timeoutMs});
    const Io io = nextIo(handle, kDirectionOut, writes, Io{});
    if (io.result == 0)
        return 0;
    *count = io.count.value_or(length);
    return io.result;
}

// Takes an outcome from the script even when the handle check fails, so misuse does not shift
// later outcomes. The last error is set only for result 0.
FakeUsbApi::Io FakeUsbApi::nextIo(PipeHandle handle, std::uint32_t direction, std::deque<Io>& script,
                                  Io usedUp)
{
    checkIo(handle, direction);
    Io io = std::move(usedUp);
    if (!script.empty()) {
        io = std::move(script.front());
        script.pop_front();
    }
    if (io.result == 0)
        SetLastError(io.lastError);
    return io;
}

void FakeUsbApi::close(PipeHandle handle)
{
    calls.push_back({.op = Op::Close, .handle = handle});
    // Closing the invalid handle is recorded but not counted; closing a handle twice is, as the
    // first close removed it from the map.
    if (handle == INVALID_HANDLE_VALUE)
        return;
    if (open_.erase(handle) == 0)
        ++misuse_;
}

}  // namespace brenvo::test

#pragma once

#include <cstdint>

namespace brenvo {

using PipeHandle = std::uint32_t;
inline constexpr PipeHandle INVALID_HANDLE_VALUE = 0xFFFFFFFFu;

// Pipe directions given to open.
inline constexpr std::uint32_t kDirectionOut = 0;  // write
inline constexpr std::uint32_t kDirectionIn = 1;   // read

// The USB access library: the six operations the window uses. Failures of read
// and write return 0 and leave the reason in the calling thread's last-error
// value (LastError.h). The window takes this by reference so tests can hand it
// a scripted fake.
class UsbApi {
public:
    virtual ~UsbApi() = default;

    // Packed version: least significant byte is the major number, then minor,
    // patch and build.
    virtual std::uint32_t version() = 0;

    // Number of attached boards that match the selector ("vid_XXXX&pid_YYYY").
    virtual std::uint32_t deviceCount(const char* selector) = 0;

    // Opens a pipe of board `instance`. A null pipe name opens a probe handle
    // that only shows that the instance exists. Returns INVALID_HANDLE_VALUE on
    // failure.
    virtual PipeHandle open(std::uint32_t instance, const char* selector, const char* pipeName,
                            std::uint32_t direction, std::uint32_t reserved) = 0;

    // Nonzero on success, with the number of bytes moved stored in *count.
    virtual std::uint32_t read(PipeHandle handle, void* buffer, std::uint32_t length,
                               std::uint32_t* count, std::uint32_t timeoutMs) = 0;
    virtual std::uint32_t write(PipeHandle handle, const void* buffer, std::uint32_t length,
                                std::uint32_t* count, std::uint32_t timeoutMs) = 0;

    // Closing INVALID_HANDLE_VALUE or an unknown handle does nothing.
    virtual void close(PipeHandle handle) = 0;

    // Not one of the six: a write on `out` and the read of its answer on
    // `in`, which a library may send together to save the wait between them.
    // Nonzero when both succeeded; otherwise 0, *readFailed saying which call
    // failed and the last-error value as that call leaves it (*sent is set
    // when the write went). By default the two calls in turn.
    virtual std::uint32_t writeThenRead(PipeHandle out, const void* data, std::uint32_t length,
                                        std::uint32_t* sent, std::uint32_t writeTimeoutMs, PipeHandle in,
                                        void* buffer, std::uint32_t inLength, std::uint32_t* received,
                                        std::uint32_t readTimeoutMs, bool* readFailed)
    {
        *readFailed = false;
        if (write(out, data, length, sent, writeTimeoutMs) == 0)
            return 0;
        *readFailed = true;
        return read(in, buffer, inLength, received, readTimeoutMs);
    }
};

}  // namespace brenvo

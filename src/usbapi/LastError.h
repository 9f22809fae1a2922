#pragma once

#include <cstdint>

namespace brenvo {

// Last-error values, numbered like the system error codes that users of such
// boards already know from the original platform, so "Error Code N" reads the same.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;

// The calling thread's last-error value: set by the USB access library when a
// call fails, read by its caller right after.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t value);

// A short name for a last-error value, for traces and scripts: "timeout",
// "access_denied", ...; "error" for a value not in the list above.
const char* lastErrorName(std::uint32_t value);

}  // namespace brenvo

/*
 * Keeps one last-error number per thread and maps the known numbers to short fixed names. Nothing
 * here resets the number, so a thread reads back what it last stored, or success if it has stored
 * nothing.
 */
#include "LastError.h"

namespace brenvo {

namespace {
thread_local std::uint32_t lastError = ERROR_SUCCESS;
}

std::uint32_t GetLastError() { return lastError; }
void SetLastError(std::uint32_t value) { lastError = value; }

const char* lastErrorName(std::uint32_t value)
{
    switch (value) {
    case ERROR_SUCCESS:
        return "success";
    case ERROR_ACCESS_DENIED:
        return "access_denied";
    case ERROR_INVALID_HANDLE:
        return "invalid_handle";
    case ERROR_GEN_FAILURE:
        return "io_error";
    case ERROR_INVALID_PARAMETER:
        return "invalid_parameter";
    case ERROR_SEM_TIMEOUT:
        return "timeout";
    case ERROR_DEVICE_NOT_CONNECTED:
        return "not_connected";
    default:
        return "error";
    }
}

}  // namespace brenvo

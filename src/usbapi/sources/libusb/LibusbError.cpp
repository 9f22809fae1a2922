#include "LibusbError.h"

#include "LastError.h"
#include "LibusbLibrary.h"

#include <libusb.h>

#include <chrono>
#include <thread>

namespace brenvo {

std::uint32_t lastErrorFromLibusb(int libusbError)
{
    switch (libusbError) {
    case LIBUSB_SUCCESS:
        return ERROR_SUCCESS;
    case LIBUSB_ERROR_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:  // the device or its interface is no longer there
        return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_ACCESS:
    case LIBUSB_ERROR_BUSY:  // another program holds the interface
        return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_INVALID_PARAM:
        return ERROR_INVALID_PARAMETER;
    case LIBUSB_ERROR_PIPE:          // the endpoint stalled
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_OVERFLOW:      // the device sent more than a packet
    case LIBUSB_ERROR_INTERRUPTED:
    case LIBUSB_ERROR_NO_MEM:
    case LIBUSB_ERROR_NOT_SUPPORTED:
    case LIBUSB_ERROR_OTHER:
    default:
        return ERROR_GEN_FAILURE;
    }
}

bool unpluggedAfterError(libusb_device_handle* handle)
{
    // The configuration is read from sysfs, without bus traffic, and reads as
    // "no device" once the kernel has let the board go.
    constexpr auto kHubReportWait = std::chrono::milliseconds(500);
    const auto deadline = std::chrono::steady_clock::now() + kHubReportWait;
    for (;;) {
        int configuration = 0;
        if (libusb().libusb_get_configuration(handle, &configuration) == LIBUSB_ERROR_NO_DEVICE)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FailureReason reasonFromLibusb(int libusbError)
{
    switch (libusbError) {
    case LIBUSB_SUCCESS:
        return FailureReason::None;
    case LIBUSB_ERROR_TIMEOUT:
        return FailureReason::TimedOut;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return FailureReason::Gone;
    case LIBUSB_ERROR_ACCESS:
        return FailureReason::NoPermission;
    case LIBUSB_ERROR_BUSY:
        return FailureReason::ClaimedByProgram;
    case LIBUSB_ERROR_INVALID_PARAM:
        return FailureReason::InvalidRequest;
    default:
        return FailureReason::IoError;
    }
}

}  // namespace brenvo

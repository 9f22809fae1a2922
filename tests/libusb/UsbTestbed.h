#pragma once

#include "EmulatedBoard.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace brenvo::test {

// A umockdev testbed holding bus 1 with its root hub and emulated boards, as
// libusb finds them through sysfs, udev and usbfs. Only works inside a process
// started by umockdev-wrapper.
class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();

    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    // Why libusb would not see this testbed, or empty when it will.
    std::string emulationProblem() const;

    // Plugs a board into root port `port` of bus 1 (sysfs name 1-PORT). Device
    // numbers are handed out in plugging order, as the kernel does.
    // `sysfsDescriptors`: what sysfs shows instead of the board's own
    // descriptors (a board that misdescribes itself).
    EmulatedBoard& addBoard(int port, bool interruptEndpoints = false,
                            const std::optional<std::vector<std::uint8_t>>& sysfsDescriptors = std::nullopt);
    // Pulls a board out: it is gone from sysfs and udev (the object stays, so
    // a test can still look at its counters).
    void removeBoard(const EmulatedBoard& board);

    // The file that stands for a board's device node inside the testbed, and
    // the socket its ioctls travel through.
    std::string nodeFile(const EmulatedBoard& board) const;
    std::string ioctlSocket(const EmulatedBoard& board) const;

private:
    struct Plugged {
        std::unique_ptr<EmulatedBoard> board;
        std::string node;  // /dev/bus/usb/001/NNN
        std::string sysfsPath;
    };

    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    // Declared after the testbed pointer but torn down before it is released:
    // see the destructor.
    std::vector<Plugged> boards_;
    int nextDeviceNumber_ = 2;  // 1 is the root hub
};

// A USB device on bus 1 in umockdev's description format (as umockdev-record
// writes it), with its sysfs attributes and the descriptors libusb reads.
std::string deviceDescription(const std::string& sysfsPath, int deviceNumber, const std::string& vendor,
                              const std::string& product, const std::vector<std::uint8_t>& descriptors,
                              const std::string& speed);

// A testbed, or null with the reason in `problem` when libusb could not be
// driven against one in this process.
std::unique_ptr<UsbTestbed> makeTestbed(std::string& problem);

// Whether a test that cannot emulate USB must fail instead of skipping: under
// CI (CI=true), so the libusb path never goes untested there unnoticed.
bool emulationRequired();

// While alive, opening a board's node fails with EACCES on the calling thread,
// as on a system without the udev rule. As root, file permissions alone do not
// stop the thread, so it also takes an unprivileged file-system identity
// (setfsuid acts on the calling thread only). umockdev's preload library
// connects to the node's ioctl socket even when the open is refused, and
// gives up the whole process if it cannot, so the socket is opened to all.
class DeniedAccess {
public:
    DeniedAccess(const UsbTestbed& testbed, const EmulatedBoard& board);
    ~DeniedAccess();

    DeniedAccess(const DeniedAccess&) = delete;
    DeniedAccess& operator=(const DeniedAccess&) = delete;

    // False if the denial could not be set up (the reason is in `problem`).
    bool active() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

private:
    std::string file_;
    std::string socket_;
    mode_t mode_ = 0;
    mode_t socketMode_ = 0;
    bool changedIdentity_ = false;
    std::string problem_;
};

}  // namespace brenvo::test

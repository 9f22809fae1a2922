#pragma once

// What brenvo-gadget needs from the kernel's gadgetfs (module gadgetfs,
// drivers/usb/gadget/legacy/inode.c): the messages written to its files, the
// choice of endpoint files, owned handles for the mount and its directory; and
// the board's log.

#include "BoardDescriptors.h"
#include "BoardFirmware.h"
#include "LogQueue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvo::gadget {

// A directory this program created, removed again when this goes (if empty).
class CreatedDirectory {
public:
    CreatedDirectory() = default;
    explicit CreatedDirectory(std::string path) : path_(std::move(path)) {}
    CreatedDirectory(CreatedDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    CreatedDirectory& operator=(CreatedDirectory&&) = delete;
    ~CreatedDirectory();

private:
    std::string path_;
};

// A file system this program mounted, unmounted when this goes.
class Mount {
public:
    Mount() = default;
    explicit Mount(std::string target) : target_(std::move(target)) {}
    Mount(Mount&& other) noexcept : target_(std::exchange(other.target_, {})) {}
    Mount& operator=(Mount&&) = delete;
    ~Mount();

private:
    std::string target_;
};

// The message that gives ep0 the board: tag 0, the full-speed configuration,
// the high-speed one, then the device descriptor.
std::vector<std::uint8_t> deviceMessage();
// The message that enables one endpoint file: tag 1, then the endpoint's
// full-speed and high-speed descriptors, 7 bytes each as on the wire.
std::vector<std::uint8_t> endpointMessage(std::uint8_t address);

// The endpoint file for `address` among gadgetfs's files: on dummy_hcd
// "ep1out-bulk" and "ep1in-bulk", on dwc2 "ep1out" and "ep1in". The endpoint
// number must be the board's: numberless files (ep-a, ...) are not taken.
std::optional<std::string> endpointFile(const std::vector<std::string>& files, std::uint8_t address);

// Whether `controller`, a name in /sys/class/udc ("dummy_udc.0"), is the one
// behind the gadgetfs ep0 file `ep0File` ("dummy_udc", named after the gadget).
bool controllerMatches(std::string_view controller, std::string_view ep0File);

// Where gadgetfs is mounted, from a mount table's text (/proc/self/mounts).
std::optional<std::string> gadgetfsMountPoint(std::string_view mounts);
// Whether a file system type is listed in /proc/filesystems' text.
bool filesystemListed(std::string_view filesystems, std::string_view type);

// Queues a line in `log` for each LED change and addition of `firmware`
// ("board NAME: 2 + 3 = 5"). The firmware tells of them on the endpoint
// thread, which must never wait on the output, so the lines are only queued.
void logEvents(board::BoardFirmware& firmware, const std::string& name, LogQueue& log);

// The names in a directory, sorted; empty if it cannot be read.
std::vector<std::string> directoryEntries(const std::string& path);
// A file's whole text; empty if it cannot be read.
std::string readText(const std::string& path);

}  // namespace brenvo::gadget

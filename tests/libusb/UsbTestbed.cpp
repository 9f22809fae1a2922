#include "UsbTestbed.h"

#include "BoardProtocol.h"

#include <umockdev.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <stdexcept>

namespace brenvo::test {

namespace {

constexpr const char* kBusPath = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr uid_t kNobody = 65534;

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (const auto byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// A sysfs text attribute as the kernel writes it: with a trailing newline.
std::string attribute(const std::string& name, const std::string& value)
{
    const std::string withNewline = value + "\n";
    return "H: " + name + "=" + hex({withNewline.begin(), withNewline.end()}) + "\n";
}

// An id as sysfs writes it: four lower-case hexadecimal digits.
std::string threeDigits(int number)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03d", number);
    return text;
}

// A USB 2.0 root hub: one hub interface with its status-change endpoint.
const std::vector<std::uint8_t> kRootHubDescriptors = {
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b, 0x1d, 0x02, 0x00, 0x06, 0x01,
    0x03, 0x02, 0x01, 0x01,
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00,
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
};

}  // namespace

std::string deviceDescription(const std::string& sysfsPath, int deviceNumber,
                              const std::string& vendor, const std::string& product,
                              const std::vector<std::uint8_t>& descriptors, const std::string& speed)
{
    const std::string number = threeDigits(deviceNumber);
    return "P: " + sysfsPath + "\n" +
           "N: bus/usb/001/" + number + "\n" +
           "E: SUBSYSTEM=usb\n"
           "E: DEVTYPE=usb_device\n"
           "E: DRIVER=usb\n"
           "E: DEVNAME=/dev/bus/usb/001/" + number + "\n" +
           "E: BUSNUM=001\n"
           "E: DEVNUM=" + number + "\n" +
           "E: MAJOR=189\n"
           "E: MINOR=" + std::to_string(deviceNumber - 1) + "\n" +
           attribute("idVendor", vendor) + attribute("idProduct", product) +
           attribute("bConfigurationValue", "1") + attribute("bNumInterfaces", " 1") +
           attribute("busnum", "1") + attribute("devnum", std::to_string(deviceNumber)) +
           attribute("speed", speed) +
           "H: descriptors=" + hex(descriptors) + "\n";
}

std::string UsbTestbed::emulationProblem() const
{
    // Only meaningful once a testbed exists: the answer is taken from whether
    // /sys is redirected, and kept for the rest of the process.
    if (!umockdev_in_mock_environment())
        return "USB emulation needs this test to run under umockdev-wrapper "
               "(libumockdev-preload is not loaded)";
    return {};
}

UsbTestbed::UsbTestbed() : testbed_(umockdev_testbed_new())
{
    char* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
    // Like the real /sys and /dev, readable by everyone: a test that takes an
    // unprivileged identity (DeniedAccess) is then refused only the node itself.
    ::chmod(root_.c_str(), 0755);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(
            testbed_,
            deviceDescription(kBusPath, 1, "1d6b", "0002", kRootHubDescriptors, "480").c_str(),
            &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(testbed_);
        throw std::runtime_error("cannot add the root hub to the testbed: " + message);
    }
}

UsbTestbed::~UsbTestbed()
{
    // The testbed stops its worker, and with it the ioctl handlers, before the
    // boards they call into are freed.
    g_object_unref(testbed_);
    boards_.clear();
}

EmulatedBoard& UsbTestbed::addBoard(int port, bool interruptEndpoints,
                                    const std::optional<std::vector<std::uint8_t>>& sysfsDescriptors)
{
    // Serial numbers follow the port, as brenvo-board's follow the bus id.
    auto board = std::make_unique<EmulatedBoard>(interruptEndpoints,
                                                 board::serialNumber(static_cast<unsigned>(port - 1)));
    const int number = nextDeviceNumber_++;
    const std::string node = "/dev/bus/usb/001/" + threeDigits(number);
    GError* error = nullptr;
    // The handler goes first, so the node answers as soon as libusb can see it.
    if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), board->handler(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot attach the usbfs handler to " + node + ": " + message);
    }
    const std::string sysfsPath = std::string(kBusPath) + "/1-" + std::to_string(port);
    const std::string description =
        deviceDescription(sysfsPath, number, board::usbIdText(board::kVendorId), board::usbIdText(board::kProductId),
                          sysfsDescriptors.value_or(board->descriptors()), "12");
    if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot add a board to the testbed: " + message);
    }
    boards_.push_back(Plugged{std::move(board), node, "/sys" + sysfsPath});
    return *boards_.back().board;
}

void UsbTestbed::removeBoard(const EmulatedBoard& board)
{
    for (const auto& plugged : boards_)
        if (plugged.board.get() == &board) {
            // As the kernel does: the event first, while the device can still be looked up.
            umockdev_testbed_uevent(testbed_, plugged.sysfsPath.c_str(), "remove");
            umockdev_testbed_remove_device(testbed_, plugged.sysfsPath.c_str());
            return;
        }
    throw std::logic_error("board is not on this testbed");
}

std::string UsbTestbed::nodeFile(const EmulatedBoard& board) const
{
    for (const auto& plugged : boards_)
        if (plugged.board.get() == &board)
            return root_ + plugged.node;
    throw std::logic_error("board is not on this testbed");
}

std::string UsbTestbed::ioctlSocket(const EmulatedBoard& board) const
{
    return root_ + "/ioctl" + nodeFile(board).substr(root_.size());
}

std::unique_ptr<UsbTestbed> makeTestbed(std::string& problem)
{
    try {
        auto testbed = std::make_unique<UsbTestbed>();
        problem = testbed->emulationProblem();
        if (problem.empty())
            return testbed;
    } catch (const std::exception& error) {
        problem = error.what();
    }
    return nullptr;
}

bool emulationRequired()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

DeniedAccess::DeniedAccess(const UsbTestbed& testbed, const EmulatedBoard& board)
    : file_(testbed.nodeFile(board)), socket_(testbed.ioctlSocket(board))
{
    struct stat status{}, socketStatus{};
    if (::stat(file_.c_str(), &status) != 0 || ::stat(socket_.c_str(), &socketStatus) != 0) {
        problem_ = "cannot find the node " + file_ + " and its socket " + socket_;
        return;
    }
    mode_ = status.st_mode & 07777;
    socketMode_ = socketStatus.st_mode & 07777;
    if (::chmod(socket_.c_str(), 0777) != 0 || ::chmod(file_.c_str(), 0) != 0) {
        problem_ = "cannot chmod " + file_;
        return;
    }
    if (::geteuid() == 0) {
        ::setfsuid(kNobody);
        // setfsuid reports the previous identity; asking again shows whether it took.
        changedIdentity_ = static_cast<uid_t>(::setfsuid(kNobody)) == kNobody;
        if (!changedIdentity_)
            problem_ = "cannot take an unprivileged file-system identity";
    }
}

DeniedAccess::~DeniedAccess()
{
    if (changedIdentity_)
        ::setfsuid(0);
    if (mode_ != 0)
        ::chmod(file_.c_str(), mode_);
    if (socketMode_ != 0)
        ::chmod(socket_.c_str(), socketMode_);
}

}  // namespace brenvo::test

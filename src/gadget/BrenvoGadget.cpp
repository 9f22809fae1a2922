// brenvo-gadget: the board as a real USB device, through the kernel's gadgetfs,
// on a machine with a USB device controller (a Raspberry Pi Zero's dwc2, or
// dummy_hcd for testing).

#include "Ascii.h"
#include "BoardDescriptors.h"
#include "BoardFirmware.h"
#include "CommandLine.h"
#include "GadgetFs.h"
#include "LogQueue.h"
#include "UniqueFd.h"

#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace brenvo;
using namespace brenvo::gadget;
using namespace std::chrono_literals;

constexpr char kUdcClass[] = "/sys/class/udc";
constexpr char kDefaultMountPoint[] = "/dev/gadget";
// Interrupts a thread blocked in endpoint I/O: gadgetfs dequeues the request.
constexpr int kWakeSignal = SIGUSR1;

struct Options {
    std::string udc;
    std::string serial = board::serialNumber(0);
    bool muteReplies = false;
};

void printUsage(std::ostream& out)
{
    out << "Usage: brenvo-gadget [OPTION]...\n"
           "Presents a Brenvo board (USB 04d8:0011) to a USB host through this machine's\n"
           "USB device controller and the kernel's gadgetfs. Run as root.\n"
           "\n"
           "      --udc NAME      the device controller to use, a name in /sys/class/udc\n"
           "                      (default: the first one)\n"
           "      --serial TEXT   the board's serial number (default BRENVO0001)\n"
           "      --mute-replies  never answer reads on endpoint 1 (for testing hosts\n"
           "                      against a board that stopped responding)\n"
           "  -h, --help          show this help and exit\n"
           "      --version       show the version and exit\n"
           "\n"
           "It mounts gadgetfs on /dev/gadget unless it is mounted already, prints\n"
           "\"bound to UDC NAME\" once a host can see the board, then each LED change and\n"
           "each addition it answers. Ctrl-C (or SIGTERM) removes the board and unmounts\n"
           "what it mounted.\n";
}

std::string errorText(int error)
{
    return std::strerror(error);
}

// Endpoint 1 in both directions while the host has the board configured: one
// thread hands what arrives on OUT to the firmware, one sends its replies on IN.
class EndpointPump {
public:
    EndpointPump(UniqueFd out, UniqueFd in, board::BoardFirmware& firmware, bool muteReplies)
        : out_(std::move(out)), in_(std::move(in)), firmware_(firmware)
    {
        reader_ = std::thread([this] { readLoop(); });
        if (!muteReplies)
            writer_ = std::thread([this] { writeLoop(); });
    }
    EndpointPump(const EndpointPump&) = delete;
    EndpointPump& operator=(const EndpointPump&) = delete;

    // Stops both threads, then closes the endpoint files, which disables the endpoints.
    ~EndpointPump() { halt(); }

    // Stops both threads; the endpoints stay enabled until this goes.
    void halt()
    {
        stopping_ = true;
        for (auto* thread : {&reader_, &writer_}) {
            if (!thread->joinable())
                continue;
            auto& done = thread == &reader_ ? readerDone_ : writerDone_;
            // A signal that arrives just before the thread blocks is missed: repeat it.
            while (!done) {
                ::pthread_kill(thread->native_handle(), kWakeSignal);
                std::this_thread::sleep_for(2ms);
            }
            thread->join();
        }
    }

private:
    void readLoop()
    {
        std::uint8_t packet[board::kMaxPacket];
        while (!stopping_) {
            const auto n = ::read(out_.fd(), packet, sizeof packet);
            if (n >= 0) {
                firmware_.receive(packet, static_cast<std::size_t>(n));
                continue;
            }
            // Interrupted, or the endpoint was disabled by a bus reset; the next
            // SET_CONFIGURATION starts a new pump.
            if (errno != EINTR)
                break;
        }
        readerDone_ = true;
    }

    void writeLoop()
    {
        while (!stopping_) {
            const auto reply = firmware_.takeReply(50ms);
            if (!reply)
                continue;
            ssize_t n;
            do {
                n = ::write(in_.fd(), reply->data(), reply->size());
            } while (n < 0 && errno == EINTR && !stopping_);
            if (n < 0)
                break;
        }
        writerDone_ = true;
    }

    UniqueFd out_;
    UniqueFd in_;
    board::BoardFirmware& firmware_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> readerDone_{false};
    std::atomic<bool> writerDone_{false};
    std::thread reader_;
    std::thread writer_;
};

// The board on ep0: gadgetfs answers the device and configuration descriptor
// requests itself and hands the rest over as events.
class Gadget {
public:
    Gadget(std::string directory, UniqueFd ep0, const Options& options, const std::string& name, LogQueue& log)
        : directory_(std::move(directory)), ep0_(std::move(ep0)), options_(options)
    {
        logEvents(firmware_, name, log);
    }

    int ep0() const { return ep0_.fd(); }

    // Handles what ep0 has to say; false once ep0 is unusable.
    bool serviceEp0()
    {
        usb_gadgetfs_event events[5];
        const auto n = ::read(ep0_.fd(), events, sizeof events);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return true;
            std::cerr << "brenvo-gadget: reading ep0 failed: " << errorText(errno) << "\n";
            return false;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i) {
            switch (events[i].type) {
            case GADGETFS_SETUP:
                setup(events[i].u.setup);
                break;
            case GADGETFS_DISCONNECT:
                // A bus reset or an unplugged cable: the endpoints are gone.
                pump_.reset();
                break;
            case GADGETFS_CONNECT:
            case GADGETFS_SUSPEND:
            case GADGETFS_NOP:
                break;
            }
        }
        return true;
    }

    // As if the cable were pulled: the host sees the board go (closing ep0
    // unbinds it) while its endpoints are still enabled, so transfers in
    // flight end as "no device", not as I/O errors.
    void stop()
    {
        if (pump_)
            pump_->halt();
        ep0_.reset();
        pump_.reset();
    }

private:
    void setup(const usb_ctrlrequest& request)
    {
        const auto value = request.wValue;
        const auto length = request.wLength;
        if ((request.bRequestType & USB_TYPE_MASK) != USB_TYPE_STANDARD)
            return stall(request);
        switch (request.bRequest) {
        case USB_REQ_GET_DESCRIPTOR:
            if (request.bRequestType == USB_DIR_IN && (value >> 8) == board::kDescriptorString) {
                const auto text = board::stringDescriptor(static_cast<std::uint8_t>(value), options_.serial);
                if (!text.empty())
                    return answer(text, length);
            }
            break;
        case USB_REQ_SET_CONFIGURATION:
            if (request.bRequestType == USB_RECIP_DEVICE) {
                // gadgetfs passes on only the board's value or 0, and lets
                // neither be refused. A repeated one starts the endpoints afresh.
                pump_.reset();
                if (value == board::kConfigurationValue)
                    startEndpoints();
                return acknowledge();
            }
            break;
        case USB_REQ_SET_INTERFACE:
            if (request.bRequestType == USB_RECIP_INTERFACE && request.wIndex == board::kInterfaceNumber &&
                value == 0)
                return acknowledge();
            break;
        case USB_REQ_GET_INTERFACE:
            if (request.bRequestType == (USB_DIR_IN | USB_RECIP_INTERFACE) &&
                request.wIndex == board::kInterfaceNumber)
                return answer({0}, length);
            break;
        case USB_REQ_GET_STATUS:
            if (request.bRequestType == (USB_DIR_IN | USB_RECIP_INTERFACE))
                return answer({0, 0}, length);
            break;
        default:
            break;
        }
        stall(request);
    }

    void startEndpoints()
    {
        // What the previous host left unread is not for this one.
        while (firmware_.takeReply()) {
        }
        auto out = openEndpoint(board::kEndpointOut);
        auto in = openEndpoint(board::kEndpointIn);
        if (out && in)
            pump_.emplace(std::move(out), std::move(in), firmware_, options_.muteReplies);
    }

    UniqueFd openEndpoint(std::uint8_t address)
    {
        const auto file = endpointFile(directoryEntries(directory_), address);
        if (!file) {
            std::cerr << "brenvo-gadget: the controller has no endpoint file for endpoint "
                      << static_cast<int>(address & 0x0f) << ((address & 0x80) ? " IN" : " OUT")
                      << " in " << directory_ << "\n";
            return {};
        }
        const auto path = directory_ + "/" + *file;
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd) {
            std::cerr << "brenvo-gadget: cannot open " << path << ": " << errorText(errno) << "\n";
            return {};
        }
        const auto message = endpointMessage(address);
        if (::write(fd.fd(), message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
            std::cerr << "brenvo-gadget: cannot enable " << path << ": " << errorText(errno) << "\n";
            return {};
        }
        return fd;
    }

    void answer(const board::Descriptor& data, std::uint16_t length)
    {
        const auto size = std::min<std::size_t>(data.size(), length);
        if (::write(ep0_.fd(), data.data(), size) < 0)
            std::cerr << "brenvo-gadget: answering a request failed: " << errorText(errno) << "\n";
    }

    // The status stage of a request without data.
    void acknowledge()
    {
        std::uint8_t none = 0;
        if (::read(ep0_.fd(), &none, 0) < 0)
            std::cerr << "brenvo-gadget: acknowledging a request failed: " << errorText(errno) << "\n";
    }

    // gadgetfs stalls ep0 on I/O in the direction opposite to the request's.
    void stall(const usb_ctrlrequest& request)
    {
        std::uint8_t none = 0;
        if (request.bRequestType & USB_DIR_IN)
            (void)!::read(ep0_.fd(), &none, 0);
        else
            (void)!::write(ep0_.fd(), &none, 0);
    }

    std::string directory_;
    UniqueFd ep0_;
    const Options& options_;
    board::BoardFirmware firmware_;
    std::optional<EndpointPump> pump_;
};

int fail(const std::string& message)
{
    std::cerr << "brenvo-gadget: " << message << "\n";
    return 1;
}

bool printableAscii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), ascii::isPrint);
}

}  // namespace

// Each one's use and words are in main's handler below, and in printUsage.
constexpr OptionSpec kOptions[] = {
    {"mute-replies"},
    {"udc", 0, true},
    {"serial", 0, true},
};

int main(int argc, char** argv)
{
    Options options;
    const auto done = parseOptions(argc, argv, "brenvo-gadget", kOptions, printUsage, [&](const std::string& arg, const char* value) {
        if (arg == "--mute-replies") {
            options.muteReplies = true;
            return OptionUse::Taken;
        }
        if (arg == "--udc") {
            if (value == nullptr || *value == '\0' || std::strchr(value, '/') != nullptr) {
                std::cerr << "brenvo-gadget: --udc needs a controller name from " << kUdcClass << "\n";
                return OptionUse::Invalid;
            }
            options.udc = value;
            return OptionUse::Taken;
        }
        if (arg == "--serial") {
            if (value == nullptr || *value == '\0' || !printableAscii(value) ||
                std::strlen(value) > board::kMaxStringLength) {
                std::cerr << "brenvo-gadget: --serial needs 1 to " << board::kMaxStringLength
                          << " printable ASCII characters\n";
                return OptionUse::Invalid;
            }
            options.serial = value;
            return OptionUse::Taken;
        }
        return OptionUse::Taken;  // kOptions holds no other
    });
    if (done)
        return *done;

    if (::geteuid() != 0)
        return fail("must run as root: it mounts gadgetfs and drives the USB device controller");

    const auto controllers = directoryEntries(kUdcClass);
    if (controllers.empty())
        return fail(std::string("no USB device controller found in ") + kUdcClass +
                    ": load dummy_hcd or your board's UDC driver (on a Raspberry Pi: "
                    "dtoverlay=dwc2 in config.txt, then modprobe dwc2)");
    if (!options.udc.empty() &&
        std::find(controllers.begin(), controllers.end(), options.udc) == controllers.end()) {
        std::string known;
        for (const auto& c : controllers)
            known += (known.empty() ? "" : ", ") + c;
        return fail("no USB device controller " + options.udc + " in " + kUdcClass + " (there is: " +
                    known + ")");
    }

    // SIGINT and SIGTERM are taken through a signalfd by the main loop; every
    // thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    // No SA_RESTART: blocked endpoint I/O must return.
    setSignalHandler({kWakeSignal}, [](int) {});
    std::signal(SIGPIPE, SIG_IGN);

    // gadgetfs: mounted already (it allows one mount), or mounted here.
    std::optional<CreatedDirectory> createdDirectory;
    std::optional<Mount> mount;
    std::string directory;
    if (const auto mounted = gadgetfsMountPoint(readText("/proc/self/mounts"))) {
        directory = *mounted;
    } else {
        if (!filesystemListed(readText("/proc/filesystems"), "gadgetfs"))
            return fail("the gadgetfs file system is not available: load its module (modprobe gadgetfs)");
        directory = kDefaultMountPoint;
        if (::mkdir(directory.c_str(), 0755) == 0)
            createdDirectory.emplace(directory);
        else if (errno != EEXIST)
            return fail("cannot create " + directory + ": " + errorText(errno));
        if (::mount("none", directory.c_str(), "gadgetfs", 0, nullptr) != 0)
            return fail("cannot mount gadgetfs on " + directory + ": " + errorText(errno));
        mount.emplace(directory);
    }

    // gadgetfs names its one ep0 file after the first controller that was free
    // when it was mounted.
    std::string ep0File;
    std::string controller;
    for (const auto& name : directoryEntries(directory)) {
        for (const auto& c : controllers) {
            if (controllerMatches(c, name)) {
                ep0File = name;
                controller = c;
            }
        }
    }
    if (controller.empty())
        return fail("gadgetfs on " + directory + " offers no controller of " + kUdcClass +
                    " (is another program using it?)");
    if (!options.udc.empty() && options.udc != controller)
        return fail("gadgetfs serves the first free controller, " + controller + ", not " + options.udc +
                    ": unload the others, or bind " + controller + " to another gadget first");

    const auto ep0Path = directory + "/" + ep0File;
    UniqueFd ep0(::open(ep0Path.c_str(), O_RDWR | O_CLOEXEC));
    if (!ep0)
        return fail("cannot open " + ep0Path + ": " + errorText(errno) +
                    (errno == EBUSY ? " (another gadget program has it open)" : ""));
    const auto message = deviceMessage();
    if (::write(ep0.fd(), message.data(), message.size()) != static_cast<ssize_t>(message.size()))
        return fail("cannot bind the board to " + controller + ": " + errorText(errno) +
                    (errno == EBUSY ? " (the controller is in use by another gadget)" : ""));

    // Every line of standard output goes through the queue: the endpoint
    // thread that tells of an addition must never wait on the output.
    LogQueue log(STDOUT_FILENO);
    Gadget gadget(directory, std::move(ep0), options, controller, log);
    log.push("bound to UDC " + controller);
    log.publish();

    for (;;) {
        pollfd fds[] = {{gadget.ep0(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return fail(std::string("poll failed: ") + errorText(errno));
        }
        if (fds[1].revents & POLLIN)
            break;
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) && !gadget.serviceEp0())
            break;
    }
    // In reverse order of their making: the endpoints, ep0 (which unbinds the
    // board), the mount, the directory.
    gadget.stop();
    log.push("stopped");
    log.publish();
    return 0;
}

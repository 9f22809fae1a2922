/*
 * Runs one libusb context and turns the matching devices on it into boards to serve. The
 * constructor gathers libusb's descriptors in one epoll set and listens for departures. Events are
 * then handled either by the bus's own thread, in handleEvents(), or by a loop holding a
 * LoopEvents; threadHandles() decides between them, and pauseChanged_ announces what it depends
 * on. boards() makes a RealBoard for each new place and notes it in made_, where onHotplug() finds
 * a board that left, until forget() removes it.
 */
#include "UsbBus.h"

#include "RealBoard.h"

#include "BoardDescriptors.h"
#include "ConfigurationEndpoints.h"
#include "sources/libusb/LibusbDescriptors.h"
#include "sources/libusb/LibusbLibrary.h"
#include "sources/libusb/LibusbPosition.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>

namespace brenvo::exporting {

namespace {

// The 1 also drops the list's reference on each device, so a pointer taken from the list is good
// only while the list lives, unless something else holds a reference.
struct DeviceListFreer {
    void operator()(libusb_device** list) const { libusb().libusb_free_device_list(list, 1); }
};

// USB/IP speaks the kernel's speed numbers, one above libusb's from super speed on.
std::uint32_t usbipSpeed(int speed)
{
    // The kernel's 4 is wireless USB, which has no libusb counterpart: libusb's 4 (super) becomes
    // 5 and its 5 becomes 6. Any speed not named here is reported as 0, unknown.
    switch (speed) {
    case LIBUSB_SPEED_LOW:
        return 1;
    case LIBUSB_SPEED_FULL:
        return 2;
    case LIBUSB_SPEED_HIGH:
        return 3;
    case LIBUSB_SPEED_SUPER:
        return 5;
    case LIBUSB_SPEED_SUPER_PLUS:
        return 6;
    default:
        return 0;
    }
}

// The device's path in sysfs, as usbipd lists it.
std::string sysfsPath(const std::string& busId)
{
    const std::string link = "/sys/bus/usb/devices/" + busId;
    char resolved[PATH_MAX];
    // The entry is a symbolic link into the device tree. If it cannot be resolved, for instance
    // because the device has just gone, the unresolved path is used.
    if (::realpath(link.c_str(), resolved) != nullptr)
        return resolved;
    return link;
}

// The serial number, for the window: the only read that needs the board
// opened; none where it is refused.
std::string serialOf(libusb_device* device, std::uint8_t index)
{
    libusb_device_handle* handle = nullptr;
    // Index 0 means the device has no such string, so it is not opened at all.
    if (index == 0 || libusb().libusb_open(device, &handle) != LIBUSB_SUCCESS)
        return {};
    unsigned char text[256];
    // The length leaves out the terminating zero and is negative on failure; a failed read gives
    // an empty string, like a refused open.
    const int length = libusb().libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    libusb().libusb_close(handle);
    return length > 0 ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)) : "";
}

}  // namespace

std::shared_ptr<UsbBus> UsbBus::open(Log log, std::string& error)
{
    if (loadLibusb(error) == nullptr) {
        error = "cannot load libusb: " + error;
        return nullptr;
    }
    libusb_context* context = nullptr;
    if (const int r = libusb().libusb_init(&context); r != LIBUSB_SUCCESS) {
        error = std::string("cannot start libusb: ") + libusb().libusb_strerror(r);
        return nullptr;
    }
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<UsbBus>(new UsbBus(context, std::move(log)));
}

// The thread starts in the initialiser list and may already be handling events while this body
// runs. The members it uses are ready by then because events_ is declared last.
UsbBus::UsbBus(libusb_context* context, Log log)
    : context_(context),
      log_(std::move(log)),
      libusbFds_(::epoll_create1(EPOLL_CLOEXEC)),
      events_([this] { handleEvents(); })
{
    // Told first, then asked, so that no descriptor is missed; one added
    // twice is only refused as already there.
    if (!libusbFds_)
        watchable_ = false;
    libusb().libusb_set_pollfd_notifiers(context_, &UsbBus::fdAdded, &UsbBus::fdRemoved, this);
    if (const libusb_pollfd** fds = libusb().libusb_get_pollfds(context_)) {
        for (const libusb_pollfd** fd = fds; *fd != nullptr; ++fd)
            fdAdded((*fd)->fd, (*fd)->events, this);
        libusb().libusb_free_pollfds(fds);
    } else {
        watchable_ = false;
    }
    // libusb keeps its device list up to date from hotplug events (udev's,
    // or the kernel's) only while someone listens to them; where it cannot,
    // each listing reads the bus again.
    if (libusb().libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        libusb().libusb_hotplug_register_callback(
            context_,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), board::kVendorId, board::kProductId, LIBUSB_HOTPLUG_MATCH_ANY,
            &UsbBus::onHotplug, this, &hotplug_);
}

// Returning 0 keeps the callback registered. madeMutex_ stays held through unplug(), so a forget()
// on another thread waits until that call is over; unplug() must not take this mutex itself.
int LIBUSB_CALL UsbBus::onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self)
{
    // A board that leaves with nothing in flight is noticed only so.
    if (event != LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
        return 0;
    auto* bus = static_cast<UsbBus*>(self);
    std::lock_guard lock(bus->madeMutex_);
    if (const auto it = bus->made_.find(positionOf(device).name()); it != bus->made_.end())
        it->second->unplug();
    return 0;
}

void LIBUSB_CALL UsbBus::fdAdded(int fd, short events, void* self)
{
    auto* bus = static_cast<UsbBus*>(self);
    epoll_event event{};
    event.events = ((events & POLLIN) != 0 ? EPOLLIN : 0u) | ((events & POLLOUT) != 0 ? EPOLLOUT : 0u) |
                   ((events & POLLPRI) != 0 ? EPOLLPRI : 0u);
    event.data.fd = fd;
    if (bus->libusbFds_ && (::epoll_ctl(bus->libusbFds_.fd(), EPOLL_CTL_ADD, fd, &event) == 0 || errno == EEXIST))
        return;
    // A regular file (umockdev's node) or no epoll at all: the loops cannot
    // see this one become ready, so the thread takes the events back for good.
    if (bus->watchable_.exchange(false)) {
        // The thread tests watchable_ with this mutex held. Taking it before notifying keeps the
        // change from falling between that test and the wait, where the wake-up would be lost.
        std::lock_guard lock(bus->pauseMutex_);
        bus->pauseChanged_.notify_all();
    }
}

void LIBUSB_CALL UsbBus::fdRemoved(int fd, void* self)
{
    auto* bus = static_cast<UsbBus*>(self);
    if (bus->libusbFds_)
        ::epoll_ctl(bus->libusbFds_.fd(), EPOLL_CTL_DEL, fd, nullptr);
}

void UsbBus::handleReadyEvents()
{
    // A zero time-out makes this a poll: it never waits for an event to come.
    timeval now{};
    libusb().libusb_handle_events_timeout_completed(context_, &now, nullptr);
}

void UsbBus::handleEventsFor(int milliseconds)
{
    // 1500 ms, for example, becomes 1 s and 500000 µs.
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    libusb().libusb_handle_events_timeout_completed(context_, &limit, nullptr);
}

// Once the entry is gone, the next boards() that finds a device in that place makes a new board
// for it.
void UsbBus::forget(const RealBoard* board)
{
    std::lock_guard lock(madeMutex_);
    std::erase_if(made_, [board](const auto& entry) { return entry.second == board; });
}

UsbBus::~UsbBus()
{
    if (hotplug_ != 0)
        libusb().libusb_hotplug_deregister_callback(context_, hotplug_);
    {
        // Set under the mutex, so that a thread about to wait in handleEvents() cannot miss it.
        std::lock_guard lock(pauseMutex_);
        stopping_ = 1;
    }
    pauseChanged_.notify_all();
    // The notification reaches a thread waiting on pauseChanged_, the interrupt one inside libusb.
    // The interrupt stays pending, so it also ends a round that is only about to begin. The join
    // must come before libusb_exit(), as the thread uses the context until it returns.
    libusb().libusb_interrupt_event_handler(context_);
    events_.join();
    libusb().libusb_set_pollfd_notifiers(context_, nullptr, nullptr, nullptr);
    libusb().libusb_exit(context_);
}

bool UsbBus::threadHandles() const
{
    // With one LoopEvents alive and every descriptor watchable, the thread rests; if one is not
    // watchable, it handles events despite the loop. A pause overrides both.
    return !pausing_ && (loopOwners_ == 0 || !watchable_.load());
}

void UsbBus::handleEvents()
{
    // Transfers carry no time-out of their own, so libusb needs no other
    // wake-up than their completions, a pause, a loop taking the events and
    // the interrupt at the end.
    for (;;) {
        {
            std::unique_lock lock(pauseMutex_);
            // Each round passes through here, so a Pause waiting for the thread to leave libusb is
            // released before the thread decides whether to go on.
            handling_ = false;
            pauseChanged_.notify_all();
            pauseChanged_.wait(lock, [this] { return threadHandles() || stopping_.load() != 0; });
            if (stopping_.load() != 0)
                return;
            // Set under the same lock as the test above: a Pause or LoopEvents made now either
            // sees the thread as handling and interrupts it, or has already changed what the test
            // reads.
            handling_ = true;
        }
        libusb().libusb_handle_events_completed(context_, nullptr);
    }
}

// one_ is locked before pausing_ is set. pausing_ is a flag, not a count, so with two pauses at
// once the first to end would release the thread during the other.
UsbBus::Pause::Pause(UsbBus& bus) : bus_(bus), one_(bus.pauseOne_)
{
    std::unique_lock lock(bus_.pauseMutex_);
    bus_.pausing_ = true;
    // Only a thread in libusb's handling is interrupted: an interrupt no one
    // waits for would cut short whichever loop handles events next.
    if (bus_.handling_)
        libusb().libusb_interrupt_event_handler(bus_.context_);
    bus_.pauseChanged_.wait(lock, [this] { return !bus_.handling_; });
}

UsbBus::Pause::~Pause()
{
    {
        std::lock_guard lock(bus_.pauseMutex_);
        bus_.pausing_ = false;
    }
    bus_.pauseChanged_.notify_all();
}

// Owners are counted, so several loops can hold one each. Unlike Pause, this does not wait for the
// thread to leave libusb; the interrupt ends its round, and threadHandles() then keeps it out.
UsbBus::LoopEvents::LoopEvents(UsbBus& bus) : bus_(bus)
{
    std::lock_guard lock(bus_.pauseMutex_);
    ++bus_.loopOwners_;
    if (bus_.handling_ && bus_.watchable_.load())
        libusb().libusb_interrupt_event_handler(bus_.context_);
}

UsbBus::LoopEvents::~LoopEvents()
{
    {
        std::lock_guard lock(bus_.pauseMutex_);
        --bus_.loopOwners_;
    }
    // When the count falls from 1 to 0 the thread takes the events back.
    bus_.pauseChanged_.notify_all();
}

std::vector<std::unique_ptr<usbip::ServedBoard>> UsbBus::boards(const std::shared_ptr<UsbBus>& bus)
{
    std::vector<std::unique_ptr<usbip::ServedBoard>> found;
    libusb_device** raw = nullptr;
    const ssize_t count = libusb().libusb_get_device_list(bus->context_, &raw);
    // A negative count is a libusb error code. Returning here leaves the plugged marks of earlier
    // boards as they were.
    if (count < 0) {
        bus->log_(std::string("cannot list the USB devices: ") + libusb().libusb_strerror(static_cast<int>(count)));
        return found;
    }
    const std::unique_ptr<libusb_device*, DeviceListFreer> list(raw);
    std::vector<std::pair<Position, libusb_device*>> boards;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (libusb().libusb_get_device_descriptor(raw[i], &d) == LIBUSB_SUCCESS && d.idVendor == board::kVendorId &&
            d.idProduct == board::kProductId)
            boards.emplace_back(positionOf(raw[i]), raw[i]);
    }
    std::sort(boards.begin(), boards.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::set<std::string> seen;
    for (const auto& [position, device] : boards) {
        const auto busId = position.name();
        // Noted before any skip, since the steps at the end need known and left-out places as well
        // as new ones.
        seen.insert(busId);
        if (bus->leftOut_.contains(busId))
            continue;
        {
            std::lock_guard lock(bus->madeMutex_);
            // A device plugged back in where a board object still exists gets no second one;
            // setPlugged() below marks the existing board as present again.
            if (bus->made_.contains(busId))
                continue;
        }
        const auto leaveOut = [&](const std::string& why) {
            bus->log_("board " + busId + ": left out: " + why);
            bus->leftOut_.insert(busId);
        };
        const auto descriptors = cachedDescriptors(device);
        if (!descriptors || descriptors->device.size() < board::kDeviceDescriptorSize ||
            descriptors->configuration.size() < board::kConfigurationDescriptorSize) {
            leaveOut("its descriptors cannot be read (unconfigured, or short)");
            continue;
        }
        auto endpoints = interfaceEndpoints(descriptors->configuration, board::kInterfaceNumber);
        if (!isDataEndpoint(endpoints, board::kEndpointOut) || !isDataEndpoint(endpoints, board::kEndpointIn)) {
            leaveOut("its configuration has no interface 0 with endpoints 0x01 and 0x81");
            continue;
        }
        usbip::Device record;
        record.busId = busId;
        record.path = sysfsPath(busId);
        record.busNum = position.bus;
        record.devNum = position.address;
        record.speed = usbipSpeed(libusb().libusb_get_device_speed(device));
        // If d stays zeroed, its serial index is 0 and serialOf() returns an empty serial.
        libusb_device_descriptor d{};
        libusb().libusb_get_device_descriptor(device, &d);
        std::string serial;
        {
            // The inner block keeps the pause to the open, read and close, so the thread is free
            // again before the board is made.
            const Pause pause(*bus);
            serial = serialOf(device, d.iSerialNumber);
        }
        auto made = std::make_unique<RealBoard>(bus, std::move(record), *descriptors, std::move(endpoints),
                                                std::move(serial));
        {
            std::lock_guard lock(bus->madeMutex_);
            // made_ holds a plain pointer; the caller owns the board through the returned vector.
            // Moving the unique_ptr does not change the address.
            bus->made_.emplace(busId, made.get());
        }
        if (bus->scanned_)
            bus->log_("board " + busId + ": 04d8:0011 plugged in, exported");
        found.push_back(std::move(made));
    }
    {
        // Held for the whole pass, so that forget() cannot remove an entry during it.
        std::lock_guard lock(bus->madeMutex_);
        for (const auto& [busId, board] : bus->made_)
            board->setPlugged(seen.contains(busId));
    }
    bus->scanned_ = true;
    // A place left out is looked at again once something else is plugged in there.
    std::erase_if(bus->leftOut_, [&seen](const std::string& busId) { return !seen.contains(busId); });
    return found;
}

}  // namespace brenvo::exporting

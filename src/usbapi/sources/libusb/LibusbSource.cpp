/*
 * Lists the USB devices of this machine, opens them as connections and waits for hotplug changes.
 * context() loads and starts libusb on first need. enumerate() fills devices_ with one reference
 * per key, and open() and serialNumber() find only what that last listing left there.
 * reportsChanges() registers the callback that sets changed_; it must have returned true before
 * waitForChange() is called, which handles events through that registration's context.
 */
#include "LibusbSource.h"

#include "BoardDescriptors.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "LibusbConnection.h"
#include "LibusbError.h"
#include "LibusbPosition.h"
#include "LibusbLibrary.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace brenvo {

namespace {

struct DeviceUnref {
    void operator()(libusb_device* device) const { libusb().libusb_unref_device(device); }
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

// The 1 makes libusb drop the list's reference to each device as well; the devices kept in
// devices_ live on through the extra reference enumerate() takes.
struct DeviceListFreer {
    void operator()(libusb_device** list) const { libusb().libusb_free_device_list(list, 1); }
};

// A hotplug callback of a context, deregistered when this goes.
class HotplugRegistration {
public:
    HotplugRegistration(LibusbContext context, libusb_hotplug_callback_handle handle)
        : context_(std::move(context)), handle_(handle)
    {
    }
    ~HotplugRegistration() { libusb().libusb_hotplug_deregister_callback(context_.get(), handle_); }
    HotplugRegistration(const HotplugRegistration&) = delete;
    HotplugRegistration& operator=(const HotplugRegistration&) = delete;

    libusb_context* context() const { return context_.get(); }

private:
    // A share of its own, so the context is still there when the destructor deregisters the
    // callback from it.
    LibusbContext context_;
    libusb_hotplug_callback_handle handle_;
};

class LibusbSource final : public BoardSource {
public:
    ~LibusbSource() override
    {
        // The callback goes before the source it calls back into, and
        // devices, which hold references into the context, go before it.
        hotplug_.reset();
        devices_.clear();
    }

    std::string name() const override { return "usb"; }

    // Local: the bus is read at once, so the deadline does not come into it.
    Enumeration enumerate(const SetupTime&) override
    {
        // Emptied before anything can fail: after a failed listing, open() finds no board instead
        // of one from an older listing.
        devices_.clear();
        const LibusbContext& ctx = context();
        // No context gives an empty listing without a Failure; context() has already logged the
        // reason.
        if (!ctx)
            return {};
        libusb_device** raw = nullptr;
        const ssize_t count = libusb().libusb_get_device_list(ctx.get(), &raw);
        // A negative count is itself the libusb error code, and no list was handed out that would
        // need freeing.
        if (count < 0) {
            Failure failure{lastErrorFromLibusb(static_cast<int>(count)), FailureReason::IoError,
                            FailureStep::DeviceList};
            failure.detail =
                std::string("cannot list the USB devices: ") + libusb().libusb_strerror(static_cast<int>(count));
            return Enumeration{{}, std::move(failure)};
        }
        const std::unique_ptr<libusb_device*, DeviceListFreer> list(raw);

        // The bare pointer is good for as long as `list` holds its reference to the device, which
        // covers the sort and the loop after it.
        struct Found {
            Position position;
            BoardInfo info;
            libusb_device* device;
        };
        std::vector<Found> found;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            // Read from the descriptors the system keeps; the device is not opened.
            if (libusb().libusb_get_device_descriptor(raw[i], &descriptor) != LIBUSB_SUCCESS)
                continue;
            Position position = positionOf(raw[i]);
            // Made of bus and ports, without the address, so a board replugged into the same port
            // keeps its key although its address changes.
            std::string key = position.name();
            BoardInfo info{key, descriptor.idVendor, descriptor.idProduct, key, position.node()};
            found.push_back(Found{std::move(position), std::move(info), raw[i]});
        }
        // Compares bus, then ports as numbers, then address: 1-1 comes before 1-1.4, and 1-2
        // before 1-10, which sorting the names as text would turn round.
        std::sort(found.begin(), found.end(),
                  [](const Found& a, const Found& b) { return a.position < b.position; });

        std::vector<BoardInfo> boards;
        for (auto& entry : found) {
            // The key is copied here, before the next line moves the info away. Should a key come
            // twice, the first device stays and the second reference is dropped with its
            // DeviceRef.
            devices_.emplace(entry.info.key, DeviceRef(libusb().libusb_ref_device(entry.device)));
            boards.push_back(std::move(entry.info));
        }
        return Enumeration{std::move(boards), std::nullopt};
    }

    std::unique_ptr<BoardConnection> open(const BoardInfo& board, const SetupTime&, Failure& failure) override
    {
        const auto it = devices_.find(board.key);
        // A board missing from the last listing counts as gone, even if it has been plugged in
        // since; it takes another enumerate() to find it.
        if (it == devices_.end() || !context_) {
            failure = Failure{ERROR_DEVICE_NOT_CONNECTED, FailureReason::Gone, FailureStep::Claim};
            return nullptr;
        }
        int libusbError = LIBUSB_SUCCESS;
        // The connection gets its own share of the context, so it can outlive this source.
        auto connection = LibusbConnection::open(context_, it->second.get(), libusbError);
        if (!connection) {
            failure = Failure{lastErrorFromLibusb(libusbError), reasonFromLibusb(libusbError), FailureStep::Claim};
            failure.node = board.node;
            // IoError is the catch-all for many libusb codes, so here libusb's own text tells
            // which one it was.
            if (failure.reason == FailureReason::IoError)
                failure.detail = libusb().libusb_strerror(libusbError);
        }
        return connection;
    }

    // Read from the device's string descriptor, which needs the device opened
    // (not claimed): none where that is refused or the board has no serial.
    std::optional<std::string> serialNumber(const BoardInfo& board) override
    {
        const auto it = devices_.find(board.key);
        if (it == devices_.end() || !context_)
            return std::nullopt;
        libusb_device_descriptor descriptor{};
        // Index 0 means the device has no serial string; testing it first spares opening the
        // device for nothing.
        if (libusb().libusb_get_device_descriptor(it->second.get(), &descriptor) != LIBUSB_SUCCESS ||
            descriptor.iSerialNumber == 0)
            return std::nullopt;
        libusb_device_handle* raw = nullptr;
        if (libusb().libusb_open(it->second.get(), &raw) != LIBUSB_SUCCESS)
            return std::nullopt;
        // Closes the device on both ways out below.
        const std::unique_ptr<libusb_device_handle, decltype(libusb().libusb_close)> handle(raw, libusb().libusb_close);
        // A string descriptor has at most 255 bytes: 2 of header and up to 126 UTF-16 units, each
        // of which becomes one character here.
        unsigned char text[256];
        const int length = libusb().libusb_get_string_descriptor_ascii(handle.get(), descriptor.iSerialNumber,
                                                              text, sizeof text);
        if (length < 0)
            return std::nullopt;
        // The length does not count the terminating NUL.
        return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    }

    // libusb's hotplug events, from udev's monitor: any device, since the
    // library picks the boards out of the listing that follows.
    bool reportsChanges() override
    {
        // Success and refusal are both remembered, so the callback is registered at most once and
        // a refusal is final for this source.
        if (hotplug_ || hotplugRefused_)
            return hotplug_ != nullptr;
        const LibusbContext& ctx = context();
        libusb_hotplug_callback_handle handle = 0;
        // The context is tested first, because without it the function table may hold null
        // pointers. With no flags set, devices already plugged in are not announced as arrivals.
        if (!ctx || !libusb().libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) ||
            libusb().libusb_hotplug_register_callback(
                ctx.get(),
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, &LibusbSource::onHotplug, this, &handle) != LIBUSB_SUCCESS) {
            hotplugRefused_ = true;
            return false;
        }
        hotplug_ = std::make_unique<HotplugRegistration>(ctx, handle);
        return true;
    }

    // Callbacks run inside libusb's event handling, so events are handled
    // here until one came or the wait is over.
    bool waitForChange(std::chrono::milliseconds wait) override
    {
        const auto until = std::chrono::steady_clock::now() + wait;
        // Reading the flag also clears it: a change seen before this call is reported at once, and
        // several since the last call count as one.
        while (!changed_.exchange(false)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
            // Tested after the flag, so a wait of zero still reports a change already noted, but
            // handles no new events.
            if (left.count() <= 0)
                return false;
            // Split into whole seconds and the rest: 1500000 microseconds become 1 s and 500000
            // us.
            timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
            // Can return early without a device change, so the loop tests the flag again and works
            // out the time left afresh.
            libusb().libusb_handle_events_timeout_completed(hotplug_->context(), &tv, nullptr);
        }
        return true;
    }

private:
    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void* self)
    {
        // Connections share this context, and their synchronous transfers handle its events too,
        // so this may run on a thread other than the waiting one; hence the atomic flag.
        static_cast<LibusbSource*>(self)->changed_ = true;
        return 0;  // stay registered
    }

    // Returns an empty pointer on failure. A failed libusb_init is tried again on the next call,
    // while a failed load is not; either way only the first failure is logged.
    const LibusbContext& context()
    {
        if (!context_) {
            std::string problem;
            if (loadLibusb(problem) == nullptr) {
                if (!initFailureReported_)
                    log::message("usb: cannot load libusb (" + problem + "); no USB boards will be found");
                initFailureReported_ = true;
                return context_;
            }
            libusb_context* raw = nullptr;
            if (const int r = libusb().libusb_init(&raw); r != LIBUSB_SUCCESS) {
                if (!initFailureReported_)
                    log::message(std::string("usb: cannot start libusb (") + libusb().libusb_strerror(r) +
                                 "); no USB boards will be found");
                initFailureReported_ = true;
            } else {
                // With libusb_exit as the deleter, libusb is shut down when the last of the
                // source, its hotplug registration and its connections lets go.
                context_.reset(raw, libusb().libusb_exit);
            }
        }
        return context_;
    }

    LibusbContext context_;
    bool initFailureReported_ = false;
    std::map<std::string, DeviceRef> devices_;  // from the last enumerate, by key
    std::unique_ptr<HotplugRegistration> hotplug_;
    bool hotplugRefused_ = false;
    std::atomic<bool> changed_{false};
};

}  // namespace

std::unique_ptr<BoardSource> makeLibusbSource()
{
    return std::make_unique<LibusbSource>();
}

}  // namespace brenvo

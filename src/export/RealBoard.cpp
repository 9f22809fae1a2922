#include "RealBoard.h"

#include "BoardDescriptors.h"
#include "sources/libusb/LibusbError.h"
#include "sources/libusb/LibusbLibrary.h"
#include "sources/libusb/LibusbPosition.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace brenvo::exporting {

using usbip::CmdSubmit;
using usbip::RetSubmit;
using usbip::controlAnswer;
using usbip::returnFor;

namespace {

constexpr int kInterface = board::kInterfaceNumber;
constexpr std::size_t kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;

// How long a departing importer's transfers may take to come back once
// cancelled; a board that keeps them longer is left open rather than freed
// under libusb's feet.
constexpr auto kSettleWait = std::chrono::seconds(2);
// A departing importer's loop handles events in slices of this while it waits.
constexpr int kSettleSliceMs = 50;

// Returns carry Linux's negated errno values, as the kernel's server sends
// them for its URBs.
std::int32_t statusOf(libusb_transfer_status status, bool gone)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_STALL:
        return -EPIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return -ENODEV;
    case LIBUSB_TRANSFER_CANCELLED:
        // Cancelled because the board went, or for its importer's unlink.
        return gone ? -ESHUTDOWN : -ECONNRESET;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return -ETIMEDOUT;
    case LIBUSB_TRANSFER_OVERFLOW:
        return -EOVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
    default:
        return -EPROTO;
    }
}

// The same for a libusb call's error code.
std::int32_t statusOfError(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS:
        return 0;
    case LIBUSB_ERROR_PIPE:
        return -EPIPE;
    case LIBUSB_ERROR_NO_DEVICE:
        return -ENODEV;
    case LIBUSB_ERROR_TIMEOUT:
        return -ETIMEDOUT;
    case LIBUSB_ERROR_INVALID_PARAM:
        return -EINVAL;
    case LIBUSB_ERROR_BUSY:
        return -EBUSY;
    case LIBUSB_ERROR_NO_MEM:
        return -ENOMEM;
    case LIBUSB_ERROR_OVERFLOW:
        return -EOVERFLOW;
    default:
        return -EPROTO;
    }
}

struct DeviceListFreer {
    void operator()(libusb_device** list) const { libusb().libusb_free_device_list(list, 1); }
};

}  // namespace

// One submit in flight: the libusb transfer and what its return needs.
struct RealBoard::Transfer {
    RealBoard* board = nullptr;
    CmdSubmit command;   // without its OUT data, which the buffer holds
    bool unlinked = false;
    libusb_transfer* transfer = nullptr;
    std::vector<std::uint8_t> buffer;

    ~Transfer() { libusb().libusb_free_transfer(transfer); }
};

void RealBoard::HandleCloser::operator()(libusb_device_handle* handle) const
{
    // A board that is gone refuses the release; closing the handle still frees it.
    libusb().libusb_release_interface(handle, kInterface);
    libusb().libusb_close(handle);
}

RealBoard::RealBoard(std::shared_ptr<UsbBus> bus, usbip::Device record, const board::DescriptorSet& descriptors,
                     Endpoints endpoints, std::string serial)
    : bus_(std::move(bus)),
      endpoints_(std::move(endpoints)),
      ready_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      waiting_(::epoll_create1(EPOLL_CLOEXEC))
{
    epoll_event event{EPOLLIN, {}};
    ::epoll_ctl(waiting_.fd(), EPOLL_CTL_ADD, ready_.fd(), &event);
    record_ = std::move(record);
    serial_ = std::move(serial);
    describe(descriptors);
    const auto in = endpoints_.find(board::kEndpointIn);
    if (in != endpoints_.end() && in->second.transferType == LIBUSB_TRANSFER_TYPE_INTERRUPT)
        dataTransfer_ = capture::TransferType::Interrupt;
}

RealBoard::~RealBoard()
{
    bus_->forget(this);
    if (handle_)
        releaseBoard();
}

std::uint32_t RealBoard::acquire()
{
    const auto& log = bus_->log();
    // Looked up again: the board may have been pulled out, or replugged at
    // the same place under a new address, since the list.
    libusb_device** raw = nullptr;
    const ssize_t count = libusb().libusb_get_device_list(bus_->context(), &raw);
    const std::unique_ptr<libusb_device*, DeviceListFreer> list(count >= 0 ? raw : nullptr);
    libusb_device* device = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        if (positionOf(raw[i]).name() == record_.busId && libusb().libusb_get_device_descriptor(raw[i], &d) == 0 &&
            d.idVendor == record_.vendorId && d.idProduct == record_.productId)
            device = raw[i];
    }
    if (device == nullptr) {
        log("board " + record_.busId + ": no longer plugged in");
        return usbip::kStatusNoDevice;
    }
    libusb_device_handle* opened = nullptr;
    std::optional<UsbBus::Pause> pause(std::in_place, *bus_);
    int r = libusb().libusb_open(device, &opened);
    Handle handle(r == LIBUSB_SUCCESS ? opened : nullptr);
    // No kernel driver is detached: one bound to the board (usbip-host among
    // them) means another user has it, and so does another program's claim.
    if (r == LIBUSB_SUCCESS) {
        r = libusb().libusb_claim_interface(handle.get(), kInterface);
        if (r != LIBUSB_SUCCESS) {
            libusb().libusb_close(handle.release());
        }
    }
    // Asked after the open: a node epoll cannot watch turns the loops' handling off.
    if (r == LIBUSB_SUCCESS && bus_->loopHandled()) {
        epoll_event event{EPOLLIN, {}};
        if (::epoll_ctl(waiting_.fd(), EPOLL_CTL_ADD, bus_->eventsFd(), &event) == 0)
            loopEvents_.emplace(*bus_);
    }
    pause.reset();
    if (r != LIBUSB_SUCCESS) {
        log("board " + record_.busId + ": cannot be opened: " + libusb().libusb_strerror(r));
        switch (r) {
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            return usbip::kStatusNoDevice;
        case LIBUSB_ERROR_BUSY:
            return usbip::kStatusDeviceBusy;
        default:
            return usbip::kStatusDeviceError;
        }
    }
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
    gone_ = false;
    plugged_ = true;
    return usbip::kStatusOk;
}

void RealBoard::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(ready_.fd(), &one, sizeof one);
}

void RealBoard::acknowledge()
{
    // Completions handled here have their returns in before the loop takes them.
    if (loopEvents_) {
        acknowledging_ = std::this_thread::get_id();
        bus_->handleReadyEvents();
        acknowledging_ = std::thread::id();
    }
    drainReady();
}

void RealBoard::drainReady()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(ready_.fd(), &count, sizeof count);
}

void RealBoard::answer(const CmdSubmit& command, RetSubmit ret)
{
    recordEnd(command, ret.status, ret.actualLength, ret.data.data());
    std::lock_guard lock(mutex_);
    returns_.push_back(std::move(ret));
}

void RealBoard::submit(const CmdSubmit& command)
{
    recordSubmit(command);
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        gone = gone_ || !handle_;
    }
    if (gone) {
        answer(command, returnFor(command, -ENODEV));
        return;
    }
    if (command.basic.ep == 0) {
        control(command);
        return;
    }
    const auto address =
        static_cast<std::uint8_t>(command.basic.ep | (command.basic.direction == usbip::kDirIn ? 0x80 : 0x00));
    if (command.basic.ep > 0x0f || !isDataEndpoint(endpoints_, address)) {
        answer(command, returnFor(command, usbip::kStatusStall));
        return;
    }
    start(command);
}

void RealBoard::control(const CmdSubmit& command)
{
    const auto setup = usbip::decodeSetup(command.setup);
    const bool in = (setup.requestType & 0x80) != 0;
    if (in != (command.basic.direction == usbip::kDirIn)) {
        answer(command, returnFor(command, usbip::kStatusStall));
        return;
    }
    const auto type = static_cast<std::uint8_t>(setup.value >> 8);
    const auto number = static_cast<std::uint8_t>(setup.value);
    switch (setup.requestType) {
    case board::kRequestTypeDeviceToHost:
        // The device's own descriptors, from the copies the system read when
        // it enumerated the board; strings and the rest go to the board.
        if (setup.request == board::kRequestGetDescriptor && type == board::kDescriptorDevice)
            return answer(command, controlAnswer(command, descriptors_.device));
        if (setup.request == board::kRequestGetDescriptor && type == board::kDescriptorConfiguration && number == 0)
            return answer(command, controlAnswer(command, descriptors_.configuration));
        break;
    case 0x00:
        // The address is the host's business, not the importer's.
        if (setup.request == board::kRequestSetAddress)
            return answer(command, controlAnswer(command, {}));
        if (setup.request == board::kRequestSetConfiguration) {
            // The board has one configuration, which the system set when it
            // enumerated it and on which interface 0 is claimed: setting it
            // again changes nothing; unconfiguring is not the importer's to do.
            const bool same = setup.value == record_.configurationValue;
            return answer(command, same ? controlAnswer(command, {}) : returnFor(command, usbip::kStatusStall));
        }
        break;
    case 0x01:
        if (setup.request == board::kRequestSetInterface) {
            const int r = libusb().libusb_set_interface_alt_setting(handle_.get(), setup.index, setup.value);
            return answer(command, r == 0 ? controlAnswer(command, {}) : returnFor(command, statusOfError(r)));
        }
        break;
    case 0x02:
        if (setup.request == board::kRequestClearFeature && setup.value == board::kFeatureEndpointHalt) {
            // libusb's own call, so that the host's data toggle is reset with the board's.
            const int r = libusb().libusb_clear_halt(handle_.get(), static_cast<unsigned char>(setup.index));
            return answer(command, r == 0 ? controlAnswer(command, {}) : returnFor(command, statusOfError(r)));
        }
        break;
    default:
        break;
    }
    start(command);
}

void RealBoard::start(const CmdSubmit& command)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->board = this;
    transfer->transfer = libusb().libusb_alloc_transfer(0);
    if (transfer->transfer == nullptr) {
        answer(command, returnFor(command, -ENOMEM));
        return;
    }
    transfer->command = command;
    transfer->command.data.clear();
    const bool in = command.basic.direction == usbip::kDirIn;
    const auto timeout = 0u;   // the importer unlinks what it gives up on
    if (command.basic.ep == 0) {
        const auto setup = usbip::decodeSetup(command.setup);
        transfer->buffer.assign(kSetupSize + setup.length, 0);
        std::copy(command.setup.begin(), command.setup.end(), transfer->buffer.begin());
        if (!in)
            std::copy_n(command.data.begin(), std::min<std::size_t>(command.data.size(), setup.length),
                        transfer->buffer.begin() + kSetupSize);
        libusb_fill_control_transfer(transfer->transfer, handle_.get(), transfer->buffer.data(), &RealBoard::completed,
                                     transfer.get(), timeout);
    } else {
        const auto address = static_cast<std::uint8_t>(command.basic.ep | (in ? 0x80 : 0x00));
        if (in) {
            // Whole packets, so that a board that sends more than was asked
            // for is not an overflow: the excess is dropped, as the virtual
            // board drops it.
            const std::size_t packet = std::max<std::uint32_t>(maxPacketOf(endpoints_, address), 1);
            transfer->buffer.assign((command.transferLength + packet - 1) / packet * packet, 0);
        } else {
            transfer->buffer = command.data;
        }
        const int length = static_cast<int>(std::min<std::size_t>(transfer->buffer.size(), INT_MAX));
        if (endpoints_.at(address).transferType == LIBUSB_TRANSFER_TYPE_INTERRUPT)
            libusb_fill_interrupt_transfer(transfer->transfer, handle_.get(), address, transfer->buffer.data(), length,
                                           &RealBoard::completed, transfer.get(), timeout);
        else
            libusb_fill_bulk_transfer(transfer->transfer, handle_.get(), address, transfer->buffer.data(), length,
                                      &RealBoard::completed, transfer.get(), timeout);
    }
    std::lock_guard lock(mutex_);
    // Under the lock, so that its completion finds it in flight.
    const int r = libusb().libusb_submit_transfer(transfer->transfer);
    if (r != LIBUSB_SUCCESS) {
        if (r == LIBUSB_ERROR_NO_DEVICE)
            lose();
        const auto ret = returnFor(command, statusOfError(r));
        recordEnd(command, ret.status, 0, nullptr);
        returns_.push_back(ret);
        return;
    }
    inFlight_[command.basic.seqnum] = transfer.release();
}

void LIBUSB_CALL RealBoard::completed(libusb_transfer* transfer)
{
    auto* kept = static_cast<Transfer*>(transfer->user_data);
    kept->board->complete(*kept);
}

void RealBoard::complete(Transfer& kept)
{
    const std::unique_ptr<Transfer> owned(&kept);
    const libusb_transfer& t = *kept.transfer;
    const CmdSubmit& command = kept.command;
    // A transaction error is often the first sign of a board being pulled out.
    const bool unplugged = t.status == LIBUSB_TRANSFER_NO_DEVICE ||
                           (t.status == LIBUSB_TRANSFER_ERROR && unpluggedAfterError(t.dev_handle));
    std::lock_guard lock(mutex_);
    inFlight_.erase(command.basic.seqnum);
    if (unplugged)
        lose();
    if (kept.unlinked) {
        // Its importer was told it is withdrawn, or has gone.
        recordEnd(command, usbip::kStatusUnlinked, 0, nullptr);
    } else {
        auto ret = returnFor(command, unplugged ? -ENODEV : statusOf(t.status, gone_));
        const auto moved = static_cast<std::size_t>(std::max(t.actual_length, 0));
        if (command.basic.direction == usbip::kDirIn) {
            const std::size_t offset = command.basic.ep == 0 ? kSetupSize : 0;
            const auto size = std::min<std::size_t>(moved, command.transferLength);
            ret.data.assign(kept.buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                            kept.buffer.begin() + static_cast<std::ptrdiff_t>(offset + size));
            ret.actualLength = static_cast<std::uint32_t>(size);
        } else {
            ret.actualLength = static_cast<std::uint32_t>(moved);
        }
        recordEnd(command, ret.status, ret.actualLength, ret.data.data());
        returns_.push_back(std::move(ret));
    }
    if (inFlight_.empty())
        settled_.notify_all();
    // Completed by its importer's loop, which takes the returns next.
    if (acknowledging_.load() != std::this_thread::get_id())
        wake();
}

void RealBoard::lose()
{
    if (gone_)
        return;
    gone_ = true;
    for (auto& [seqnum, transfer] : inFlight_)
        libusb().libusb_cancel_transfer(transfer->transfer);
}

void RealBoard::unplug()
{
    plugged_ = false;
    std::lock_guard lock(mutex_);
    lose();
    // Its importer's loop ends the connection once nothing is in flight.
    if (handle_)
        wake();
}

bool RealBoard::cancel(std::uint32_t seqnum)
{
    std::lock_guard lock(mutex_);
    const auto it = inFlight_.find(seqnum);
    if (it == inFlight_.end() || it->second->unlinked)
        return false;
    it->second->unlinked = true;
    // One that completes before the cancel takes effect is dropped all the
    // same: its importer is told it was withdrawn.
    libusb().libusb_cancel_transfer(it->second->transfer);
    return true;
}

std::vector<RetSubmit> RealBoard::takeReturns()
{
    std::lock_guard lock(mutex_);
    return std::exchange(returns_, {});
}

std::optional<std::string> RealBoard::ended() const
{
    std::lock_guard lock(mutex_);
    if (!gone_ || !inFlight_.empty())
        return std::nullopt;
    return "unplugged";
}

void RealBoard::releaseBoard()
{
    std::unique_lock lock(mutex_);
    for (auto& [seqnum, transfer] : inFlight_) {
        transfer->unlinked = true;
        libusb().libusb_cancel_transfer(transfer->transfer);
    }
    bool settled = false;
    if (loopEvents_) {
        // No one else handles libusb's events for this loop's board now.
        const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
        while (!inFlight_.empty() && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            bus_->handleEventsFor(kSettleSliceMs);
            lock.lock();
        }
        settled = inFlight_.empty();
    } else {
        settled = settled_.wait_for(lock, kSettleWait, [this] { return inFlight_.empty(); });
    }
    if (!settled) {
        bus_->log()("board " + record_.busId + ": " + std::to_string(inFlight_.size()) +
                    " transfers did not come back when cancelled; the board stays open");
        [[maybe_unused]] auto* kept = handle_.release();
    }
    returns_.clear();
    auto handle = std::move(handle_);
    lock.unlock();
    if (handle) {
        const UsbBus::Pause pause(*bus_);
        handle.reset();
    }
    if (loopEvents_) {
        ::epoll_ctl(waiting_.fd(), EPOLL_CTL_DEL, bus_->eventsFd(), nullptr);
        loopEvents_.reset();
    }
    drainReady();
}

}  // namespace brenvo::exporting

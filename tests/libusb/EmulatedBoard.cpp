/*
 * Plays the part of the kernel's usbfs for one emulated board. Ioctls arrive on umockdev's worker
 * thread through onIoctl, and handle completes each one with a result or an errno. A submitted OUT
 * transfer goes to the firmware model at once, while an IN transfer waits in pendingIn_ until the
 * firmware has a reply. Ended transfers move to finished_, where the host collects them one per
 * reap. The test thread sets faults and reads counters at the same time, so the queues, the fault
 * and the counters are touched under mutex_.
 */
#include "EmulatedBoard.h"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

namespace brenvo::test {

namespace {

using board::kEndpointIn;
using board::kEndpointOut;
constexpr std::size_t kPacket = board::kMaxPacket;
constexpr std::uint8_t kFiller = 0xA5;

struct DataUnref {
    void operator()(UMockdevIoctlData* data) const { umockdev_ioctl_data_unref(data); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, DataUnref>;

// Follows the host pointer stored at offset in data and returns the memory behind it as an owned
// reference. The GError is dropped, so a failure shows only as a null result.
DataRef resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length)
{
    return DataRef(umockdev_ioctl_data_resolve(data, offset, length, nullptr));
}

usbdevfs_urb& urbOf(UMockdevIoctlData* data)
{
    return *reinterpret_cast<usbdevfs_urb*>(data->data);
}

void succeed(UMockdevIoctlClient* client)
{
    umockdev_ioctl_client_complete(client, 0, 0);
}

// error is a positive errno, which the host sees as a return of -1 with errno set. A URB's own
// status is negative instead, as in -EPIPE.
void failWith(UMockdevIoctlClient* client, int error)
{
    umockdev_ioctl_client_complete(client, -1, error);
}

}  // namespace

EmulatedBoard::EmulatedBoard(bool interruptEndpoints, std::string serial)
    : interruptEndpoints_(interruptEndpoints), serial_(std::move(serial)),
      handler_(umockdev_ioctl_base_new())
{
    // Connected after, so the class's default handler for the signal runs before this one.
    g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(&EmulatedBoard::onIoctl), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(&EmulatedBoard::onConnected), this);
}

EmulatedBoard::~EmulatedBoard()
{
    // Others may still hold a reference to the handler, so the callbacks go first: none may run
    // with a pointer to a destroyed board.
    g_signal_handlers_disconnect_by_data(handler_, this);
    for (auto& urb : pendingIn_)
        release(urb);
    for (auto& urb : finished_)
        release(urb);
    for (auto* client : clients_)
        g_object_unref(client);
    g_object_unref(handler_);
}

std::vector<std::uint8_t> EmulatedBoard::descriptors() const
{
    auto all = board::deviceDescriptor();
    // The same flag decides which URB type submit accepts, so the descriptors and the transfers
    // agree.
    const auto configuration = board::configurationDescriptor(
        interruptEndpoints_ ? board::kTransferInterrupt : board::kTransferBulk);
    all.insert(all.end(), configuration.begin(), configuration.end());
    return all;
}

// Other faults change nothing at once: they are looked at on the next submit or reap. Going back
// to None lets IN transfers that were held back be answered then.
void EmulatedBoard::setFault(Fault fault)
{
    std::lock_guard lock(mutex_);
    fault_ = fault;
    if (fault == Fault::Vanished) {
        // As usbfs does on a disconnect: transfers in flight end with
        // ESHUTDOWN and can still be reaped; after them, reaping fails.
        while (!pendingIn_.empty()) {
            // finish takes its own copy of the Urb and queues it, so the references move to
            // finished_ and popping the front releases nothing.
            finish(pendingIn_.front(), -ESHUTDOWN, nullptr, 0);
            pendingIn_.pop_front();
        }
    }
}

EmulatedBoard::Counters EmulatedBoard::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

int EmulatedBoard::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    return static_cast<EmulatedBoard*>(self)->handle(client) ? TRUE : FALSE;
}

void EmulatedBoard::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    auto* board = static_cast<EmulatedBoard*>(self);
    std::lock_guard lock(board->mutex_);
    // The reference keeps the client object alive after its node is closed, since openNodes and
    // claim still ask it whether it is connected.
    board->clients_.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
}

int EmulatedBoard::openNodes() const
{
    std::lock_guard lock(mutex_);
    // Closed clients stay in the list until the board is destroyed, so each is asked for its state
    // instead of taking the list's size.
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](auto* client) {
        return umockdev_ioctl_client_get_connected(client);
    }));
}

bool EmulatedBoard::waitUntilAllClosed(std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // openNodes takes and drops the mutex on each round, so the worker thread can go on handling
    // ioctls in between. The nodes are checked before the deadline, so even a limit of zero gets
    // one look.
    while (openNodes() > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool EmulatedBoard::handle(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
        // libusb asks this right after opening the node.
        {
            std::lock_guard lock(mutex_);
            ++counters_.opens;
        }
        const auto caps = resolve(arg, 0, sizeof(std::uint32_t));
        // Without a packet size limit, libusb submits a bulk transfer as one URB instead of
        // splitting it.
        const std::uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(caps->data, &value, sizeof value);
        succeed(client);
        return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
        claim(client);
        return true;
    case USBDEVFS_RELEASEINTERFACE: {
        std::lock_guard lock(mutex_);
        // Counted even on a vanished board, where the request itself fails, so that tests can
        // still match releases against claims.
        ++counters_.releases;
        // Only the holder's release frees the interface; one from another open leaves the claim as
        // it is.
        if (claimedBy_ == client)
            claimedBy_ = nullptr;
        if (fault_ == Fault::Vanished)
            failWith(client, ENODEV);
        else
            succeed(client);
        return true;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        // No kernel driver is bound to the interface, to detach or give back.
        failWith(client, ENODATA);
        return true;
    // Accepted without any effect: no halt state is kept, so a Stall fault lasts until setFault
    // changes it.
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        succeed(client);
        return true;
    case USBDEVFS_SUBMITURB:
        submit(client);
        return true;
    case USBDEVFS_REAPURBNDELAY:
        reap(client);
        return true;
    case USBDEVFS_DISCARDURB:
        discard(client);
        return true;
    default:
        failWith(client, ENOTTY);
        return true;
    }
}

void EmulatedBoard::claim(UMockdevIoctlClient* client)
{
    // Both requests carry the interface number first.
    const auto interface = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned int));
    std::lock_guard lock(mutex_);
    if (fault_ == Fault::Vanished)
        return failWith(client, ENODEV);
    // The board has interface 0 only, and a null result means that the argument could not be read.
    if (!interface || *reinterpret_cast<unsigned int*>(interface->data) != 0)
        return failWith(client, EINVAL);
    // As usbfs: one open of the node at a time may hold the interface.
    if (claimedBy_ != nullptr && claimedBy_ != client && umockdev_ioctl_client_get_connected(claimedBy_))
        return failWith(client, EBUSY);
    // The holder may claim again, which counts as another claim. A holder whose node was closed
    // without a release does not block the next open.
    claimedBy_ = client;
    ++counters_.claims;
    succeed(client);
}

void EmulatedBoard::submit(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    DataRef urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    const usbdevfs_urb& urb = urbOf(urbData.get());
    const std::uint8_t expectedType =
        interruptEndpoints_ ? USBDEVFS_URB_TYPE_INTERRUPT : USBDEVFS_URB_TYPE_BULK;

    std::lock_guard lock(mutex_);
    if (fault_ == Fault::Vanished)
        return failWith(client, ENODEV);
    // Endpoint 0 takes only control URBs; with another type it is refused below like an unknown
    // endpoint, and wrongType does not count it.
    const bool isControl = urb.endpoint == 0 && urb.type == USBDEVFS_URB_TYPE_CONTROL;
    if (urb.endpoint != kEndpointOut && urb.endpoint != kEndpointIn && !isControl)
        return failWith(client, ENOENT);
    if (urb.type != expectedType && !isControl) {
        ++counters_.wrongType;
        return failWith(client, EINVAL);
    }
    // Must come before the cast to size_t below, which would turn -1 into the largest possible
    // length.
    if (urb.buffer_length < 0)
        return failWith(client, EINVAL);
    DataRef buffer = resolve(urbData.get(), offsetof(usbdevfs_urb, buffer),
                             static_cast<std::size_t>(urb.buffer_length));
    if (!buffer)
        return failWith(client, EFAULT);
    ++counters_.submits;
    const std::uint64_t hostAddress = urbData->client_addr;
    // From here kept owns both references. Copies of an Urb share them, so one queue at a time may
    // hold it. The reference urb stays valid to the end, because the mutex keeps a reap from
    // releasing it.
    const Urb kept{urbData.release(), buffer.release(), hostAddress};

    if (isControl) {
        control(kept);
    } else if (fault_ == Fault::Stall) {
        // The submit itself still succeeds; the host learns of the stall when it reaps the URB.
        // The firmware never sees the data.
        finish(kept, -EPIPE, nullptr, 0);
    } else if (urb.endpoint == kEndpointOut) {
        firmware_.receive(kept.buffer->data, static_cast<std::size_t>(urb.buffer_length));
        finish(kept, 0, nullptr, static_cast<std::size_t>(urb.buffer_length));
    } else {
        pendingIn_.push_back(kept);
        answerPendingIn();
    }
    succeed(client);
}

void EmulatedBoard::control(const Urb& urb)
{
    // The buffer holds the 8-byte setup packet, then room for the data stage.
    constexpr std::size_t kSetup = 8;
    usbdevfs_urb& fields = urbOf(urb.urb);
    const auto room = static_cast<std::size_t>(fields.buffer_length);
    const std::uint8_t* setup = urb.buffer->data;
    constexpr std::uint8_t kDeviceToHost = 0x80, kGetDescriptor = 6;
    board::Descriptor answer;
    // Setup bytes 2 and 3 are the string's index and the descriptor type. Checking room first also
    // keeps room - kSetup below from wrapping, because a shorter buffer leaves answer empty.
    if (room >= kSetup && setup[0] == kDeviceToHost && setup[1] == kGetDescriptor &&
        setup[3] == board::kDescriptorString)
        answer = board::stringDescriptor(setup[2], serial_);
    if (answer.empty()) {
        fields.status = -EPIPE;
        fields.actual_length = 0;
    } else {
        // The requested length is little-endian: bytes 0xFF, 0x00 ask for 255. With a 263-byte
        // buffer and a 4-byte descriptor, min(4, 255, 255) copies 4. The reported length leaves
        // out the setup packet.
        const std::size_t wanted = setup[6] | (setup[7] << 8);
        const std::size_t length = std::min({answer.size(), wanted, room - kSetup});
        std::memcpy(urb.buffer->data + kSetup, answer.data(), length);
        fields.status = 0;
        fields.actual_length = static_cast<int>(length);
    }
    // Queued here and not through finish, which would copy the data over the setup packet at the
    // start of the buffer.
    finished_.push_back(urb);
}

// Called with the mutex held. Pairs the oldest waiting URB with the next reply, and takes a reply
// only when a URB is there for it. Under NeverAnswer replies stay in the firmware for later.
void EmulatedBoard::answerPendingIn()
{
    while (!pendingIn_.empty() && fault_ != Fault::NeverAnswer) {
        auto reply = firmware_.takeReply();
        if (!reply)
            return;
        if (fault_ == Fault::ShortReply)
            reply->clear();
        else if (fault_ == Fault::LongReply)
            reply->resize(kPacket, kFiller);
        const Urb urb = pendingIn_.front();
        pendingIn_.pop_front();
        finish(urb, 0, reply->data(), reply->size());
    }
}

// Called with the mutex held. Records the outcome in the host's URB and queues it for reaping.
// With null data nothing is copied, and length is the count of bytes an OUT transfer moved.
void EmulatedBoard::finish(Urb urb, int status, const std::uint8_t* data, std::size_t length)
{
    usbdevfs_urb& fields = urbOf(urb.urb);
    const auto room = static_cast<std::size_t>(fields.buffer_length);
    if (data != nullptr) {
        // Like a host controller: what does not fit is babble, and an error.
        const std::size_t copied = std::min(length, room);
        std::memcpy(urb.buffer->data, data, copied);
        if (length > room)
            status = -EOVERFLOW;
        length = copied;
    }
    fields.status = status;
    // Babble still reports what fitted: 64 bytes into a 1-byte buffer give -EOVERFLOW with an
    // actual length of 1. Stalled, cancelled and shut-down URBs report 0.
    fields.actual_length = status == 0 || status == -EOVERFLOW ? static_cast<int>(length) : 0;
    finished_.push_back(urb);
}

void EmulatedBoard::reap(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock lock(mutex_);
    if (fault_ == Fault::Vanished && finished_.empty())
        return failWith(client, ENODEV);
    // A reply may have come up since the submit, when a test fed the firmware directly or cleared
    // a fault.
    answerPendingIn();
    if (finished_.empty()) {
        const bool waiting = !pendingIn_.empty();
        lock.unlock();
        // The fake node always polls ready, so libusb asks again at once; a short
        // pause keeps that loop from eating a whole core while a read waits.
        // Not when nothing is in flight (an event thread reaping an idle
        // board): the pause would hold up umockdev's one worker thread, and
        // with it every other board's opens and ioctls, for as long as the
        // board stays open.
        if (waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return failWith(client, EAGAIN);
    }
    Urb urb = finished_.front();
    finished_.pop_front();
    const DataRef pointer = resolve(arg, 0, sizeof(void*));
    // The host gets back the address of its own URB, by which libusb finds the transfer it belongs
    // to.
    umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb.urb);
    succeed(client);
    // The references are dropped only after the request has been completed with the URB linked
    // into it.
    release(urb);
}

void EmulatedBoard::discard(UMockdevIoctlClient* client)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::uint64_t address = 0;
    // Here the argument is the URB's host address itself, not a pointer to be followed. submit
    // kept the same address in hostAddress.
    std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(pendingIn_.begin(), pendingIn_.end(),
                                 [&](const Urb& urb) { return urb.hostAddress == address; });
    // A URB that has already ended is no longer pending; it keeps its result and is still reaped
    // as usual.
    if (it == pendingIn_.end())
        return failWith(client, EINVAL);
    const Urb urb = *it;
    pendingIn_.erase(it);
    ++counters_.discards;
    // A cancelled URB has to be reaped too: libusb reports the cancellation only once it comes
    // back, with -ENOENT.
    finish(urb, -ENOENT, nullptr, 0);
    succeed(client);
}

void EmulatedBoard::release(Urb& urb)
{
    if (urb.buffer)
        umockdev_ioctl_data_unref(urb.buffer);
    if (urb.urb)
        umockdev_ioctl_data_unref(urb.urb);
    // Clearing the pointers makes a second release of the same Urb do nothing.
    urb = Urb{};
}

}  // namespace brenvo::test

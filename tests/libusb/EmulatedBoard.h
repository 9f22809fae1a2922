#pragma once

#include "BoardDescriptors.h"
#include "BoardFirmware.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace brenvo::test {

// What the emulated board does wrong, as real boards and cables do.
enum class Fault {
    None,
    NeverAnswer,  // IN transfers stay pending for ever; OUT ones still reach the firmware
    Stall,        // every data transfer ends with a STALL handshake
    ShortReply,   // a reply comes back as a zero-length packet
    LongReply,    // a reply fills a whole 64-byte packet, more than was asked for
    Vanished,     // unplugged: transfers in flight end, then submits, reaps and claims fail with ENODEV
};

// The usbfs side of one emulated 04d8:0011 board: answers the ioctls that
// libusb issues on its device node, URB by URB, from the board firmware model.
// The handler runs on umockdev's worker thread while the test thread sits in
// libusb, so all state is behind one mutex.
class EmulatedBoard {
public:
    // Endpoints bulk (as the board ships) or interrupt (to check that the
    // host uses each endpoint's own transfer type). The serial number is what
    // its string descriptor gives.
    explicit EmulatedBoard(bool interruptEndpoints = false,
                           std::string serial = board::serialNumber(0));
    ~EmulatedBoard();

    EmulatedBoard(const EmulatedBoard&) = delete;
    EmulatedBoard& operator=(const EmulatedBoard&) = delete;

    UMockdevIoctlBase* handler() const { return handler_; }
    board::BoardFirmware& firmware() { return firmware_; }

    // Device descriptor followed by the whole configuration, as sysfs's
    // "descriptors" file holds them.
    std::vector<std::uint8_t> descriptors() const;

    void setFault(Fault fault);

    struct Counters {
        int opens = 0;        // device node opened by libusb
        int claims = 0;       // interface 0 claimed
        int releases = 0;     // and released
        int submits = 0;      // data URBs accepted
        int discards = 0;     // URBs cancelled by the host
        int wrongType = 0;    // URBs refused for a transfer type the endpoint does not have
    };
    Counters counters() const;

    // Device nodes opened on the board and not closed yet.
    int openNodes() const;

    // umockdev learns of a closed node from its socket, a moment after the
    // host's close(); waits up to `limit` until every node has been closed.
    bool waitUntilAllClosed(std::chrono::milliseconds limit) const;

private:
    struct Urb {
        UMockdevIoctlData* urb = nullptr;     // the host's usbdevfs_urb, resolved
        UMockdevIoctlData* buffer = nullptr;  // its data buffer, resolved
        std::uint64_t hostAddress = 0;        // where the host keeps the urb
    };

    static int onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient*, void* self);

    bool handle(UMockdevIoctlClient* client);
    void claim(UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client);
    // A control transfer on endpoint 0: string descriptors are answered, the
    // rest is stalled. Called with the mutex held.
    void control(const Urb& urb);
    void reap(UMockdevIoctlClient* client);
    void discard(UMockdevIoctlClient* client);
    // Moves a pending IN URB to the finished ones if the firmware has a reply for it.
    void answerPendingIn();
    void finish(Urb urb, int status, const std::uint8_t* data, std::size_t length);
    static void release(Urb& urb);

    const bool interruptEndpoints_;
    const std::string serial_;
    board::BoardFirmware firmware_;
    UMockdevIoctlBase* handler_ = nullptr;

    mutable std::mutex mutex_;
    Fault fault_ = Fault::None;
    std::deque<Urb> pendingIn_;
    std::deque<Urb> finished_;
    Counters counters_;
    std::vector<UMockdevIoctlClient*> clients_;  // one per open of the node, referenced
    UMockdevIoctlClient* claimedBy_ = nullptr;   // the open holding interface 0, if still connected
};

}  // namespace brenvo::test

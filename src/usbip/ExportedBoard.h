#pragma once

// One virtual board as brenvo-board exports it: the USB device with its
// descriptors and standard requests on endpoint 0, and the board firmware on
// endpoint 1 (bulk OUT 0x01, bulk IN 0x81).

#include "UsbipCodec.h"

#include "BoardDescriptors.h"
#include "BoardFirmware.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace brenvo::usbip {

// A bus has device addresses 1 to 127, of which its root hub takes one: the
// boards fill bus 1, then bus 2, and so on.
inline constexpr unsigned kBoardsPerBus = 126;

// Bus id of the board with this zero-based index: "1-1", "1-2", ... "1-126",
// "2-1", ...
std::string boardBusId(unsigned index);

class ExportedBoard {
public:
    using Log = std::function<void(const std::string& line)>;
    using Watch = std::function<void(const board::FirmwareEvent& event)>;

    // With `muteReplies`, IN transfers on endpoint 1 are never answered (a test
    // aid: a board that has stopped responding). `watch` hears of every packet
    // the firmware handles.
    ExportedBoard(unsigned index, bool muteReplies, Log log, Watch watch = {});

    // The device list entry, interfaces included.
    const Device& record() const { return record_; }
    board::BoardFirmware& firmware() { return firmware_; }

    // Takes one submit; its return, if it has one yet, shows up in takeReturns().
    void submit(const CmdSubmit& command);
    // Withdraws a submit still waiting for data; false if none is waiting.
    bool cancel(std::uint32_t seqnum);
    // Returns ready to send, in completion order.
    std::vector<RetSubmit> takeReturns();
    // Forgets waiting submits and unread replies when the importer goes away.
    void release();

    const std::string& serial() const { return serial_; }

private:
    void control(const CmdSubmit& command);
    void completeWaitingReads();

    bool muteReplies_;
    std::string serial_;
    Device record_;
    board::BoardFirmware firmware_;
    std::uint8_t configuration_ = 0;
    std::deque<CmdSubmit> waitingReads_;
    std::vector<RetSubmit> returns_;
};

}  // namespace brenvo::usbip

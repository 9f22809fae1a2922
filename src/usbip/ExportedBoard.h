#pragma once

// One virtual board as brenvo-board exports it: the USB device with its
// descriptors and standard requests on endpoint 0, and the board firmware on
// endpoint 1 (bulk OUT 0x01, bulk IN 0x81).

#include "ServedBoard.h"
#include "UsbipCodec.h"

#include "BoardDescriptors.h"
#include "BoardFirmware.h"
#include "Recorder.h"
#include "Replay.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brenvo::usbip {

// A bus has device addresses 1 to 127, of which its root hub takes one: the
// boards fill bus 1, then bus 2, and so on.
inline constexpr unsigned kBoardsPerBus = 126;

// Bus id of the board with this zero-based index: "1-1", "1-2", ... "1-126",
// "2-1", ...
std::string boardBusId(unsigned index);

class ExportedBoard final : public ServedBoard {
public:
    using Log = std::function<void(const std::string& line)>;
    using Watch = std::function<void(const board::FirmwareEvent& event)>;

    // With `muteReplies`, IN transfers on endpoint 1 are never answered (a test
    // aid: a board that has stopped responding). `watch` hears of every packet
    // the firmware handles.
    ExportedBoard(unsigned index, bool muteReplies, Log log, Watch watch = {});

    board::BoardFirmware& firmware() { return firmware_; }

    void submit(const CmdSubmit& command) override;
    // Only a read still waiting for data can be withdrawn.
    bool cancel(std::uint32_t seqnum) override;
    std::vector<RetSubmit> takeReturns() override;

    // Called when the importer of a replaying board goes: `matched` is false
    // if the client differed from the capture.
    using ReplayEnded = std::function<void(bool matched)>;
    // The board becomes the captured device: its descriptors, and on
    // endpoint 1 the capture's answers in order instead of the firmware's.
    // The first packet that differs from the capture is logged, and the end
    // of a client that differed, or that played the whole capture, is told.
    // Called before the board is served.
    void replay(capture::CapturedDevice device, Log log, ReplayEnded ended);

private:
    // Forgets waiting submits and unread replies.
    void releaseBoard() override;
    void control(const CmdSubmit& command);
    void completeWaitingReads();
    // Queues a return, recording it where the board is captured.
    void finish(const CmdSubmit& command, RetSubmit ret);
    void noteDifference();

    bool muteReplies_;
    board::BoardFirmware firmware_;
    std::uint8_t configuration_ = 0;
    std::deque<CmdSubmit> waitingReads_;
    std::vector<RetSubmit> returns_;

    std::unique_ptr<capture::Replayer> replay_;
    Log replayLog_;
    ReplayEnded replayEnded_;
    bool differenceLogged_ = false;
};

}  // namespace brenvo::usbip

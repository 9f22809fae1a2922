#pragma once

// What the USB/IP server serves behind one bus id: a virtual board
// (ExportedBoard) or a real one on this machine's buses (brenvo-board's
// export mode). The server's loops see boards only through this, and it
// records what a capture wants of either.

#include "UsbipCodec.h"

#include "BoardDescriptors.h"
#include "Recorder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::usbip {

// A return of `command` with `status` and no data yet.
RetSubmit returnFor(const CmdSubmit& command, std::int32_t status);
// The successful return of a control request answered with `answer`: for an
// IN request as much of it as the request asked for.
RetSubmit controlAnswer(const CmdSubmit& command, const Bytes& answer);

class ServedBoard {
public:
    virtual ~ServedBoard() = default;
    ServedBoard(const ServedBoard&) = delete;
    ServedBoard& operator=(const ServedBoard&) = delete;

    // The device list entry, interfaces included.
    const Device& record() const { return record_; }
    const std::string& serial() const { return serial_; }

    // Called by the importer's loop once it holds the board: kStatusOk, or
    // the import status to refuse it with (a real board gone or claimed by
    // another program); on refusal the board is not released.
    virtual std::uint32_t acquire() { return kStatusOk; }
    // Takes one submit; its return, now or later, shows up in takeReturns().
    virtual void submit(const CmdSubmit& command) = 0;
    // Withdraws a submit not yet returned; false if none such is left. A
    // withdrawn submit gets no return of its own.
    virtual bool cancel(std::uint32_t seqnum) = 0;
    // Returns ready to send, in completion order.
    virtual std::vector<RetSubmit> takeReturns() = 0;
    // Forgets what the importer left when it goes; the board is free again.
    void release()
    {
        releaseBoard();
        ++importer_;
    }

    // Readable when returns have come in on their own (a real board's
    // transfers complete on another thread); -1: returns come only from
    // submit() and cancel(). Whoever polls it calls acknowledge() then.
    virtual int readyFd() const { return -1; }
    virtual void acknowledge() {}
    // Set once the board has gone (unplugged) and nothing of its importer is
    // in flight: why, for the log; the importer is then disconnected.
    virtual std::optional<std::string> ended() const { return std::nullopt; }
    // Whether the device list shows it now: a real board pulled out is not.
    virtual bool listed() const { return true; }

    // From now on each submit and its return is recorded, after the board's
    // descriptors. Called before the board is served.
    void capture(std::shared_ptr<capture::Recorder> recorder);

protected:
    ServedBoard() = default;

    virtual void releaseBoard() = 0;

    // The board becomes the device these descriptors describe (those too
    // short to read are left as they were): the device list's fields, and
    // what a capture shows.
    void describe(const board::DescriptorSet& descriptors);

    // The capture's records of a submit, and of its end.
    void recordSubmit(const CmdSubmit& command) const;
    void recordEnd(const CmdSubmit& command, std::int32_t status, std::uint32_t actual,
                   const std::uint8_t* data) const;

    Device record_;
    std::string serial_;
    // What a capture shows the host reading first.
    board::DescriptorSet descriptors_ = board::descriptorSet();
    // The data endpoints' transfer type, as captures show it.
    capture::TransferType dataTransfer_ = capture::TransferType::Bulk;

private:
    capture::Urb captured(const CmdSubmit& command) const;

    std::shared_ptr<capture::Recorder> recorder_;
    // Seqnums start again with each importer; this keeps capture ids apart.
    std::uint64_t importer_ = 0;
};

}  // namespace brenvo::usbip

#pragma once

// A board on this machine's USB buses, served to one USB/IP importer at a
// time: each submit on its data endpoints becomes an asynchronous libusb
// transfer (as many in flight as the importer sends), whose completion
// becomes a return the importer's loop picks up when the ready descriptor
// wakes it. That loop handles libusb's events itself where it can (so a
// completion is answered on the thread that sends it, with no hand-off), else
// the bus's event thread does. Requests on endpoint 0 that change the
// device's state go through libusb's own calls, as the kernel's server
// applies them; the rest go to the board.

#include "UsbBus.h"

#include "ConfigurationEndpoints.h"
#include "ServedBoard.h"
#include "UniqueFd.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvo::exporting {

class RealBoard final : public usbip::ServedBoard {
public:
    // `record` and `descriptors` as the bus holds them when the board was found.
    RealBoard(std::shared_ptr<UsbBus> bus, usbip::Device record, const board::DescriptorSet& descriptors,
              Endpoints endpoints, std::string serial);
    ~RealBoard() override;

    std::uint32_t acquire() override;
    void submit(const usbip::CmdSubmit& command) override;
    bool cancel(std::uint32_t seqnum) override;
    std::vector<usbip::RetSubmit> takeReturns() override;
    int readyFd() const override { return waiting_.fd(); }
    void acknowledge() override;
    std::optional<std::string> ended() const override;
    bool listed() const override { return plugged_.load(); }
    // Whether the last look at the bus found it there.
    void setPlugged(bool plugged) { plugged_ = plugged; }
    // The system says it has gone: an importer's connection ends, as when a
    // transfer finds it gone. Called where libusb's events are handled.
    void unplug();

private:
    struct Transfer;
    struct HandleCloser {
        void operator()(libusb_device_handle* handle) const;
    };
    using Handle = std::unique_ptr<libusb_device_handle, HandleCloser>;

    void releaseBoard() override;
    static void LIBUSB_CALL completed(libusb_transfer* transfer);
    void complete(Transfer& transfer);
    // Answered on the spot, without a transfer in flight.
    void answer(const usbip::CmdSubmit& command, usbip::RetSubmit ret);
    void control(const usbip::CmdSubmit& command);
    // Submits `command` as a libusb transfer; the return comes with its completion.
    void start(const usbip::CmdSubmit& command);
    // The board went: what is still in flight is cancelled, to be answered
    // as shut down. Called with the mutex held.
    void lose();
    void wake();
    void drainReady();

    std::shared_ptr<UsbBus> bus_;
    Endpoints endpoints_;
    UniqueFd ready_;     // written when returns come in on another thread
    UniqueFd waiting_;   // epoll of ready_ and, while the loop handles libusb's events, the bus's
    Handle handle_;      // while imported
    // While imported, where the importer's loop handles libusb's events;
    // touched by that loop only.
    std::optional<UsbBus::LoopEvents> loopEvents_;
    // The thread in acknowledge() now: its own completions need no wake-up.
    std::atomic<std::thread::id> acknowledging_{};

    mutable std::mutex mutex_;
    std::condition_variable settled_;                 // inFlight_ became empty
    std::map<std::uint32_t, Transfer*> inFlight_;     // by seqnum; guarded by mutex_
    std::vector<usbip::RetSubmit> returns_;           // guarded by mutex_
    bool gone_ = false;                               // guarded by mutex_
    std::atomic<bool> plugged_{true};
};

}  // namespace brenvo::exporting

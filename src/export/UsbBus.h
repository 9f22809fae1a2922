#pragma once

// This machine's USB buses as brenvo-board's export mode sees them: one
// libusb context and the boards found on it. Its events (the completions of
// every exported board's transfers) are handled by the serving loops that
// import its boards, when epoll can watch libusb's descriptors, so that a
// completion is answered on the thread that sends the return; a thread of the
// bus's own handles them while no loop does, and always where epoll cannot
// (umockdev's emulated nodes are regular files).

#include "ServedBoard.h"
#include "UniqueFd.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brenvo::exporting {

class RealBoard;

class UsbBus {
public:
    using Log = std::function<void(const std::string& line)>;

    // Null with the reason in `error` when libusb cannot start.
    static std::shared_ptr<UsbBus> open(Log log, std::string& error);
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    libusb_context* context() const { return context_; }
    const Log& log() const { return log_; }

    // The boards of this project's USB id plugged in now that no earlier
    // call returned, by bus and port path; those returned before are marked
    // plugged in or not. One that cannot be served (descriptors unreadable or
    // short, no interface 0 with endpoints) is left out with one log line.
    // One call at a time; the boards returned must outlive the next call.
    static std::vector<std::unique_ptr<usbip::ServedBoard>> boards(const std::shared_ptr<UsbBus>& bus);

    // A board going away is not told of any more.
    void forget(const RealBoard* board);

    // Readable while libusb has events to handle; watched by the loops that
    // hold a LoopEvents.
    int eventsFd() const { return libusbFds_.fd(); }
    // Handles what is ready now, on the calling thread; nothing when another
    // thread is handling libusb's events at the moment (it then completes
    // what is ready).
    void handleReadyEvents();
    // Handles events for at most `milliseconds`.
    void handleEventsFor(int milliseconds);

    // While one lives, its owner's loop handles libusb's events (it watches
    // eventsFd() and calls handleReadyEvents()), and the bus's thread leaves
    // them alone. Empty where epoll cannot watch libusb's descriptors: the
    // thread keeps handling them.
    class LoopEvents {
    public:
        explicit LoopEvents(UsbBus& bus);
        ~LoopEvents();
        LoopEvents(const LoopEvents&) = delete;
        LoopEvents& operator=(const LoopEvents&) = delete;

    private:
        UsbBus& bus_;
    };
    // Whether a LoopEvents takes the events from the thread.
    bool loopHandled() const { return watchable_.load(); }

    // While one lives, libusb's events are not handled, so that a board can
    // be opened or closed: libusb's event handling holds the list of open
    // devices for each round, and a descriptor that never stops being ready
    // (umockdev's, which the tests emulate boards with) would keep an open
    // waiting for it indefinitely. One at a time; rare and quick.
    class Pause {
    public:
        explicit Pause(UsbBus& bus);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        UsbBus& bus_;
        std::lock_guard<std::mutex> one_;
    };

private:
    UsbBus(libusb_context* context, Log log);
    void handleEvents();
    // Whether the thread is to handle events now; with pauseMutex_ held.
    bool threadHandles() const;
    static void LIBUSB_CALL fdAdded(int fd, short events, void* self);
    static void LIBUSB_CALL fdRemoved(int fd, void* self);
    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self);

    libusb_context* context_;
    Log log_;
    std::atomic<int> stopping_{0};
    libusb_hotplug_callback_handle hotplug_ = 0;
    // What boards() has returned, and left out, by bus id; made_ is also
    // read by the hotplug callback, on the event thread.
    std::mutex pauseOne_;                 // one Pause at a time
    std::mutex pauseMutex_;
    std::condition_variable pauseChanged_;
    bool pausing_ = false;                // guarded by pauseMutex_
    bool handling_ = false;               // guarded by pauseMutex_: in libusb's event handling
    int loopOwners_ = 0;                  // guarded by pauseMutex_: LoopEvents alive
    // libusb's descriptors, as libusb adds and removes them; false once one
    // cannot be watched.
    UniqueFd libusbFds_;
    std::atomic<bool> watchable_{true};
    std::mutex madeMutex_;
    std::map<std::string, RealBoard*> made_;   // guarded by madeMutex_
    std::set<std::string> leftOut_;
    bool scanned_ = false;   // the first call's boards are told of by the program
    // Last: it runs once the rest is set up.
    std::thread events_;
};

}  // namespace brenvo::exporting

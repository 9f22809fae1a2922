#pragma once

// What a UsbipServer has done since it started, counted once, where it
// happens, by the serving threads: relaxed atomics, so counting never waits.
// Readers (brenvo-board's web page and metrics) take a snapshot.

#include "BoardFirmware.h"

#include <atomic>
#include <cstdint>

namespace brenvo::usbip {

// A snapshot of the counters, plain values.
struct ServerCounts {
    std::uint64_t boards = 0;              // exported
    std::uint64_t held = 0;                // boards a client holds now
    std::uint64_t imports = 0;
    std::uint64_t refusedAllowList = 0;    // connections closed unread: not on --allow
    std::uint64_t refusedTls = 0;          // TLS handshakes that failed
    std::uint64_t ledCommands = 0;         // packets the firmware acted on, by kind
    std::uint64_t additionCommands = 0;
    std::uint64_t ignoredCommands = 0;
    std::uint64_t failedTransfers = 0;     // returns with a status other than 0
    std::uint64_t connectionsOpen = 0;
    bool operator==(const ServerCounts&) const = default;
};

class ServerCounters {
public:
    void imported() { add(imports_), add(held_); }
    void released() { held_.fetch_sub(1, std::memory_order_relaxed); }
    void refusedByAllowList() { add(refusedAllowList_); }
    void refusedByTls() { add(refusedTls_); }
    void command(board::FirmwareEvent::Kind kind)
    {
        using Kind = board::FirmwareEvent::Kind;
        add(kind == Kind::LedChanged ? led_ : kind == Kind::Added ? addition_ : ignored_);
    }
    void transferFailed() { add(failedTransfers_); }
    void opened() { add(open_); }
    void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

    ServerCounts snapshot(std::uint64_t boards) const
    {
        const auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
        return ServerCounts{boards,         get(held_),     get(imports_),         get(refusedAllowList_),
                            get(refusedTls_), get(led_),    get(addition_),        get(ignored_),
                            get(failedTransfers_), get(open_)};
    }

private:
    static void add(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

    std::atomic<std::uint64_t> held_{0}, imports_{0}, refusedAllowList_{0}, refusedTls_{0};
    std::atomic<std::uint64_t> led_{0}, addition_{0}, ignored_{0}, failedTransfers_{0}, open_{0};
};

}  // namespace brenvo::usbip

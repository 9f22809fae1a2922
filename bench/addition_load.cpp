// Clients of brenvo-board for the throughput benchmark: each imports a board
// of its own (1-1, 1-2, ...), then all make additions as fast as their board
// answers them for the time given. Prints "additions N ns T": how many were
// answered, over how long, counted from when every client had imported.
//
// Usage: brenvo-bench-addition-load PORT CLIENTS MILLISECONDS
#include "BoardProtocol.h"
#include "ExportedBoard.h"
#include "UsbipClient.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brenvo;
using Clock = std::chrono::steady_clock;

// The second operand stays 1, so the expected sum changes with `a`. The && chain stops at the
// first transfer that is not Ok, and `actual` is reused, so the size check sees the length of the
// reply, not of the packet sent.
bool add(usbip::ImportedDevice& device, std::uint8_t a)
{
    using namespace std::chrono_literals;
    const auto packet = board::additionPacket(a, 1);
    std::uint32_t actual = 0;
    std::uint8_t reply[board::kMaxPacket] = {};
    return device.transferOut(board::kEndpointNumber, packet.data(), packet.size(), actual, 1s) ==
               usbip::TransferResult::Ok &&
           device.transferIn(board::kEndpointNumber, reply, sizeof reply, actual, 1s) == usbip::TransferResult::Ok &&
           actual == board::kAdditionReplySize && reply[0] == board::additionAnswer(a, 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PORT CLIENTS MILLISECONDS\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int clients = std::atoi(argv[2]);
    const std::chrono::milliseconds duration(std::atoi(argv[3]));
    std::atomic<long> additions{0};
    std::atomic<bool> failed{false};
    Clock::time_point started, ended;
    // The completion step runs once, after the last client arrives and before any is released.
    // That is why the plain `started` can be written here and read by each thread without a lock.
    std::barrier ready(clients, [&]() noexcept { started = Clock::now(); });
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            auto error = usbip::ImportedDevice::ImportError::None;
            std::string message;
            auto device = usbip::ImportedDevice::import("127.0.0.1", port, usbip::boardBusId(static_cast<unsigned>(i)),
                                                        error, message);
            if (!device) {
                std::fprintf(stderr, "client %d: %s\n", i, message.c_str());
                failed = true;
            }
            // A client whose import failed must still arrive: the barrier counts `clients`
            // arrivals, and the others would wait for ever without it.
            ready.arrive_and_wait();
            if (!device)
                return;
            long done = 0;
            const auto until = started + duration;
            // `a` wraps from 255 to 0, so only the clock or a failed addition ends the loop. The
            // clock is read between additions, so the last one may finish after `until`.
            for (std::uint8_t a = 0; Clock::now() < until; ++a) {
                if (!add(*device, a)) {
                    failed = true;
                    break;
                }
                ++done;
            }
            // Counted locally and added once, which keeps the threads from contending for the
            // shared counter while they are being timed.
            additions += done;
        });
    for (auto& thread : threads)
        thread.join();
    // Taken after the joins, so an addition that overran the deadline has its time counted too.
    ended = Clock::now();
    if (failed)
        return 1;
    std::printf("additions %ld ns %lld\n", additions.load(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started).count()));
    return 0;
}

#pragma once

// A USB/IP server for tests of a command's set-up time: it serves boards whose
// set-up it answers at once, late (after 1.9 s) or never, at the step a test
// names, and with the configuration descriptor a test gives.

#include "ScriptedServer.h"

#include "BoardDescriptors.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brenvo::usbip::test {

enum class Step { None, DeviceList, Import, ReadConfiguration, SetConfiguration };
enum class Delay { None, Silent, Slow };   // Slow: answered after 1.9 s

// Serves boards exported unconfigured (so that a client sets their
// configuration), and holds back the answer to one step, or to every step.
class SetupStepServer {
public:
    struct Options {
        Step held = Step::None;
        Delay delay = Delay::None;
        board::Descriptor configuration = board::configurationDescriptor();
        bool slowEverywhere = false;   // every step answered after 1.9 s
        unsigned boards = 1;
        // Lists the boards this many times, then none (as usbipd leaves out a
        // board it is resetting after a release).
        unsigned listedTimes = ~0u;
        // Lists no board this many times first (as usbipd while it resets a
        // board another client let go).
        unsigned hiddenTimes = 0;
        // Answers no import until this many are waiting, and none at all if
        // they have not come within 5 s: only a client that imports its
        // boards side by side gets them.
        unsigned importsTogether = 0;
    };

    explicit SetupStepServer(Options options)
        : options_(std::move(options)),
          server_(ScriptedServer::EveryConnection{}, [this](const Socket& socket) { serve(socket); })
    {
    }

    std::uint16_t port() const { return server_.port(); }
    int imports() const { return imports_; }
    // Device lists asked for, answered or not.
    unsigned listings() const { return listings_; }

private:
    // Waits as the step's delay says; false if the step is never answered.
    bool hold(const Socket& socket, Step step) const
    {
        if (step != options_.held && !options_.slowEverywhere)
            return true;
        if (!options_.slowEverywhere && options_.delay == Delay::Silent) {
            drain(socket);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1900));
        return true;
    }

    void serve(const Socket& socket)
    {
        Bytes buffer;
        const auto request = receive(socket, buffer, decodeOpRequest);
        Device device = board();
        device.configurationValue = 0;
        if (std::holds_alternative<DevlistRequest>(request)) {
            const unsigned listing = listings_++;
            if (!hold(socket, Step::DeviceList))
                return;
            DevlistReply list;
            const unsigned boards =
                listing >= options_.hiddenTimes && listing < options_.listedTimes ? options_.boards : 0;
            for (unsigned i = 0; i < boards; ++i) {
                list.devices.push_back(device);
                list.devices.back().busId = "1-" + std::to_string(i + 1);
                list.devices.back().devNum = i + 2;
            }
            send(socket, encode(list));
            return;
        }
        ++imports_;
        if (!hold(socket, Step::Import) || !allTogether())
            return;
        device.busId = std::get<ImportRequest>(request).busId;
        // Numbered as the device list numbers it ("1-N" is device N + 1).
        if (device.busId.starts_with("1-"))
            device.devNum = static_cast<std::uint32_t>(std::stoul(device.busId.substr(2)) + 1);
        send(socket, encode(ImportReply{kStatusOk, device}));
        for (ClientUrb urb; nextUrb(socket, buffer, urb);) {
            const auto* submit = std::get_if<CmdSubmit>(&urb);
            if (submit == nullptr)
                return;   // an unlink: the client gave up
            RetSubmit reply;
            reply.basic = submit->basic;
            if (submit->basic.ep == 0) {
                const auto setup = decodeSetup(submit->setup);
                if (setup.request == board::kRequestGetDescriptor) {
                    if (!hold(socket, Step::ReadConfiguration))
                        return;
                    const auto& configuration = options_.configuration;
                    const auto length = std::min<std::size_t>(setup.length, configuration.size());
                    reply.data.assign(configuration.begin(), configuration.begin() + static_cast<std::ptrdiff_t>(length));
                } else if (!hold(socket, Step::SetConfiguration)) {
                    return;
                }
            } else if (submit->basic.direction == kDirIn) {
                reply.data = {5};
            }
            reply.actualLength = submit->basic.direction == kDirIn ? static_cast<std::uint32_t>(reply.data.size())
                                                                   : submit->transferLength;
            send(socket, encode(reply));
        }
    }

    // Whether the imports asked to wait for one another all came.
    bool allTogether()
    {
        if (options_.importsTogether == 0)
            return true;
        std::unique_lock lock(togetherMutex_);
        ++waiting_;
        together_.notify_all();
        return together_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ >= options_.importsTogether; });
    }

    // The client's next request; false once it has gone.
    static bool nextUrb(const Socket& socket, Bytes& buffer, ClientUrb& urb)
    {
        for (;;) {
            auto decoded = decodeClientUrb(ByteView(buffer));
            if (decoded.status == DecodeStatus::Ok) {
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(decoded.size));
                urb = std::move(decoded.message);
                return true;
            }
            if (decoded.status == DecodeStatus::Malformed ||
                receiveSome(socket, buffer, deadlineAfter(std::chrono::seconds(3))) != IoStatus::Ok)
                return false;
        }
    }

    const Options options_;
    std::atomic<int> imports_{0};
    std::atomic<unsigned> listings_{0};
    std::mutex togetherMutex_;
    std::condition_variable together_;
    unsigned waiting_ = 0;
    ScriptedServer server_;
};

}  // namespace brenvo::usbip::test

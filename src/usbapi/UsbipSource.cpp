#include "UsbipSource.h"

#include "LastError.h"
#include "BoardDescriptors.h"
#include "BoardProtocol.h"
#include "UsbipClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brenvo {

namespace {

using usbip::ImportedDevice;
using usbip::TransferResult;

// One line on standard error, built first: the stream is unbuffered, and each
// piece written on its own would cost a system call.
void report(const std::string& line)
{
    std::cerr << line + '\n';
}

using board::kEndpointIn;
using board::kEndpointOut;
constexpr std::uint32_t kMaxPacket = board::kMaxPacket;

std::uint32_t lastErrorFor(TransferResult result)
{
    switch (result) {
    case TransferResult::Ok:
        return ERROR_SUCCESS;
    case TransferResult::TimedOut:
        return ERROR_SEM_TIMEOUT;
    case TransferResult::Disconnected:
        return ERROR_DEVICE_NOT_CONNECTED;
    case TransferResult::TooLong:
        return ERROR_INVALID_PARAMETER;
    case TransferResult::Failed:
        break;
    }
    return ERROR_GEN_FAILURE;
}

// The boards this source has imported: open, kept for a moment after their
// last pipe closed, or released a moment ago.
//
// The kernel's usbip-host resets a device after every release and holds off
// imports until it is done (about 350 ms on dummy_hcd); commands issued back
// to back (an LED change, then an addition) reuse the kept import instead of
// each paying for a reset. Nobody else can import the board meanwhile, so the
// linger is short, well within others' busy retries.
//
// usbipd also leaves a board out of its device list while it is imported and
// while it resets it, so a board this source holds, or released within
// kResetAllowance, still counts as there; if it really went, opening it says so.
class Imports {
public:
    static constexpr std::chrono::milliseconds kLinger{300};
    static constexpr std::chrono::milliseconds kResetAllowance{2000};

    ~Imports()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (reaper_.joinable())
            reaper_.join();
    }

    void opened(const BoardInfo& board)
    {
        std::lock_guard lock(mutex_);
        auto& entry = boards_[board.key];
        entry.info = board;
        ++entry.open;
    }

    // The last pipe of a connection closed: its import is kept for kLinger.
    void closed(const std::string& busId, std::unique_ptr<ImportedDevice> device)
    {
        std::lock_guard lock(mutex_);
        auto& entry = boards_[busId];
        --entry.open;
        if (stopping_ || !device->alive()) {
            entry.releasedAt = usbip::Clock::now();
            return;   // released here, at once
        }
        kept_.push_back(Kept{busId, std::move(device), usbip::Clock::now() + kLinger});
        if (!reaper_.joinable())
            reaper_ = std::thread([this] { reap(); });
        changed_.notify_all();
    }

    // The kept import of `busId`, if there is one and it still works.
    std::unique_ptr<ImportedDevice> take(const std::string& busId)
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(kept_.begin(), kept_.end(),
                                     [&](const Kept& k) { return k.busId == busId; });
        if (it == kept_.end())
            return nullptr;
        auto device = std::move(it->device);
        kept_.erase(it);
        if (!device->alive()) {
            boards_[busId].releasedAt = usbip::Clock::now();
            return nullptr;
        }
        return device;
    }

    // `listed` with the boards the server left out because of this source.
    std::vector<BoardInfo> withOurs(std::vector<BoardInfo> listed, const std::vector<BoardInfo>& before)
    {
        std::lock_guard lock(mutex_);
        const auto now = usbip::Clock::now();
        for (std::size_t i = 0; i < before.size(); ++i) {
            const auto& board = before[i];
            const auto it = boards_.find(board.key);
            if (it == boards_.end())
                continue;
            const bool kept = std::any_of(kept_.begin(), kept_.end(),
                                          [&](const Kept& k) { return k.busId == board.key; });
            const bool ours = it->second.open > 0 || kept || now - it->second.releasedAt < kResetAllowance;
            const bool there = std::any_of(listed.begin(), listed.end(),
                                           [&](const BoardInfo& b) { return b.key == board.key; });
            if (ours && !there)   // where it was, so instance numbers stay
                listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(std::min(i, listed.size())), board);
        }
        return listed;
    }

private:
    struct Board {
        BoardInfo info;
        int open = 0;
        usbip::Deadline releasedAt{};
    };
    struct Kept {
        std::string busId;
        std::unique_ptr<ImportedDevice> device;
        usbip::Deadline until;
    };

    void reap()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            std::vector<std::unique_ptr<ImportedDevice>> expired;
            auto next = usbip::Deadline::max();
            const auto now = usbip::Clock::now();
            for (auto it = kept_.begin(); it != kept_.end();) {
                if (it->until <= now) {
                    boards_[it->busId].releasedAt = now;
                    expired.push_back(std::move(it->device));
                    it = kept_.erase(it);
                } else {
                    next = std::min(next, it->until);
                    ++it;
                }
            }
            if (!expired.empty()) {
                lock.unlock();
                expired.clear();   // closes their connections: the server releases them
                lock.lock();
                continue;
            }
            if (next == usbip::Deadline::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, next);
        }
        kept_.clear();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Board> boards_;
    std::vector<Kept> kept_;
    bool stopping_ = false;
    std::thread reaper_;
};

// One imported board. Its connection carries all of the board's pipes.
class UsbipConnection final : public BoardConnection {
public:
    UsbipConnection(std::string source, const BoardInfo& board, std::unique_ptr<ImportedDevice> device,
                    std::shared_ptr<Imports> imports)
        : source_(std::move(source)), device_(std::move(device)), imports_(std::move(imports))
    {
        imports_->opened(board);
    }
    ~UsbipConnection() override
    {
        const auto busId = device_->device().busId;
        imports_->closed(busId, std::move(device_));
    }

    bool alive() const override { return device_->alive(); }

    // The import reply does not describe endpoints; the board's two pipes are known.
    bool hasEndpoint(std::uint8_t endpoint) const override
    {
        return endpoint == kEndpointOut || endpoint == kEndpointIn;
    }

    std::uint32_t write(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t& sent, std::uint32_t timeoutMs) override
    {
        return finish(device_->transferOut(endpoint & 0x0f, data, length, sent,
                                           std::chrono::milliseconds(timeoutMs)));
    }

    // Reads through whole max packets, as the libusb source does: a board that
    // sends a longer packet than was asked for must not turn into an overflow
    // error on the server's side. What the caller did not ask for is dropped.
    std::uint32_t read(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                       std::uint32_t& received, std::uint32_t timeoutMs) override
    {
        if (length == 0) {
            received = 0;
            return ERROR_SUCCESS;
        }
        const std::uint64_t packets = (std::uint64_t{length} + kMaxPacket - 1) / kMaxPacket;
        const auto asked = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(packets * kMaxPacket, usbip::kMaxTransferLength));
        if (asked < length)
            return ERROR_INVALID_PARAMETER;
        std::array<std::uint8_t, kMaxPacket> packet;
        std::vector<std::uint8_t> large;
        std::uint8_t* buffer = packet.data();
        if (asked > packet.size()) {
            large.resize(asked);
            buffer = large.data();
        }
        std::uint32_t actual = 0;
        const auto error = finish(device_->transferIn(endpoint & 0x0f, buffer, asked, actual,
                                                      std::chrono::milliseconds(timeoutMs)));
        if (error != ERROR_SUCCESS)
            return error;
        received = std::min(actual, length);
        std::memcpy(data, buffer, received);
        return ERROR_SUCCESS;
    }

private:
    std::uint32_t finish(TransferResult result)
    {
        if (result == TransferResult::Disconnected && !reportedDrop_.exchange(true)) {
            report(source_ + ": board " + device_->device().busId +
                   ": connection lost: " + device_->failure());
        }
        return lastErrorFor(result);
    }

    std::string source_;
    std::unique_ptr<ImportedDevice> device_;
    std::shared_ptr<Imports> imports_;
    std::atomic<bool> reportedDrop_{false};
};

class UsbipSource final : public BoardSource {
public:
    UsbipSource(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port)
    {
        const bool v6 = host_.find(':') != std::string::npos;
        name_ = "usbip://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
    }

    std::string name() const override { return name_; }

    std::vector<BoardInfo> enumerate() override
    {
        const auto list = usbip::listDevices(host_, port_);
        if (!list.ok) {
            report(name_ + ": cannot list the boards: " + list.error);
            return {};
        }
        std::vector<BoardInfo> boards;
        for (const auto& device : list.devices)
            boards.push_back(BoardInfo{device.busId, device.vendorId, device.productId});
        listed_ = imports_->withOurs(std::move(boards), listed_);
        return listed_;
    }

    std::unique_ptr<BoardConnection> open(const BoardInfo& board, std::uint32_t& error) override
    {
        if (auto kept = imports_->take(board.key))
            return std::make_unique<UsbipConnection>(name_, board, std::move(kept), imports_);
        auto failure = ImportedDevice::ImportError::None;
        std::string message;
        auto device = importRetryingWhileBusy(board.key, failure, message);
        if (!device) {
            report(name_ + ": cannot open board " + board.key + ": " + message);
            error = failure == ImportedDevice::ImportError::Busy ||
                            failure == ImportedDevice::ImportError::Refused
                        ? ERROR_ACCESS_DENIED
                        : ERROR_DEVICE_NOT_CONNECTED;
            return nullptr;
        }
        const auto configured = device->ensureConfigured(board::kConfigurationValue, kConfigureTimeout);
        if (configured != TransferResult::Ok) {
            report(name_ + ": cannot open board " + board.key +
                   ": the board did not take its configuration" +
                   (configured == TransferResult::Disconnected ? ": " + device->failure() : ""));
            error = configured == TransferResult::Disconnected ? ERROR_DEVICE_NOT_CONNECTED
                                                               : ERROR_GEN_FAILURE;
            return nullptr;
        }
        return std::make_unique<UsbipConnection>(name_, board, std::move(device), imports_);
    }

private:
    // How long a board refused as busy is asked again: the kernel's usbip-host
    // refuses imports while it resets a device after a release (about 200 ms
    // on dummy_hcd, more on a real bus), and another Brenvo program may keep
    // its import for Imports::kLinger after its last command.
    static constexpr std::chrono::milliseconds kBusyRetryFor{1500};
    static constexpr std::chrono::milliseconds kBusyRetryPause{50};
    static constexpr std::chrono::milliseconds kConfigureTimeout{1000};

    std::unique_ptr<ImportedDevice> importRetryingWhileBusy(const std::string& busId,
                                                            ImportedDevice::ImportError& failure,
                                                            std::string& message)
    {
        const auto giveUp = usbip::deadlineAfter(kBusyRetryFor);
        for (;;) {
            auto device = ImportedDevice::import(host_, port_, busId, failure, message);
            if (device || failure != ImportedDevice::ImportError::Busy ||
                usbip::Clock::now() + kBusyRetryPause >= giveUp)
                return device;
            std::this_thread::sleep_for(kBusyRetryPause);
        }
    }

    std::string host_;
    std::uint16_t port_;
    std::string name_;
    std::shared_ptr<Imports> imports_ = std::make_shared<Imports>();
    std::vector<BoardInfo> listed_;
};

}  // namespace

std::unique_ptr<BoardSource> makeUsbipSource(const std::string& host, std::uint16_t port)
{
    return std::make_unique<UsbipSource>(host, port);
}

}  // namespace brenvo

#include "UsbipSource.h"

#include "BoardDescriptors.h"
#include "CommandScope.h"
#include "ConfigurationEndpoints.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "RemoteText.h"
#include "UsbipClient.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brenvo {

namespace {

using usbip::ImportedDevice;
using usbip::TransferResult;

void report(const std::string& line)
{
    log::message(line);
}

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

FailureStep stepOf(usbip::SetupError::Step step)
{
    switch (step) {
    case usbip::SetupError::Step::LookUp:
        return FailureStep::LookUp;
    case usbip::SetupError::Step::Connect:
        return FailureStep::Connect;
    case usbip::SetupError::Step::Handshake:
        return FailureStep::Handshake;
    case usbip::SetupError::Step::DeviceList:
        return FailureStep::DeviceList;
    case usbip::SetupError::Step::Import:
        return FailureStep::Import;
    case usbip::SetupError::Step::Control:
    case usbip::SetupError::Step::None:
        break;
    }
    return FailureStep::None;
}

// A failed look-up, connection, device list or import as the library reports it.
Failure failureOf(const usbip::SetupError& error, const SetupTime& time)
{
    using Kind = usbip::SetupError::Kind;
    Failure failure;
    failure.step = stepOf(error.step);
    failure.detail = error.message;
    switch (error.kind) {
    case Kind::TimedOut:
        failure.error = ERROR_SEM_TIMEOUT;
        failure.reason = FailureReason::TimedOut;
        failure.waited = error.waited;
        failure.budget = time.budget;
        failure.detail.clear();   // the record says it all
        break;
    case Kind::Busy:
        failure.error = ERROR_ACCESS_DENIED;
        failure.reason = FailureReason::HeldByClient;
        failure.detail.clear();
        break;
    case Kind::Refused:
        failure.error = ERROR_ACCESS_DENIED;
        failure.reason = FailureReason::Refused;
        break;
    case Kind::Unreachable:
        failure.error = ERROR_DEVICE_NOT_CONNECTED;
        failure.reason = FailureReason::Unreachable;
        break;
    case Kind::Untrusted:
        failure.error = ERROR_DEVICE_NOT_CONNECTED;
        failure.reason = FailureReason::Untrusted;
        break;
    case Kind::TlsFailed:
        failure.error = ERROR_DEVICE_NOT_CONNECTED;
        failure.reason = FailureReason::TlsFailed;
        break;
    case Kind::NoDevice:
    case Kind::Broken:
    case Kind::None:
        failure.error = ERROR_DEVICE_NOT_CONNECTED;
        failure.reason = FailureReason::Gone;
        break;
    }
    return failure;
}

// A set-up control request that did not end well, as the library reports it.
Failure failureOf(TransferResult result, FailureStep step, Clock::time_point started, const SetupTime& time)
{
    Failure failure;
    failure.error = lastErrorFor(result);
    failure.step = step;
    switch (result) {
    case TransferResult::TimedOut:
        failure.reason = FailureReason::TimedOut;
        failure.waited = elapsedSince(started);
        failure.budget = time.budget;
        break;
    case TransferResult::Disconnected:
        failure.reason = FailureReason::Gone;
        break;
    default:
        failure.reason = FailureReason::IoError;
        break;
    }
    return failure;
}

Failure badDescriptor(std::string detail)
{
    return Failure{ERROR_GEN_FAILURE, FailureReason::BadDescriptor, FailureStep::ReadConfiguration, {}, {}, {},
                   std::move(detail)};
}

// The first request for the configuration descriptor asks for more than most
// configurations hold (255 bytes, as Windows asks first), so one round trip
// usually brings it all.
constexpr std::uint16_t kFirstConfigurationLength = 255;

usbip::SetupPacket configurationRequest(std::uint16_t length)
{
    return usbip::SetupPacket{board::kRequestTypeDeviceToHost, board::kRequestGetDescriptor,
                              board::kDescriptorConfiguration << 8, 0, length};
}

// Reads the whole configuration descriptor: a longer one than the first
// request asked for, as its wTotalLength says, is asked for again at its
// length. With `sentEarly`, the first request went with the import.
std::optional<Failure> readConfiguration(ImportedDevice& device, const SetupTime& time,
                                         board::Descriptor& configuration, bool sentEarly = false)
{
    constexpr std::size_t kHeaderLength = 4;   // bLength, bDescriptorType, wTotalLength
    auto setup = configurationRequest(kFirstConfigurationLength);
    for (int request = 0; request < 2; ++request) {
        configuration.assign(setup.length, 0);
        std::uint32_t actual = 0;
        const auto started = Clock::now();
        const auto result = request == 0 && sentEarly
                                ? device.earlyAnswer(configuration.data(), actual, time.deadline)
                                : device.control(setup, configuration.data(), actual, time.deadline);
        if (result != TransferResult::Ok)
            return failureOf(result, FailureStep::ReadConfiguration, started, time);
        configuration.resize(std::min<std::size_t>(actual, configuration.size()));
        const auto total = configuration.size() < kHeaderLength
                               ? std::uint16_t{0}
                               : static_cast<std::uint16_t>(configuration[2] | configuration[3] << 8);
        if (total > configuration.size() && configuration.size() == setup.length) {
            setup.length = total;   // longer than asked for: ask again for all of it
            continue;
        }
        configuration.resize(std::min<std::size_t>(total, configuration.size()));
        break;
    }
    if (configuration.size() < board::kConfigurationDescriptorSize)
        return badDescriptor("its configuration descriptor holds " + std::to_string(configuration.size()) +
                             " usable bytes");
    return std::nullopt;
}

// What the set-up learnt of a board: its configuration descriptor, read once
// per import, and the endpoints it gives.
struct Prepared {
    board::Descriptor configuration;
    Endpoints endpoints;
};

// What a freshly imported board needs before its pipes are used: its endpoints,
// learnt from its configuration descriptor, and that configuration set if the
// server exported it unconfigured (the kernel's usbip-host does, after `usbip
// bind`), as the kernel's own client does when it enumerates an imported
// device. Both requests draw on the command's set-up time.
std::optional<Failure> prepareImported(ImportedDevice& device, const SetupTime& time, Prepared& prepared,
                                       bool sentEarly)
{
    auto& configuration = prepared.configuration;
    if (auto failure = readConfiguration(device, time, configuration, sentEarly))
        return failure;
    prepared.endpoints = interfaceEndpoints(configuration, board::kInterfaceNumber);
    if (prepared.endpoints.empty())
        return badDescriptor("its configuration has no interface " + std::to_string(board::kInterfaceNumber) +
                             " with endpoints");
    constexpr std::size_t kConfigurationValueOffset = 5;   // bConfigurationValue
    const auto started = Clock::now();
    if (const auto result = device.ensureConfigured(configuration[kConfigurationValueOffset], time.deadline);
        result != TransferResult::Ok)
        return failureOf(result, FailureStep::SetConfiguration, started, time);
    return std::nullopt;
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
    static constexpr std::chrono::milliseconds kLinger = kUsbipImportLinger;
    static constexpr std::chrono::milliseconds kResetAllowance = kUsbipResetAllowance;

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
    void closed(const std::string& busId, std::unique_ptr<ImportedDevice> device, Prepared prepared)
    {
        std::lock_guard lock(mutex_);
        auto& entry = boards_[busId];
        --entry.open;
        if (stopping_ || !device->alive() || CommandScope::reopening() == Reopening::Never) {
            entry.releasedAt = usbip::Clock::now();
            return;   // released here, at once
        }
        // Every import is kept equally long, so only the first of a batch
        // moves the reaper's next deadline; the rest need not wake it.
        const bool first = kept_.empty();
        kept_.emplace(busId, Kept{std::move(device), std::move(prepared), usbip::Clock::now() + kLinger});
        if (!reaper_.joinable())
            reaper_ = std::thread([this] { reap(); });
        else if (first)
            changed_.notify_all();
    }

    // The kept import of `busId`, if there is one and it still works.
    std::unique_ptr<ImportedDevice> take(const std::string& busId, Prepared& prepared)
    {
        std::lock_guard lock(mutex_);
        const auto it = kept_.lower_bound(busId);   // the earliest kept of the board
        if (it == kept_.end() || it->first != busId)
            return nullptr;
        auto device = std::move(it->second.device);
        prepared = std::move(it->second.prepared);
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
            const bool kept = kept_.contains(board.key);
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
        std::unique_ptr<ImportedDevice> device;
        Prepared prepared;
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
                if (it->second.until <= now) {
                    boards_[it->first].releasedAt = now;
                    expired.push_back(std::move(it->second.device));
                    it = kept_.erase(it);
                } else {
                    next = std::min(next, it->second.until);
                    ++it;
                }
            }
            if (!expired.empty()) {
                lock.unlock();
                release(std::move(expired));
                lock.lock();
                continue;
            }
            if (next == usbip::Deadline::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, next);
        }
        std::vector<std::unique_ptr<ImportedDevice>> left;
        for (auto& [busId, kept] : kept_)
            left.push_back(std::move(kept.device));
        kept_.clear();
        lock.unlock();
        release(std::move(left));
    }

    // Closes the connections: the server releases their boards. Closing a
    // connection to a server on this machine does the server's part of the
    // close in the caller's time, so many are closed on a few threads at once.
    static void release(std::vector<std::unique_ptr<ImportedDevice>> devices)
    {
        constexpr std::size_t kPerThread = 64;
        constexpr std::size_t kThreads = 8;
        const std::size_t threads = std::min(kThreads, devices.size() / kPerThread);
        std::vector<std::thread> closing;
        const std::size_t share = threads == 0 ? 0 : devices.size() / (threads + 1);
        for (std::size_t t = 0; t < threads; ++t)
            closing.emplace_back([&devices, share, t] {
                for (std::size_t i = t * share; i < (t + 1) * share; ++i)
                    devices[i].reset();
            });
        for (std::size_t i = threads * share; i < devices.size(); ++i)
            devices[i].reset();
        for (auto& thread : closing)
            thread.join();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Board> boards_;
    std::multimap<std::string, Kept> kept_;   // by bus id
    bool stopping_ = false;
    std::thread reaper_;
};

// One imported board. Its connection carries all of the board's pipes.
class UsbipConnection final : public BoardConnection {
public:
    UsbipConnection(std::string source, const BoardInfo& board, std::unique_ptr<ImportedDevice> device,
                    Prepared prepared, std::shared_ptr<Imports> imports)
        : source_(std::move(source)), device_(std::move(device)), prepared_(std::move(prepared)),
          imports_(std::move(imports))
    {
        imports_->opened(board);
    }
    ~UsbipConnection() override
    {
        const auto busId = device_->device().busId;
        imports_->closed(busId, std::move(device_), std::move(prepared_));
    }

    bool alive() const override { return device_->alive(); }

    // Asked of the board itself, as the kernel's client does on import; the
    // configuration as the set-up read it.
    std::optional<board::DescriptorSet> descriptors(const SetupTime& time) override
    {
        board::DescriptorSet set;
        set.device.assign(board::kDeviceDescriptorSize, 0);
        if (!ask(board::kDescriptorDevice, 0, 0, set.device, time))
            return std::nullopt;
        set.configuration = prepared_.configuration;
        return set;
    }

    // The device descriptor's serial string, in the first language the board
    // lists, as libusb's ASCII reading gives it (others as '?').
    std::optional<std::string> serialNumber(const SetupTime& time) override
    {
        // The device descriptor and the language list do not depend on each
        // other: both are asked at once.
        board::Descriptor device(board::kDeviceDescriptorSize, 0);
        board::Descriptor languages(255, 0);
        std::uint32_t deviceLength = 0;
        std::uint32_t languagesLength = 0;
        const auto asked = device_->controlBoth(descriptorRequest(board::kDescriptorDevice, 0, 0, device),
                                                device.data(), deviceLength,
                                                descriptorRequest(board::kDescriptorString, 0, 0, languages),
                                                languages.data(), languagesLength, time.deadline);
        constexpr std::size_t kSerialIndexOffset = 16;   // iSerialNumber
        if (asked.out != TransferResult::Ok || asked.in != TransferResult::Ok)
            return std::nullopt;
        device.resize(std::min<std::size_t>(deviceLength, device.size()));
        languages.resize(std::min<std::size_t>(languagesLength, languages.size()));
        if (device.size() <= kSerialIndexOffset || device[kSerialIndexOffset] == 0 || languages.size() < 4)
            return std::nullopt;
        const auto language = static_cast<std::uint16_t>(languages[2] | languages[3] << 8);
        board::Descriptor text(255, 0);
        if (!ask(board::kDescriptorString, device[kSerialIndexOffset], language, text, time) || text.size() < 2)
            return std::nullopt;
        std::string serial;
        for (std::size_t i = 2; i + 1 < std::min<std::size_t>(text.size(), text[0]); i += 2) {
            const unsigned unit = text[i] | text[i + 1] << 8;
            serial.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        return serial;
    }

    bool hasEndpoint(std::uint8_t endpoint) const override
    {
        return isDataEndpoint(prepared_.endpoints, endpoint);
    }

    std::uint32_t write(std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t& sent, std::uint32_t timeoutMs) override
    {
        return finish(device_->transferOut(endpoint & 0x0f, data, length, sent,
                                           std::chrono::milliseconds(timeoutMs)));
    }

    // Both submits written at once; the answers are matched by sequence number.
    std::uint32_t writeThenRead(std::uint8_t outEndpoint, const std::uint8_t* data, std::uint32_t length,
                                std::uint32_t& sent, std::uint32_t writeTimeoutMs, std::uint8_t inEndpoint,
                                std::uint8_t* buffer, std::uint32_t inLength, std::uint32_t& received,
                                std::uint32_t readTimeoutMs, bool& readFailed) override
    {
        // What read() refuses before it sends anything is the calls' own to say.
        if (!hasEndpoint(inEndpoint) || inLength == 0 || inTransferLength(inEndpoint, inLength) == 0)
            return BoardConnection::writeThenRead(outEndpoint, data, length, sent, writeTimeoutMs, inEndpoint, buffer,
                                                  inLength, received, readTimeoutMs, readFailed);
        readFailed = false;
        sent = 0;
        return readThrough(inEndpoint, buffer, inLength, received,
                           [&](std::uint8_t* into, std::uint32_t asked, std::uint32_t& actual) {
                               const auto result = device_->exchange(
                                   outEndpoint & 0x0f, data, length, sent, std::chrono::milliseconds(writeTimeoutMs),
                                   inEndpoint & 0x0f, into, asked, actual, std::chrono::milliseconds(readTimeoutMs));
                               readFailed = result.out == TransferResult::Ok;
                               return finish(readFailed ? result.in : result.out);
                           });
    }

private:
    std::uint32_t maxPacket(std::uint8_t endpoint) const override { return maxPacketOf(prepared_.endpoints, endpoint); }

    // A GET_DESCRIPTOR for as much as `into` holds.
    static usbip::SetupPacket descriptorRequest(std::uint8_t type, std::uint8_t index, std::uint16_t language,
                                                const board::Descriptor& into)
    {
        return usbip::SetupPacket{board::kRequestTypeDeviceToHost, board::kRequestGetDescriptor,
                                  static_cast<std::uint16_t>(type << 8 | index), language,
                                  static_cast<std::uint16_t>(into.size())};
    }

    // One GET_DESCRIPTOR into `into`, cut to what came; false when none did.
    bool ask(std::uint8_t type, std::uint8_t index, std::uint16_t language, board::Descriptor& into,
             const SetupTime& time)
    {
        std::uint32_t actual = 0;
        if (device_->control(descriptorRequest(type, index, language, into), into.data(), actual, time.deadline) !=
            TransferResult::Ok)
            return false;
        into.resize(std::min<std::size_t>(actual, into.size()));
        return true;
    }

    std::uint32_t transferIn(std::uint8_t endpoint, std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t& actual, std::uint32_t timeoutMs) override
    {
        return finish(device_->transferIn(endpoint & 0x0f, buffer, length, actual,
                                          std::chrono::milliseconds(timeoutMs)));
    }

    std::uint32_t finish(TransferResult result)
    {
        if (result == TransferResult::Disconnected && !reportedDrop_.exchange(true)) {
            report(source_ + ": board " + usbip::escapedText(device_->device().busId) +
                   ": connection lost: " + device_->failure());
        }
        return lastErrorFor(result);
    }

    std::string source_;
    std::unique_ptr<ImportedDevice> device_;
    Prepared prepared_;
    std::shared_ptr<Imports> imports_;
    std::atomic<bool> reportedDrop_{false};
};

class UsbipSource final : public BoardSource {
public:
    UsbipSource(const std::string& host, std::uint16_t port, std::shared_ptr<const usbip::TlsContext> tls,
                bool secure, std::string tlsProblem)
        : server_(host, port, std::move(tls)),
          name_((secure ? "usbips://" : "usbip://") + usbip::hostAndPort(host, port)),
          tlsProblem_(std::move(tlsProblem))
    {
    }

    std::string name() const override { return name_; }

    // A new snapshot: the host is looked up again, once, and that answer
    // serves the imports until the next one.
    Enumeration enumerate(const SetupTime& time) override
    {
        if (!tlsProblem_.empty())
            return Enumeration{{}, unusableTls()};
        server_.forget();
        const auto list = usbip::listDevices(server_, time.deadline);
        if (!list.ok)
            return Enumeration{{}, failureOf(list.failure, time)};
        std::vector<BoardInfo> boards;
        std::map<std::string, std::uint32_t> devids;
        for (const auto& device : list.devices) {
            boards.push_back(BoardInfo{device.busId, device.vendorId, device.productId,
                                       name_ + "/" + usbip::escapedText(device.busId), {}});
            devids[device.busId] = usbip::devidOf(device);
        }
        {
            std::lock_guard lock(devidsMutex_);
            devids_ = std::move(devids);
        }
        listed_ = imports_->withOurs(std::move(boards), listed_);
        return Enumeration{listed_, std::nullopt};
    }

    std::unique_ptr<BoardConnection> open(const BoardInfo& board, const SetupTime& time, Failure& failure) override
    {
        if (!tlsProblem_.empty()) {
            failure = unusableTls();
            return nullptr;
        }
        Prepared prepared;
        if (auto kept = imports_->take(board.key, prepared))
            return std::make_unique<UsbipConnection>(name_, board, std::move(kept), std::move(prepared),
                                                     imports_);
        const auto early = earlyRequestFor(board.key);
        bool broke = false;
        auto connection = importAndPrepare(board, time, failure, early ? &*early : nullptr, broke);
        if (connection || !early || !broke)
            return connection;
        // A server that did not take a request behind the import: from now
        // on this source waits for the import's reply before it asks.
        lockStep_ = true;
        log::trace(name_ + ": " + kLockStepWords);
        return importAndPrepare(board, time, failure, nullptr, broke);
    }

    // Each open is its own import on its own connection (the server's
    // addresses are shared, and guard themselves). The device list carries no
    // serial number: it is asked of the imported board, only where a choice
    // needs it, since the import resets a real board behind usbip-host.
    bool opensConcurrently() const override { return true; }
    bool serialNeedsConnection() const override { return true; }
    bool enumerationWaits() const override { return true; }

private:
    // The configuration's first request, to go with the import: unless this
    // server has shown it does not take one, and only for a board the last
    // list gave, since the request names it by the list's devid.
    std::optional<usbip::EarlyControl> earlyRequestFor(const std::string& busId)
    {
        if (lockStep_)
            return std::nullopt;
        std::lock_guard lock(devidsMutex_);
        const auto it = devids_.find(busId);
        if (it == devids_.end())
            return std::nullopt;
        return usbip::EarlyControl{configurationRequest(kFirstConfigurationLength), it->second};
    }

    // The import and the requests that prepare the board. `broke`: it failed
    // because the connection broke, where a server that does not take
    // requests behind the import would break it.
    std::unique_ptr<BoardConnection> importAndPrepare(const BoardInfo& board, const SetupTime& time, Failure& failure,
                                                      const usbip::EarlyControl* early, bool& broke)
    {
        auto kind = usbip::SetupError::Kind::None;
        auto device = importRetryingWhileBusy(board.key, time, failure, early, kind);
        broke = kind == usbip::SetupError::Kind::Broken;
        if (!device)
            return nullptr;
        Prepared prepared;
        if (auto problem = prepareImported(*device, time, prepared, early != nullptr)) {
            broke = problem->reason == FailureReason::Gone && problem->step == FailureStep::ReadConfiguration;
            failure = std::move(*problem);
            return nullptr;
        }
        return std::make_unique<UsbipConnection>(name_, board, std::move(device), std::move(prepared),
                                                 imports_);
    }

    // How long a board refused as busy is asked again, at most, within the
    // command's set-up time: another client may hold it for a moment (another
    // Brenvo program keeps its import for Imports::kLinger after its last
    // command), and usbip-host, resetting it after a release (about 350 ms on
    // dummy_hcd), may refuse it rather than hold the import back. Short of the
    // window's 1000 ms, so that a summary whose first board another client
    // really holds still has time for the others.
    static constexpr std::chrono::milliseconds kBusyRetryFor{800};
    static constexpr std::chrono::milliseconds kBusyRetryPause{50};

    std::unique_ptr<ImportedDevice> importRetryingWhileBusy(const std::string& busId, const SetupTime& time,
                                                            Failure& failure, const usbip::EarlyControl* early,
                                                            usbip::SetupError::Kind& kind)
    {
        const auto giveUp = std::min(time.deadline, usbip::deadlineAfter(kBusyRetryFor));
        for (;;) {
            usbip::SetupError error;
            auto device = ImportedDevice::import(server_, busId, time.deadline, error, early);
            kind = error.kind;
            if (device)
                return device;
            if (error.kind != ImportedDevice::ImportError::Busy || usbip::Clock::now() + kBusyRetryPause >= giveUp) {
                failure = failureOf(error, time);
                return nullptr;
            }
            std::this_thread::sleep_for(kBusyRetryPause);
        }
    }

    // A usbips:// entry whose files cannot be used: nothing is sent in the
    // clear instead.
    Failure unusableTls() const
    {
        return Failure{ERROR_DEVICE_NOT_CONNECTED, FailureReason::TlsFailed, FailureStep::Handshake, {}, {}, {},
                       tlsProblem_};
    }

    usbip::ServerAddress server_;
    std::string name_;
    std::string tlsProblem_;
    std::shared_ptr<Imports> imports_ = std::make_shared<Imports>();
    std::vector<BoardInfo> listed_;
    std::mutex devidsMutex_;
    std::map<std::string, std::uint32_t> devids_;   // by bus id, from the last list
    std::atomic<bool> lockStep_{false};
};

}  // namespace

namespace {

// Whether a certificate file given without key= holds the key as well (one
// PEM file with both); a file that cannot be read is left to TLS to report.
bool holdsItsKey(const std::string& certFile)
{
    std::ifstream in(certFile);
    if (!in)
        return true;
    constexpr std::size_t kEnough = 1u << 20;   // far beyond any certificate chain
    std::string text(kEnough, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text.find("PRIVATE KEY-----") != std::string::npos;
}

}  // namespace

std::unique_ptr<BoardSource> makeUsbipSource(const std::string& host, std::uint16_t port,
                                             const std::optional<usbip::TlsClientSettings>& tls)
{
    std::shared_ptr<const usbip::TlsContext> context;
    std::string problem;
    if (tls && tls->keyFile.empty() && !tls->certFile.empty() && !holdsItsKey(tls->certFile)) {
        problem = "cert= needs key= (" + tls->certFile + " holds no private key)";
    } else if (tls) {
        context = usbip::TlsContext::client(*tls, problem);
        if (!context && problem.empty())
            problem = "cannot set up TLS";
    }
    return std::make_unique<UsbipSource>(host, port, std::move(context), tls.has_value(), std::move(problem));
}

}  // namespace brenvo

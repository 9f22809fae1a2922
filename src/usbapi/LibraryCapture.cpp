#include "LibraryCapture.h"

#include "ConfigurationEndpoints.h"
#include "LastError.h"

#include <optional>

namespace brenvo {

namespace {

using capture::Recorder;

// How usbmon would have shown the transfer's end.
std::int32_t usbmonStatus(std::uint32_t error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_SEM_TIMEOUT:
        return capture::kStatusKilled;   // a timed-out transfer is cancelled
    case ERROR_DEVICE_NOT_CONNECTED:
        return capture::kStatusNoDevice;
    default:
        return capture::kStatusProtocol;
    }
}

// USB device addresses are 1 to 127, and a bus's root hub has 1.
constexpr std::uint8_t kFirstDevice = 2;
constexpr std::uint8_t kLastDevice = 127;

// When a transfer is submitted: none for one that ends within the call,
// whose records then share the completion's time (a clock reading costs as
// much as the rest of its records). Should another thread take the virtual
// board's reply in between, the read waits and its submit shows that late.
std::optional<Recorder::Clock::time_point> submitTime(const BoardConnection& connection, std::uint8_t endpoint)
{
    if (connection.answersAtOnce(endpoint))
        return std::nullopt;
    return Recorder::Clock::now();
}

// Folds an endpoint address into an index from 0 to 31: the low four bits are the number, and the
// direction bit moves IN endpoints to the upper half. So 0x02 gives 2 and 0x82 gives 18.
std::size_t endpointSlot(std::uint8_t endpoint)
{
    return (endpoint & 0x0f) | ((endpoint & 0x80) != 0 ? 0x10 : 0x00);
}

}  // namespace

LibraryCapture::LibraryCapture(std::shared_ptr<capture::Recorder> recorder) : recorder_(std::move(recorder)) {}

std::uint8_t LibraryCapture::deviceFor(const std::pair<std::size_t, std::string>& board,
                                       BoardConnection& connection, const SetupTime& time)
{
    std::lock_guard lock(mutex_);
    if (const auto it = devices_.find(board); it != devices_.end())
        return it->second;
    // Starting from 0, the first board gets 2, the next 3; after 127 the numbering begins again at
    // 2.
    lastDevice_ = lastDevice_ == kLastDevice || lastDevice_ < kFirstDevice ? kFirstDevice : lastDevice_ + 1;
    const std::uint8_t device = lastDevice_;
    devices_[board] = device;
    const auto descriptors = connection.descriptors(time).value_or(board::descriptorSet());
    // Numbers can come round again, so flags left by an earlier board are cleared before this
    // one's are set.
    for (auto& slot : interrupt_[device])
        slot = false;
    for (const auto& [address, endpoint] : interfaceEndpoints(descriptors.configuration, board::kInterfaceNumber))
        interrupt_[device][endpointSlot(address)] = endpoint.transferType == board::kTransferInterrupt;
    // Recorded before the number is returned, so a caller's transfers under it come after the
    // descriptors.
    recorder_->described(Recorder::kLibraryBus, device, descriptors);
    return device;
}

capture::TransferType LibraryCapture::transferType(std::uint8_t device, std::uint8_t endpoint) const
{
    // The mask keeps the index inside the table's 128 rows.
    return interrupt_[device & 0x7f][endpointSlot(endpoint)] ? capture::TransferType::Interrupt
                                                             : capture::TransferType::Bulk;
}

std::uint32_t LibraryCapture::read(BoardConnection& connection, std::uint8_t device, std::uint8_t endpoint,
                                   std::uint8_t* data, std::uint32_t length, std::uint32_t& received,
                                   std::uint32_t timeoutMs)
{
    // Asking for nothing moves nothing on the bus.
    if (length == 0)
        return connection.read(endpoint, data, length, received, timeoutMs);
    const capture::Urb urb{0, Recorder::kLibraryBus, device, endpoint, transferType(device, endpoint)};
    const auto submit = submitTime(connection, endpoint);
    const auto error = connection.read(endpoint, data, length, received, timeoutMs);
    const auto completedAt = Recorder::Clock::now();
    recorder_->transferred(urb, submit.value_or(completedAt), connection.inTransferLength(endpoint, length),
                           nullptr, usbmonStatus(error), received, data, completedAt);
    return error;
}

std::uint32_t LibraryCapture::write(BoardConnection& connection, std::uint8_t device, std::uint8_t endpoint,
                                    const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent,
                                    std::uint32_t timeoutMs)
{
    const capture::Urb urb{0, Recorder::kLibraryBus, device, endpoint, transferType(device, endpoint)};
    const auto submit = submitTime(connection, endpoint);
    const auto error = connection.write(endpoint, data, length, sent, timeoutMs);
    const auto completedAt = Recorder::Clock::now();
    recorder_->transferred(urb, submit.value_or(completedAt), length, data, usbmonStatus(error), sent, nullptr,
                           completedAt);
    return error;
}

std::uint32_t LibraryCapture::writeThenRead(BoardConnection& connection, std::uint8_t device,
                                            std::uint8_t outEndpoint, const std::uint8_t* data, std::uint32_t length,
                                            std::uint32_t& sent, std::uint32_t writeTimeoutMs,
                                            std::uint8_t inEndpoint, std::uint8_t* buffer, std::uint32_t inLength,
                                            std::uint32_t& received, std::uint32_t readTimeoutMs, bool& readFailed)
{
    // Asking for nothing moves nothing on the bus: the calls in turn record that.
    if (inLength == 0) {
        readFailed = false;
        if (const auto error = write(connection, device, outEndpoint, data, length, sent, writeTimeoutMs);
            error != ERROR_SUCCESS)
            return error;
        readFailed = true;
        return read(connection, device, inEndpoint, buffer, inLength, received, readTimeoutMs);
    }
    // Numbered when recorded, in this order.
    const capture::Urb out{0, Recorder::kLibraryBus, device, outEndpoint, transferType(device, outEndpoint)};
    const capture::Urb in{0, Recorder::kLibraryBus, device, inEndpoint, transferType(device, inEndpoint)};
    const auto inTransfer = connection.inTransferLength(inEndpoint, inLength);
    if (connection.answersAtOnce(outEndpoint)) {
        // Nothing is gained by having both out at once when the write ends
        // within the call: the calls in turn, the clock read once for all
        // four records when the answer is waiting too, and the read's wait
        // timed from the write's end when it is not.
        readFailed = false;
        received = 0;
        auto error = connection.write(outEndpoint, data, length, sent, writeTimeoutMs);
        if (error != ERROR_SUCCESS) {
            const auto at = Recorder::Clock::now();
            recorder_->transferred(out, at, length, data, usbmonStatus(error), sent, nullptr, at);
            return error;
        }
        readFailed = true;
        const auto wrote = submitTime(connection, inEndpoint);
        error = connection.read(inEndpoint, buffer, inLength, received, readTimeoutMs);
        const auto endedAt = Recorder::Clock::now();
        const auto wroteAt = wrote.value_or(endedAt);
        recorder_->transferred(
            {{out, wroteAt, length, data, usbmonStatus(ERROR_SUCCESS), sent, nullptr, wroteAt},
             {in, wroteAt, inTransfer, nullptr, usbmonStatus(error), received, buffer, endedAt}});
        return error;
    }
    const auto submittedAt = Recorder::Clock::now();
    const auto error = connection.writeThenRead(outEndpoint, data, length, sent, writeTimeoutMs, inEndpoint, buffer,
                                                inLength, received, readTimeoutMs, readFailed);
    const auto endedAt = Recorder::Clock::now();
    const bool written = error == ERROR_SUCCESS || readFailed;
    // An IN given up on with its OUT is not shown, as if it had never gone.
    if (!written) {
        recorder_->transferred(out, submittedAt, length, data, usbmonStatus(error), sent, nullptr, endedAt);
        return error;
    }
    // The call tells only when the last answer came: the OUT is shown
    // answered as it went and the IN carrying the wait, so the records stay
    // in time order in the file's order.
    recorder_->transferred(
        {{out, submittedAt, length, data, usbmonStatus(ERROR_SUCCESS), sent, nullptr, submittedAt},
         {in, submittedAt, inTransfer, nullptr, usbmonStatus(error), received, buffer, endedAt}});
    return error;
}

}  // namespace brenvo

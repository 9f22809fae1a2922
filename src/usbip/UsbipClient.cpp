#include "UsbipClient.h"

#include "BoardDescriptors.h"
#include "RemoteText.h"

namespace brenvo::usbip {

namespace {

// Sending an unlink after a time-out may take this much beyond it.
constexpr std::chrono::milliseconds kUnlinkSendMargin{100};
// Requests whose unlink is still unanswered; a server that lets more pile up
// is not answering unlinks, and the connection is given up.
constexpr std::size_t kMaxPending = 64;

constexpr std::uint32_t kUrbDirIn = 0x200;   // URB_DIR_IN transfer flag

// Reads from `socket` into `buffer` until `decode` finds a whole message or
// rejects it. Bytes of a message that is cut short by the deadline stay in
// `buffer` for the next call. It is called right after a request went out,
// when the answer cannot be there yet, so each read waits first.
template <typename Message, typename Decode>
IoStatus receiveMessage(const Socket& socket, Bytes& buffer, Deadline deadline, Decode&& decode,
                        Decoded<Message>& out)
{
    for (;;) {
        out = decode(ByteView(buffer));
        if (out.status != DecodeStatus::NeedMore) {
            if (out.status == DecodeStatus::Ok)
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(out.size));
            return IoStatus::Ok;
        }
        // receiveSome only looks at the deadline when nothing is waiting, so a
        // peer that never stops sending would otherwise keep us here for good.
        if (Clock::now() >= deadline)
            return IoStatus::TimedOut;
        const auto status = receiveSome(socket, buffer, deadline, ReceiveStart::Wait);
        if (status != IoStatus::Ok)
            return status;
    }
}

// One request and its reply on a fresh connection, for the set-up phase.
// Ok: a whole reply; TimedOut: none in time; Closed: the connection broke or
// the reply was malformed.
template <typename Message, typename Request, typename Decode>
IoStatus exchange(const Socket& socket, const Request& request, Deadline deadline, Decode&& decode,
                  Decoded<Message>& reply, std::string& error)
{
    const auto bytes = encode(request);
    std::size_t sent = 0;
    switch (sendAll(socket, bytes, deadline, sent)) {
    case IoStatus::Ok:
        break;
    case IoStatus::TimedOut:
        error = "the server did not take the request in time";
        return IoStatus::TimedOut;
    case IoStatus::Closed:
        error = "the server closed the connection";
        return IoStatus::Closed;
    }
    Bytes buffer;
    const auto status = receiveMessage(socket, buffer, deadline, decode, reply);
    switch (status) {
    case IoStatus::Ok:
        break;
    case IoStatus::TimedOut:
        error = "the server did not answer in time";
        return status;
    case IoStatus::Closed:
        error = "the server closed the connection";
        return status;
    }
    if (reply.status == DecodeStatus::Malformed) {
        error = "malformed reply: " + reply.error;
        return IoStatus::Closed;
    }
    return IoStatus::Ok;
}

}  // namespace

DeviceList listDevices(ServerAddress& server, SetupTimeouts timeouts)
{
    DeviceList result;
    const auto socket = connectTcp(server, deadlineAfter(timeouts.connect), result.error);
    if (!socket)
        return result;
    Decoded<DevlistReply> reply;
    if (exchange(socket, DevlistRequest{}, deadlineAfter(timeouts.reply), decodeDevlistReply, reply,
                 result.error) != IoStatus::Ok)
        return result;
    if (reply.message.status != kStatusOk) {
        result.error = "the server refused the device list (status " +
                       std::to_string(reply.message.status) + ")";
        return result;
    }
    result.ok = true;
    result.devices = std::move(reply.message.devices);
    return result;
}

DeviceList listDevices(const std::string& host, std::uint16_t port, SetupTimeouts timeouts)
{
    ServerAddress server(host, port);
    return listDevices(server, timeouts);
}

std::unique_ptr<ImportedDevice> ImportedDevice::import(const std::string& host, std::uint16_t port,
                                                       const std::string& busId, ImportError& error,
                                                       std::string& message, SetupTimeouts timeouts)
{
    ServerAddress server(host, port);
    return import(server, busId, error, message, timeouts);
}

std::unique_ptr<ImportedDevice> ImportedDevice::import(ServerAddress& server, const std::string& busId,
                                                       ImportError& error, std::string& message,
                                                       SetupTimeouts timeouts)
{
    auto failure = ConnectFailure::None;
    auto socket = connectTcp(server, deadlineAfter(timeouts.connect), message, &failure);
    if (!socket) {
        error = failure == ConnectFailure::TimedOut ? ImportError::TimedOut : ImportError::Unreachable;
        return nullptr;
    }
    Decoded<ImportReply> reply;
    const auto status = exchange(socket, ImportRequest{busId}, deadlineAfter(timeouts.reply),
                                 decodeImportReply, reply, message);
    if (status != IoStatus::Ok) {
        error = status == IoStatus::TimedOut ? ImportError::TimedOut : ImportError::Broken;
        return nullptr;
    }
    // The bus id came from the server's device list.
    const auto shownId = escapedText(busId);
    if (reply.message.status == kStatusNoDevice) {
        error = ImportError::NoDevice;
        message = "the server does not export board " + shownId;
        return nullptr;
    }
    if (reply.message.status == kStatusDeviceBusy) {
        error = ImportError::Busy;
        message = "board " + shownId + " is in use by another client";
        return nullptr;
    }
    if (reply.message.status != kStatusOk) {
        error = ImportError::Refused;
        message = "the server refused to export board " + shownId + " (status " +
                  std::to_string(reply.message.status) + ")";
        return nullptr;
    }
    if (reply.message.device->busId != busId) {
        error = ImportError::Broken;
        message = "the server exported " + escapedText(reply.message.device->busId) + " instead of " +
                  shownId;
        return nullptr;
    }
    error = ImportError::None;
    return std::unique_ptr<ImportedDevice>(new ImportedDevice(std::move(socket), std::move(*reply.message.device)));
}

bool ImportedDevice::alive()
{
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !alive_)
        return alive_;   // a transfer is running and will find out itself
    // Take whatever has arrived; an end of stream here means the server went away.
    if (receiveSome(socket_, received_, Clock::now()) == IoStatus::Closed)
        drop("the server closed the connection");
    return alive_;
}

std::string ImportedDevice::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

TransferResult ImportedDevice::transferOut(std::uint8_t ep, const std::uint8_t* data,
                                           std::uint32_t length, std::uint32_t& actual,
                                           std::chrono::milliseconds timeout)
{
    if (length > kMaxTransferLength)
        return TransferResult::TooLong;
    CmdSubmit command;
    command.basic.direction = kDirOut;
    command.basic.ep = ep;
    command.transferLength = length;
    if (length > 0)
        command.data.assign(data, data + length);
    return submit(std::move(command), nullptr, actual, timeout);
}

TransferResult ImportedDevice::transferIn(std::uint8_t ep, std::uint8_t* data, std::uint32_t length,
                                          std::uint32_t& actual, std::chrono::milliseconds timeout)
{
    CmdSubmit command;
    command.basic.direction = kDirIn;
    command.basic.ep = ep;
    command.transferLength = length;
    command.transferFlags = kUrbDirIn;
    return submit(std::move(command), data, actual, timeout);
}

TransferResult ImportedDevice::control(const SetupPacket& setup, std::uint8_t* data,
                                       std::uint32_t& actual, std::chrono::milliseconds timeout)
{
    const bool in = (setup.requestType & 0x80) != 0;
    CmdSubmit command;
    command.basic.direction = in ? kDirIn : kDirOut;
    command.basic.ep = 0;
    command.transferLength = setup.length;
    command.transferFlags = in ? kUrbDirIn : 0;
    command.setup = encodeSetup(setup);
    if (!in && setup.length > 0)
        command.data.assign(data, data + setup.length);
    return submit(std::move(command), in ? data : nullptr, actual, timeout);
}

TransferResult ImportedDevice::ensureConfigured(std::uint8_t value, std::chrono::milliseconds timeout)
{
    if (device_.configurationValue != 0)
        return TransferResult::Ok;
    std::uint32_t actual = 0;
    std::uint8_t noData = 0;   // the request carries none; not null, for GCC 12's sake
    // Request type 0x00: standard, host to device.
    const auto result =
        control(SetupPacket{0x00, board::kRequestSetConfiguration, value, 0, 0}, &noData, actual, timeout);
    if (result == TransferResult::Ok)
        device_.configurationValue = value;
    return result;
}

TransferResult ImportedDevice::submit(CmdSubmit command, std::uint8_t* in, std::uint32_t& actual,
                                      std::chrono::milliseconds timeout)
{
    std::lock_guard lock(mutex_);
    actual = 0;
    if (!alive_)
        return TransferResult::Disconnected;
    if (command.transferLength > kMaxTransferLength)
        return TransferResult::TooLong;
    if (pending_.size() >= kMaxPending)
        return drop("the server does not answer unlink requests");
    const auto deadline = deadlineAfter(timeout);
    const auto seqnum = nextSeqnum_++;
    command.basic.seqnum = seqnum;
    command.basic.devid = (device_.busNum << 16) | (device_.devNum & 0xffff);
    pending_[seqnum] = PendingSubmit{command.basic.direction, command.transferLength};

    const auto bytes = encode(command);
    std::size_t sent = 0;
    switch (sendAll(socket_, bytes, deadline, sent)) {
    case IoStatus::Ok:
        break;
    case IoStatus::Closed:
        return drop("the server closed the connection");
    case IoStatus::TimedOut:
        pending_.erase(seqnum);
        // Part of a message is on the wire: the stream cannot be used again.
        if (sent != 0)
            drop("a request could not be sent in time");
        return TransferResult::TimedOut;
    }

    const auto lookup = [this](std::uint32_t s) -> std::optional<PendingSubmit> {
        const auto it = pending_.find(s);
        if (it == pending_.end())
            return std::nullopt;
        return it->second;
    };
    for (;;) {
        Decoded<ServerUrb> message;
        const auto status = receiveMessage(
            socket_, received_, deadline, [&](ByteView input) { return decodeServerUrb(input, lookup); },
            message);
        if (status == IoStatus::Closed)
            return drop("the server closed the connection");
        if (status == IoStatus::TimedOut) {
            unlink(seqnum);
            return alive_ ? TransferResult::TimedOut : TransferResult::Disconnected;
        }
        if (message.status == DecodeStatus::Malformed)
            return drop("malformed message from the server: " + message.error);
        RetSubmit result;
        if (!handle(std::move(message.message), seqnum, result))
            continue;
        if (result.status != 0)
            return TransferResult::Failed;
        actual = result.actualLength;
        if (in != nullptr && !result.data.empty())
            std::copy(result.data.begin(), result.data.end(), in);
        return TransferResult::Ok;
    }
}

bool ImportedDevice::handle(ServerUrb message, std::uint32_t awaited, RetSubmit& result)
{
    if (auto* ret = std::get_if<RetSubmit>(&message)) {
        pending_.erase(ret->basic.seqnum);
        if (ret->basic.seqnum != awaited)
            return false;   // a late return of a request already given up on
        result = std::move(*ret);
        return true;
    }
    const auto& unlinked = std::get<RetUnlink>(message);
    if (const auto it = unlinking_.find(unlinked.basic.seqnum); it != unlinking_.end()) {
        // Either way (unlinked, or it had completed) no return for it is still to come.
        pending_.erase(it->second);
        unlinking_.erase(it);
    }
    return false;
}

void ImportedDevice::unlink(std::uint32_t seqnum)
{
    CmdUnlink command;
    command.basic.seqnum = nextSeqnum_++;
    command.basic.devid = (device_.busNum << 16) | (device_.devNum & 0xffff);
    command.unlinkSeqnum = seqnum;
    const auto bytes = encode(command);
    std::size_t sent = 0;
    switch (sendAll(socket_, bytes, deadlineAfter(kUnlinkSendMargin), sent)) {
    case IoStatus::Ok:
        unlinking_[command.basic.seqnum] = seqnum;
        break;
    case IoStatus::Closed:
        drop("the server closed the connection");
        break;
    case IoStatus::TimedOut:
        drop("an unlink request could not be sent in time");
        break;
    }
}

TransferResult ImportedDevice::drop(std::string why)
{
    if (alive_) {
        failure_ = std::move(why);
        alive_ = false;
        socket_.reset();
        pending_.clear();
        unlinking_.clear();
        received_.clear();
    }
    return TransferResult::Disconnected;
}

}  // namespace brenvo::usbip

#include "UsbipClient.h"

#include "BoardDescriptors.h"
#include "RemoteText.h"
#include "Tls.h"

namespace brenvo::usbip {

namespace {

// Sending an unlink after a time-out may take this much beyond it.
constexpr std::chrono::milliseconds kUnlinkSendMargin{100};
// Requests whose unlink is still unanswered; a server that lets more pile up
// is not answering unlinks, and the connection is given up.
constexpr std::size_t kMaxPending = 64;

constexpr std::uint32_t kUrbDirIn = 0x200;   // URB_DIR_IN transfer flag

// Reads from `stream` into `buffer` until `decode` finds a whole message or
// rejects it. Bytes of a message that is cut short by the deadline stay in
// `buffer` for the next call. It is called right after a request went out,
// when the answer cannot be there yet, so each read waits first.
template <typename Message, typename Decode>
IoStatus receiveMessage(Stream& stream, Bytes& buffer, Deadline deadline, Decode&& decode,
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
        const auto status = receiveSome(stream, buffer, deadline, ReceiveStart::Wait);
        if (status != IoStatus::Ok)
            return status;
    }
}

// A TLS failure as a set-up error: the handshake's, even where it shows only
// at the first reply (in TLS 1.3 the server checks a client's certificate
// after the client has finished its part of the handshake).
bool tlsFailure(const Stream& stream, SetupError& error)
{
    switch (stream.fault()) {
    case StreamFault::None:
        return false;
    case StreamFault::Untrusted:
        error.kind = SetupError::Kind::Untrusted;
        break;
    case StreamFault::Tls:
        error.kind = SetupError::Kind::TlsFailed;
        break;
    }
    error.step = SetupError::Step::Handshake;
    error.message = stream.error();
    return true;
}

// One request and its reply on a fresh connection, for the set-up phase.
// Ok: a whole reply; TimedOut: none in time; Closed: the connection broke or
// the reply was malformed. On failure `error` says so, with the step's wait.
template <typename Message, typename Request, typename Decode>
IoStatus exchange(Stream& stream, const Request& request, Deadline deadline, Decode&& decode,
                  Decoded<Message>& reply, SetupError& error)
{
    const auto started = Clock::now();
    Bytes buffer;
    const auto failed = [&](IoStatus status, std::string message) {
        error.kind = status == IoStatus::TimedOut ? SetupError::Kind::TimedOut : SetupError::Kind::Broken;
        error.message = std::move(message);
        error.waited = elapsedSince(started);
        if (status == IoStatus::Closed)
            tlsFailure(stream, error);
        if (status == IoStatus::Closed && buffer.empty() && error.kind == SetupError::Kind::Broken
            && !stream.secure())
            error.message = "the server closed the connection before answering (an allow-list, a TLS server "
                            "(use usbips://), or another program on that port)";
        if (looksLikeTls(buffer)) {
            // A plain request to a TLS port: the server answered with a record.
            error.kind = SetupError::Kind::TlsFailed;
            error.step = SetupError::Step::Handshake;
            error.message = "the server speaks TLS: use usbips://";
        }
        return status;
    };
    const auto bytes = encode(request);
    std::size_t sent = 0;
    switch (sendAll(stream, bytes, deadline, sent)) {
    case IoStatus::Ok:
        break;
    case IoStatus::TimedOut:
        return failed(IoStatus::TimedOut, "the server did not take the request in time");
    case IoStatus::Closed:
        return failed(IoStatus::Closed, "the server closed the connection");
    }
    const auto status = receiveMessage(stream, buffer, deadline, decode, reply);
    switch (status) {
    case IoStatus::Ok:
        break;
    case IoStatus::TimedOut:
        return failed(status, "the server did not answer in time");
    case IoStatus::Closed:
        return failed(status, "the server closed the connection");
    }
    if (reply.status == DecodeStatus::Malformed)
        return failed(IoStatus::Closed, "malformed reply: " + reply.error);
    return IoStatus::Ok;
}

// A connection to the server for one set-up exchange, by `deadline`: TCP,
// then the TLS handshake if the server is reached through TLS, both drawing
// on the one deadline.
std::unique_ptr<Stream> connectForSetup(ServerAddress& server, Deadline deadline, SetupError& error)
{
    const auto started = Clock::now();
    auto failure = ConnectFailure::None;
    auto socket = connectTcp(server, deadline, error.message, &failure);
    if (!socket) {
        error.waited = elapsedSince(started);
        switch (failure) {
        case ConnectFailure::LookUpTimedOut:
            error.kind = SetupError::Kind::TimedOut;
            error.step = SetupError::Step::LookUp;
            break;
        case ConnectFailure::LookUpFailed:
            error.kind = SetupError::Kind::Unreachable;
            error.step = SetupError::Step::LookUp;
            break;
        case ConnectFailure::TimedOut:
            error.kind = SetupError::Kind::TimedOut;
            error.step = SetupError::Step::Connect;
            break;
        case ConnectFailure::Failed:
        case ConnectFailure::None:
            error.kind = SetupError::Kind::Unreachable;
            error.step = SetupError::Step::Connect;
            break;
        }
        return nullptr;
    }
    if (!server.tls())
        return std::make_unique<PlainStream>(std::move(socket));
    const auto handshaking = Clock::now();
    error.step = SetupError::Step::Handshake;
    auto stream = server.tls()->connect(std::move(socket), server.host());
    if (!stream) {
        error.kind = SetupError::Kind::TlsFailed;
        error.message = "cannot set up TLS for " + server.host();
        return nullptr;
    }
    switch (completeHandshake(*stream, deadline)) {
    case IoStatus::Ok:
        return stream;
    case IoStatus::TimedOut:
        error.kind = SetupError::Kind::TimedOut;
        error.message = "the server did not complete the TLS handshake in time";
        break;
    case IoStatus::Closed:
        if (!tlsFailure(*stream, error)) {
            error.kind = SetupError::Kind::TlsFailed;
            error.message = "the connection broke during the TLS handshake";
        }
        break;
    }
    error.waited = elapsedSince(handshaking);
    return nullptr;
}

}  // namespace

DeviceList listDevices(ServerAddress& server, Deadline deadline)
{
    DeviceList result;
    const auto finish = [&]() {
        result.error = result.failure.message;
        return result;
    };
    const auto stream = connectForSetup(server, deadline, result.failure);
    if (!stream)
        return finish();
    Decoded<DevlistReply> reply;
    result.failure.step = SetupError::Step::DeviceList;
    if (exchange(*stream, DevlistRequest{}, deadline, decodeDevlistReply, reply, result.failure) != IoStatus::Ok)
        return finish();
    if (reply.message.status != kStatusOk) {
        result.failure.kind = SetupError::Kind::Refused;
        result.failure.message = "the server refused the device list (status " +
                                 std::to_string(reply.message.status) + ")";
        return finish();
    }
    result.ok = true;
    result.failure = SetupError{};
    result.devices = std::move(reply.message.devices);
    return result;
}

DeviceList listDevices(const std::string& host, std::uint16_t port, std::chrono::milliseconds within)
{
    ServerAddress server(host, port);
    return listDevices(server, deadlineAfter(within));
}

std::unique_ptr<ImportedDevice> ImportedDevice::import(const std::string& host, std::uint16_t port,
                                                       const std::string& busId, ImportError& error,
                                                       std::string& message, std::chrono::milliseconds within)
{
    ServerAddress server(host, port);
    SetupError failure;
    auto device = import(server, busId, deadlineAfter(within), failure);
    error = failure.kind;
    message = std::move(failure.message);
    return device;
}

std::unique_ptr<ImportedDevice> ImportedDevice::import(ServerAddress& server, const std::string& busId,
                                                       Deadline deadline, SetupError& error)
{
    error = SetupError{};
    auto stream = connectForSetup(server, deadline, error);
    if (!stream)
        return nullptr;
    Decoded<ImportReply> reply;
    error.step = SetupError::Step::Import;
    if (exchange(*stream, ImportRequest{busId}, deadline, decodeImportReply, reply, error) != IoStatus::Ok)
        return nullptr;
    // The bus id came from the server's device list.
    const auto shownId = escapedText(busId);
    const auto refuse = [&](SetupError::Kind kind, std::string message) {
        error.kind = kind;
        error.message = std::move(message);
        return nullptr;
    };
    if (reply.message.status == kStatusNoDevice)
        return refuse(ImportError::NoDevice, "the server does not export board " + shownId);
    if (reply.message.status == kStatusDeviceBusy)
        return refuse(ImportError::Busy, "board " + shownId + " is in use by another client");
    if (reply.message.status != kStatusOk)
        return refuse(ImportError::Refused, "the server refused to export board " + shownId + " (status " +
                                                std::to_string(reply.message.status) + ")");
    if (reply.message.device->busId != busId)
        return refuse(ImportError::Broken, "the server exported " + escapedText(reply.message.device->busId) +
                                               " instead of " + shownId);
    error = SetupError{};
    return std::unique_ptr<ImportedDevice>(new ImportedDevice(std::move(stream), std::move(*reply.message.device)));
}

bool ImportedDevice::alive()
{
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !alive_)
        return alive_;   // a transfer is running and will find out itself
    // Take whatever has arrived; an end of stream here means the server went away.
    if (receiveSome(*stream_, received_, Clock::now()) == IoStatus::Closed)
        drop(closedWhy());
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
    return submit(std::move(command), nullptr, actual, deadlineAfter(timeout));
}

TransferResult ImportedDevice::transferIn(std::uint8_t ep, std::uint8_t* data, std::uint32_t length,
                                          std::uint32_t& actual, std::chrono::milliseconds timeout)
{
    CmdSubmit command;
    command.basic.direction = kDirIn;
    command.basic.ep = ep;
    command.transferLength = length;
    command.transferFlags = kUrbDirIn;
    return submit(std::move(command), data, actual, deadlineAfter(timeout));
}

TransferResult ImportedDevice::control(const SetupPacket& setup, std::uint8_t* data,
                                       std::uint32_t& actual, Deadline deadline)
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
    return submit(std::move(command), in ? data : nullptr, actual, deadline);
}

TransferResult ImportedDevice::ensureConfigured(std::uint8_t value, Deadline deadline)
{
    if (device_.configurationValue != 0)
        return TransferResult::Ok;
    std::uint32_t actual = 0;
    std::uint8_t noData = 0;   // the request carries none; not null, for GCC 12's sake
    // Request type 0x00: standard, host to device.
    const auto result =
        control(SetupPacket{0x00, board::kRequestSetConfiguration, value, 0, 0}, &noData, actual, deadline);
    if (result == TransferResult::Ok)
        device_.configurationValue = value;
    return result;
}

TransferResult ImportedDevice::submit(CmdSubmit command, std::uint8_t* in, std::uint32_t& actual,
                                      Deadline deadline)
{
    std::lock_guard lock(mutex_);
    actual = 0;
    if (!alive_)
        return TransferResult::Disconnected;
    if (command.transferLength > kMaxTransferLength)
        return TransferResult::TooLong;
    if (pending_.size() >= kMaxPending)
        return drop("the server does not answer unlink requests");
    const auto seqnum = nextSeqnum_++;
    command.basic.seqnum = seqnum;
    command.basic.devid = (device_.busNum << 16) | (device_.devNum & 0xffff);
    pending_[seqnum] = PendingSubmit{command.basic.direction, command.transferLength};

    const auto bytes = encode(command);
    std::size_t sent = 0;
    switch (sendAll(*stream_, bytes, deadline, sent)) {
    case IoStatus::Ok:
        break;
    case IoStatus::Closed:
        return drop(closedWhy());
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
            *stream_, received_, deadline, [&](ByteView input) { return decodeServerUrb(input, lookup); },
            message);
        if (status == IoStatus::Closed)
            return drop(closedWhy());
        if (status == IoStatus::TimedOut) {
            unlink(seqnum);
            return alive_ ? TransferResult::TimedOut : TransferResult::Disconnected;
        }
        if (message.status == DecodeStatus::Malformed)
            return drop("malformed message from the server: " + message.error);
        RetSubmit result;
        if (!handle(std::move(message.message), seqnum, result))
            continue;
        // A real board pulled out of the server's machine: the server ends
        // the connection next, as the kernel's does.
        if (result.status == kStatusGone || result.status == kStatusShutdown)
            return drop("the board was unplugged from the server");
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
    switch (sendAll(*stream_, bytes, deadlineAfter(kUnlinkSendMargin), sent)) {
    case IoStatus::Ok:
        unlinking_[command.basic.seqnum] = seqnum;
        break;
    case IoStatus::Closed:
        drop(closedWhy());
        break;
    case IoStatus::TimedOut:
        drop("an unlink request could not be sent in time");
        break;
    }
}

std::string ImportedDevice::closedWhy() const
{
    const auto why = stream_->error();   // a TLS failure says what it was
    return why.empty() ? "the server closed the connection" : why;
}

TransferResult ImportedDevice::drop(std::string why)
{
    if (alive_) {
        failure_ = std::move(why);
        alive_ = false;
        stream_.reset();
        pending_.clear();
        unlinking_.clear();
        received_.clear();
    }
    return TransferResult::Disconnected;
}

}  // namespace brenvo::usbip

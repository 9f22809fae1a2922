#include "UsbipClient.h"

#include "BoardDescriptors.h"
#include "RemoteText.h"
#include "Tls.h"

#include <algorithm>
#include <array>
#include <utility>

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

// One request and its reply on a fresh connection, for the set-up phase; what
// came after the reply stays in `buffer`. Ok: a whole reply; TimedOut: none in
// time; Closed: the connection broke or the reply was malformed. On failure
// `error` says so, with the step's wait.
template <typename Message, typename Decode>
IoStatus setupExchange(Stream& stream, const Bytes& bytes, Bytes& buffer, Deadline deadline, Decode&& decode,
                  Decoded<Message>& reply, SetupError& error)
{
    const auto started = Clock::now();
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

// The submits of the three kinds of transfer, without sequence number and devid.
CmdSubmit outSubmit(std::uint8_t ep, const std::uint8_t* data, std::uint32_t length)
{
    CmdSubmit command;
    command.basic.direction = kDirOut;
    command.basic.ep = ep;
    command.transferLength = length;
    if (length > 0)
        command.data.assign(data, data + length);
    return command;
}

CmdSubmit inSubmit(std::uint8_t ep, std::uint32_t length)
{
    CmdSubmit command;
    command.basic.direction = kDirIn;
    command.basic.ep = ep;
    command.transferLength = length;
    command.transferFlags = kUrbDirIn;
    return command;
}

CmdSubmit controlSubmit(const SetupPacket& setup, const std::uint8_t* data)
{
    const bool in = (setup.requestType & 0x80) != 0;
    CmdSubmit command;
    command.basic.direction = in ? kDirIn : kDirOut;
    command.basic.ep = 0;
    command.transferLength = setup.length;
    command.transferFlags = in ? kUrbDirIn : 0;
    command.setup = encodeSetup(setup);
    // Only an OUT request carries data (an early request, always IN, has none).
    if (!in && setup.length > 0 && data != nullptr)
        command.data.assign(data, data + setup.length);
    return command;
}

// Whether `at` begins with RET_SUBMIT's command word, or with as much of it as
// has come (`whole` says which).
bool beginsReturn(ByteView at, bool& whole)
{
    constexpr std::array<std::uint8_t, 4> kWord{0, 0, 0, kRetSubmit};
    const auto n = std::min(at.size(), kWord.size());
    whole = n == kWord.size();
    return std::equal(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(n), kWord.begin());
}

// The import reply, and the answer to a request sent with the import that the
// server put before the reply or between its header and its device record:
// usbipd hands the socket to the kernel before it writes its reply, in two
// sends, and the kernel may answer at any point between. Neither part of the
// reply can begin with RET_SUBMIT's command word (the header begins with the
// protocol version, the record with a path).
Decoded<ImportReply> decodeImportReplyAround(ByteView input, const PendingLookup& lookup,
                                             std::optional<RetSubmit>& early)
{
    early.reset();
    for (const std::size_t at : {std::size_t{0}, kOpHeaderSize}) {
        if (input.size() < at)
            break;
        // A record follows the header only when it says OK.
        if (at == kOpHeaderSize && !std::all_of(input.begin() + 4, input.begin() + 8, [](auto b) { return b == 0; }))
            break;
        const auto rest = input.subspan(at);
        bool whole = false;
        if (rest.empty() || !beginsReturn(rest, whole))
            continue;
        if (!whole)
            return Decoded<ImportReply>{};
        const auto ret = decodeServerUrb(rest, lookup);
        if (ret.status == DecodeStatus::NeedMore)
            return Decoded<ImportReply>{};
        if (ret.status == DecodeStatus::Malformed)
            return Decoded<ImportReply>{DecodeStatus::Malformed, {}, 0, ret.error};
        early = std::get<RetSubmit>(ret.message);
        Bytes joined(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(at));
        joined.insert(joined.end(), rest.begin() + static_cast<std::ptrdiff_t>(ret.size), rest.end());
        auto reply = decodeImportReply(ByteView(joined));
        if (reply.status == DecodeStatus::Ok)
            reply.size += ret.size;
        return reply;
    }
    return decodeImportReply(input);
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
    Bytes buffer;
    if (setupExchange(*stream, encode(DevlistRequest{}), buffer, deadline, decodeDevlistReply, reply, result.failure) !=
        IoStatus::Ok)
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
                                                       Deadline deadline, SetupError& error,
                                                       const EarlyControl* early)
{
    error = SetupError{};
    auto stream = connectForSetup(server, deadline, error);
    if (!stream)
        return nullptr;
    auto request = encode(ImportRequest{busId});
    // The early request is the connection's first URB.
    constexpr std::uint32_t kEarlySeqnum = 1;
    std::optional<PendingSubmit> earlyPending;
    if (early) {
        auto command = controlSubmit(early->setup, nullptr);
        command.basic.seqnum = kEarlySeqnum;
        command.basic.devid = early->devid;
        earlyPending = PendingSubmit{command.basic.direction, command.transferLength};
        const auto bytes = encode(command);
        request.insert(request.end(), bytes.begin(), bytes.end());
    }
    const PendingLookup lookup = [&](std::uint32_t seqnum) {
        return seqnum == kEarlySeqnum ? earlyPending : std::nullopt;
    };
    std::optional<RetSubmit> earlyReturn;
    Decoded<ImportReply> reply;
    Bytes buffer;
    error.step = SetupError::Step::Import;
    const auto decode = [&](ByteView input) {
        return early ? decodeImportReplyAround(input, lookup, earlyReturn) : decodeImportReply(input);
    };
    if (setupExchange(*stream, request, buffer, deadline, decode, reply, error) != IoStatus::Ok)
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
    // The early request named the board as the list did; one that has been
    // renumbered since will not answer it (usbip-host drops the connection).
    if (early && devidOf(*reply.message.device) != early->devid)
        return refuse(ImportError::Broken, "board " + shownId + " was renumbered since the device list");
    error = SetupError{};
    auto device =
        std::unique_ptr<ImportedDevice>(new ImportedDevice(std::move(stream), std::move(*reply.message.device)));
    device->received_ = std::move(buffer);
    if (early) {
        device->earlySeqnum_ = kEarlySeqnum;
        device->nextSeqnum_ = kEarlySeqnum + 1;
        device->earlyReturn_ = std::move(earlyReturn);
        if (!device->earlyReturn_)
            device->pending_[kEarlySeqnum] = *earlyPending;
    }
    return device;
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
    return submit(outSubmit(ep, data, length), nullptr, actual, deadlineAfter(timeout));
}

TransferResult ImportedDevice::transferIn(std::uint8_t ep, std::uint8_t* data, std::uint32_t length,
                                          std::uint32_t& actual, std::chrono::milliseconds timeout)
{
    return submit(inSubmit(ep, length), data, actual, deadlineAfter(timeout));
}

TransferResult ImportedDevice::control(const SetupPacket& setup, std::uint8_t* data,
                                       std::uint32_t& actual, Deadline deadline)
{
    const bool in = (setup.requestType & 0x80) != 0;
    return submit(controlSubmit(setup, data), in ? data : nullptr, actual, deadline);
}

TransferResult ImportedDevice::earlyAnswer(std::uint8_t* data, std::uint32_t& actual, Deadline deadline)
{
    std::lock_guard lock(mutex_);
    actual = 0;
    if (!earlySeqnum_ || !alive_)
        return TransferResult::Disconnected;
    Submission early;
    early.command.basic.seqnum = *std::exchange(earlySeqnum_, std::nullopt);
    early.in = data;
    early.by = deadline;
    std::map<std::uint32_t, RetSubmit> answered;
    if (earlyReturn_)
        answered.emplace(early.command.basic.seqnum, std::move(*std::exchange(earlyReturn_, std::nullopt)));
    awaitChain(std::span(&early, 1), std::move(answered));
    actual = early.actual;
    return early.result;
}

ExchangeResult ImportedDevice::controlBoth(const SetupPacket& first, std::uint8_t* firstData,
                                           std::uint32_t& firstActual, const SetupPacket& second,
                                           std::uint8_t* secondData, std::uint32_t& secondActual, Deadline deadline)
{
    std::array<Submission, 2> chain;
    const std::array<std::pair<const SetupPacket*, std::uint8_t*>, 2> requests{{{&first, firstData},
                                                                              {&second, secondData}}};
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const auto& [setup, data] = requests[i];
        chain[i].command = controlSubmit(*setup, data);
        chain[i].in = (setup->requestType & 0x80) != 0 ? data : nullptr;
        chain[i].by = deadline;
    }
    {
        std::lock_guard lock(mutex_);
        submitChain(chain);
    }
    firstActual = chain[0].actual;
    secondActual = chain[1].actual;
    return ExchangeResult{chain[0].result, chain[1].result};
}

ExchangeResult ImportedDevice::exchange(std::uint8_t outEp, const std::uint8_t* data, std::uint32_t length,
                                        std::uint32_t& sent, std::chrono::milliseconds outTimeout,
                                        std::uint8_t inEp, std::uint8_t* buffer, std::uint32_t inLength,
                                        std::uint32_t& received, std::chrono::milliseconds inTimeout)
{
    sent = 0;
    received = 0;
    if (length > kMaxTransferLength)
        return ExchangeResult{TransferResult::TooLong, TransferResult::TooLong};
    if (inLength > kMaxTransferLength)   // the OUT alone, as the two calls in turn would go
        return ExchangeResult{transferOut(outEp, data, length, sent, outTimeout), TransferResult::TooLong};
    std::array<Submission, 2> chain;
    chain[0].command = outSubmit(outEp, data, length);
    chain[0].by = deadlineAfter(outTimeout);
    chain[1].command = inSubmit(inEp, inLength);
    chain[1].in = buffer;
    chain[1].afterPrevious = inTimeout;
    {
        std::lock_guard lock(mutex_);
        submitChain(chain);
    }
    sent = chain[0].actual;
    received = chain[1].actual;
    return ExchangeResult{chain[0].result, chain[1].result};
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
    if (command.transferLength > kMaxTransferLength) {
        actual = 0;
        return TransferResult::TooLong;
    }
    Submission one;
    one.command = std::move(command);
    one.in = in;
    one.by = deadline;
    {
        std::lock_guard lock(mutex_);
        submitChain(std::span(&one, 1));
    }
    actual = one.actual;
    return one.result;
}

void ImportedDevice::submitChain(std::span<Submission> chain)
{
    for (auto& submission : chain) {
        submission.actual = 0;
        submission.result = TransferResult::Disconnected;
    }
    if (!alive_)
        return;
    if (pending_.size() + chain.size() > kMaxPending) {
        drop("the server does not answer unlink requests");
        return;
    }
    Bytes bytes;
    for (auto& submission : chain) {
        auto& command = submission.command;
        command.basic.seqnum = nextSeqnum_++;
        command.basic.devid = devidOf(device_);
        pending_[command.basic.seqnum] = PendingSubmit{command.basic.direction, command.transferLength};
        const auto encoded = encode(command);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    std::size_t sent = 0;
    switch (sendAll(*stream_, bytes, chain.front().by, sent)) {
    case IoStatus::Ok:
        break;
    case IoStatus::Closed:
        drop(closedWhy());
        return;
    case IoStatus::TimedOut:
        for (const auto& submission : chain)
            pending_.erase(submission.command.basic.seqnum);
        // Part of a message is on the wire: the stream cannot be used again.
        if (sent != 0)
            drop("a request could not be sent in time");
        chain.front().result = TransferResult::TimedOut;
        return;
    }
    awaitChain(chain, {});
}

void ImportedDevice::awaitChain(std::span<Submission> chain, std::map<std::uint32_t, RetSubmit> answered)
{
    const auto lookup = [this](std::uint32_t s) -> std::optional<PendingSubmit> {
        const auto it = pending_.find(s);
        if (it == pending_.end())
            return std::nullopt;
        return it->second;
    };
    // Unlinks what is still unanswered from `from` on; its results stay as they are.
    const auto giveUp = [&](std::size_t from) {
        for (std::size_t i = from; i < chain.size() && alive_; ++i)
            if (const auto seqnum = chain[i].command.basic.seqnum; !answered.contains(seqnum))
                unlink(seqnum);
    };
    auto deadline = chain.front().by;
    for (std::size_t i = 0; i < chain.size();) {
        auto& current = chain[i];
        if (const auto it = answered.find(current.command.basic.seqnum); it != answered.end()) {
            const auto result = std::move(it->second);
            answered.erase(it);
            // A real board pulled out of the server's machine: the server ends
            // the connection next, as the kernel's does.
            if (result.status == kStatusGone || result.status == kStatusShutdown) {
                drop("the board was unplugged from the server");
                return;
            }
            if (result.status != 0) {
                current.result = TransferResult::Failed;
                giveUp(i + 1);
                return;
            }
            current.actual = result.actualLength;
            if (current.in != nullptr && !result.data.empty())
                std::copy(result.data.begin(), result.data.end(), current.in);
            current.result = TransferResult::Ok;
            if (++i < chain.size())
                deadline = chain[i].afterPrevious ? deadlineAfter(*chain[i].afterPrevious) : chain[i].by;
            continue;
        }
        Decoded<ServerUrb> message;
        const auto status = receiveMessage(
            *stream_, received_, deadline, [&](ByteView input) { return decodeServerUrb(input, lookup); },
            message);
        if (status == IoStatus::Closed) {
            drop(closedWhy());
            return;
        }
        if (status == IoStatus::TimedOut) {
            giveUp(i);
            current.result = alive_ ? TransferResult::TimedOut : TransferResult::Disconnected;
            return;
        }
        // A return for a request never sent is malformed too: it cannot even be framed.
        if (message.status == DecodeStatus::Malformed) {
            drop("malformed message from the server: " + message.error);
            return;
        }
        auto ret = take(std::move(message.message));
        if (!ret)
            continue;
        const bool ours = std::any_of(chain.begin() + static_cast<std::ptrdiff_t>(i), chain.end(),
                                      [&](const Submission& s) { return s.command.basic.seqnum == ret->basic.seqnum; });
        if (ours)   // otherwise a late return of a request already given up on
            answered.emplace(ret->basic.seqnum, std::move(*ret));
    }
}

std::optional<RetSubmit> ImportedDevice::take(ServerUrb message)
{
    if (auto* ret = std::get_if<RetSubmit>(&message)) {
        pending_.erase(ret->basic.seqnum);
        return std::move(*ret);
    }
    const auto& unlinked = std::get<RetUnlink>(message);
    if (const auto it = unlinking_.find(unlinked.basic.seqnum); it != unlinking_.end()) {
        // Either way (unlinked, or it had completed) no return for it is still to come.
        pending_.erase(it->second);
        unlinking_.erase(it);
    }
    return std::nullopt;
}

void ImportedDevice::unlink(std::uint32_t seqnum)
{
    CmdUnlink command;
    command.basic.seqnum = nextSeqnum_++;
    command.basic.devid = devidOf(device_);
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

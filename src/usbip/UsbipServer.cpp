#include "UsbipServer.h"

#include "RemoteText.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvo::usbip {

namespace {

// Returns a client has not taken yet; one that lets more pile up is dropped.
constexpr std::size_t kMaxUnsent = 4u << 20;

// An importer whose machine vanished without closing the connection would hold
// its board for good; keep-alive probes find it out within about a minute.
void keepAlive(int fd)
{
    const int on = 1, idle = 30, interval = 10, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Descriptors kept free of pre-request connections: for importers, the
// wake-up pipe, the standard streams and what the process opens besides.
constexpr std::size_t kReservedDescriptors = 64;

std::size_t preRequestLimitFor(std::size_t boards)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024;
    const auto available = static_cast<std::size_t>(limit.rlim_cur);
    const auto reserved = kReservedDescriptors + boards;
    return available > reserved + 1 ? available - reserved : 1;
}

}  // namespace

struct UsbipServer::Client {
    std::unique_ptr<Stream> stream;     // plain TCP or TLS over it
    bool handshaking = false;           // TLS: still to complete its handshake
    bool draining = false;              // TLS failed: reading to the end, so the alert is not reset away
    std::string peer;
    Bytes in;
    Bytes out;
    Deadline accepted;                  // the first request is due some time after
    std::optional<std::size_t> board;   // the imported board, once imported
    bool closeWhenSent = false;         // the set-up exchange is over
    bool gone = false;
    std::uint32_t watched = 0;          // the epoll events asked for
    std::list<Client>::iterator self;
    std::list<Client*>::iterator inWaiting;
};

namespace {

// Tags of the two descriptors that are not clients, in epoll's data.
char wakeTag;
char listenerTag;

}  // namespace

UsbipServer::UsbipServer(ServerOptions options, Log log, BeforeWait beforeWait)
    : options_(std::move(options)), log_(std::move(log)), beforeWait_(std::move(beforeWait))
{
    if (!log_)
        log_ = [](const std::string&) {};
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    for (unsigned i = 0; i < options_.boards; ++i) {
        ExportedBoard::Watch watch;
        if (auto* observer = options_.observer)
            watch = [observer, i](const board::FirmwareEvent& e) { observer->firmwareActed(i, e); };
        boards_.push_back(std::make_unique<ExportedBoard>(i, options_.muteReplies, log_, std::move(watch)));
    }
    importers_.assign(boards_.size(), nullptr);
    preRequestLimit_ = options_.preRequestLimit != 0 ? options_.preRequestLimit
                                                     : preRequestLimitFor(boards_.size());
}

UsbipServer::~UsbipServer()
{
    if (wakeRead_ >= 0)
        ::close(wakeRead_);
    if (wakeWrite_ >= 0)
        ::close(wakeWrite_);
}

bool UsbipServer::listen(std::string& error)
{
    if (wakeRead_ < 0) {
        error = "cannot create a pipe";
        return false;
    }
    if (!epoll_) {
        error = std::string("cannot create an epoll instance: ") + std::strerror(errno);
        return false;
    }
    listener_ = listenTcp(options_.address, options_.port, error);
    if (!listener_)
        return false;
    port_ = localPort(listener_);
    // Accepted connections inherit these from the listener, so no client costs
    // the calls. Only an importer's connection needs them (it lasts and carries
    // URBs); on a device list's, which is one reply, they do no harm.
    setNoDelay(listener_.fd());
    keepAlive(listener_.fd());
    epoll_event wake{EPOLLIN, {.ptr = &wakeTag}};
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, wakeRead_, &wake);
    epoll_event listening{0, {.ptr = &listenerTag}};
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, listener_.fd(), &listening);
    watchListener(true);
    return true;
}

void UsbipServer::stop() noexcept
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeWrite_, &byte, 1);
}

void UsbipServer::run()
{
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    bool stopping = false;
    while (!stopping) {
        if (acceptResume_ && *acceptResume_ <= Clock::now()) {
            acceptResume_.reset();
            watchListener(true);
        }
        if (beforeWait_)
            beforeWait_();
        const int ready = ::epoll_wait(epoll_.fd(), events, kMaxEvents, pollTimeout());
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log_(std::string("epoll_wait failed: ") + std::strerror(errno));
            return;
        }
        for (int i = 0; i < ready; ++i) {
            void* const tag = events[i].data.ptr;
            if (tag == &wakeTag)
                stopping = true;
            else if (tag == &listenerTag)
                accept();
            else
                serve(*static_cast<Client*>(tag), events[i].events);
        }
        dropLateClients();
        if (!gone_.empty()) {
            for (const auto it : gone_)
                clients_.erase(it);
            gone_.clear();
            if (acceptResume_) {
                acceptResume_.reset();
                watchListener(true);
            }
        }
    }
    for (auto& client : clients_)
        disconnect(client, "");
    gone_.clear();
    clients_.clear();
    listener_.reset();
}

void UsbipServer::serve(Client& client, std::uint32_t events)
{
    if (client.gone)
        return;   // dropped earlier in this round
    if (client.draining) {
        drain(client);
        return;
    }
    if (client.handshaking) {
        handshake(client);
        if (client.gone || client.handshaking) {
            if (!client.gone)
                watch(client);
            return;
        }
        events |= EPOLLIN;   // the request may have come with the handshake's end
    }
    // TLS may have to write before it can read on.
    const bool readWaitsToWrite = client.stream->wantsWrite() && client.out.empty();
    if (events & EPOLLOUT)
        flush(client);
    if (readWaitsToWrite && (events & EPOLLOUT))
        events |= EPOLLIN;
    if (!client.gone && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        if (!client.closeWhenSent)
            receive(client);
        else if (events & (EPOLLHUP | EPOLLERR))
            disconnect(client, "");
    }
    if (client.gone)
        return;
    if (client.closeWhenSent && client.out.empty())
        disconnect(client, "");
    else
        watch(client);
}

void UsbipServer::watch(Client& client)
{
    std::uint32_t events = client.closeWhenSent ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    if (!client.draining && (!client.out.empty() || client.stream->wantsWrite()))
        events |= EPOLLOUT;
    if (events == client.watched)
        return;
    epoll_event event{events, {.ptr = &client}};
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, client.stream->fd(), &event);
    client.watched = events;
}

void UsbipServer::watchListener(bool on)
{
    if (on == listenerWatched_)
        return;
    epoll_event event{on ? static_cast<std::uint32_t>(EPOLLIN) : 0u, {.ptr = &listenerTag}};
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listener_.fd(), &event);
    listenerWatched_ = on;
}

bool UsbipServer::waitingForRequest(const Client& client)
{
    return !client.gone && !client.board && !client.closeWhenSent;
}

void UsbipServer::stopWaiting(Client& client)
{
    if (client.inWaiting == waiting_.end())
        return;
    waiting_.erase(client.inWaiting);
    client.inWaiting = waiting_.end();
}

Deadline UsbipServer::setupDeadline(const Client& client, bool crowded) const
{
    return client.accepted + (crowded ? std::min(options_.crowdedSetupTimeout, options_.setupTimeout)
                                      : options_.setupTimeout);
}

bool UsbipServer::evictOldestWaiting(const std::string& why)
{
    if (waiting_.empty())
        return false;
    disconnect(*waiting_.front(), why);
    return true;
}

int UsbipServer::pollTimeout() const
{
    std::optional<Deadline> earliest = acceptResume_;
    if (!waiting_.empty()) {
        const auto due = setupDeadline(*waiting_.front(), waiting_.size() > kCrowded);
        if (!earliest || due < *earliest)
            earliest = due;
    }
    if (!earliest)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

void UsbipServer::dropLateClients()
{
    if (waiting_.empty())
        return;
    const auto now = Clock::now();
    const bool crowded = waiting_.size() > kCrowded;
    while (!waiting_.empty() && setupDeadline(*waiting_.front(), crowded) <= now)
        disconnect(*waiting_.front(), waiting_.front()->draining ? "" : "sent no complete request in time");
}

void UsbipServer::accept()
{
    // One connection per wake-up: another one pending keeps the listener
    // readable, and trying for more would mostly cost a failing call.
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    Socket socket;
    for (int attempt = 0; attempt < 2; ++attempt) {
        socket = Socket(::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &size,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket)
            break;
        const bool outOfDescriptors = errno == EMFILE || errno == ENFILE;
        if (!outOfDescriptors && errno != ENOBUFS && errno != ENOMEM)
            return;
        // Out of descriptors: an idle connection is the one to give up, and
        // only without one does the listener rest for a while.
        if (outOfDescriptors && attempt == 0
            && evictOldestWaiting("dropped to make room: sent no request yet"))
            continue;   // its descriptor is closed; it leaves the list after this round
        acceptResume_ = deadlineAfter(std::chrono::seconds(1));
        watchListener(false);
        log_(std::string("cannot accept a client: ") + std::strerror(errno));
        return;
    }
    if (!admit(reinterpret_cast<sockaddr*>(&address), size))
        return;   // closed unread
    // Idle connections cost a descriptor each and nothing else; when they
    // reach the limit, the one idle longest makes room for the newcomer.
    if (waiting_.size() >= preRequestLimit_)
        evictOldestWaiting("dropped to make room: sent no request yet");
    const int fd = socket.fd();
    std::unique_ptr<Stream> stream;
    if (options_.tls)
        stream = options_.tls->accept(std::move(socket));
    else
        stream = std::make_unique<PlainStream>(std::move(socket));
    if (!stream) {
        log_("cannot set up TLS for a client");
        return;
    }
    auto& client = clients_.emplace_back();
    client.self = std::prev(clients_.end());
    client.accepted = Clock::now();
    client.peer = addressName(reinterpret_cast<sockaddr*>(&address), size);
    client.stream = std::move(stream);
    client.handshaking = options_.tls != nullptr;
    client.inWaiting = waiting_.insert(waiting_.end(), &client);
    client.watched = EPOLLIN;
    epoll_event event{client.watched, {.ptr = &client}};
    if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &event) != 0) {
        log_(std::string("cannot watch a client: ") + std::strerror(errno));
        disconnect(client, "");
    }
}

bool UsbipServer::admit(const sockaddr* address, socklen_t size)
{
    if (options_.allow.allows(address, size))
        return true;
    if (auto line = refusals_.refused(addressName(address, size), Clock::now()))
        log_(*line);
    return false;
}

void UsbipServer::handshake(Client& client)
{
    const auto status = client.stream->handshake();
    if (status == StreamStatus::Closed) {
        const auto why = client.stream->error();
        log_("client " + client.peer + ": TLS handshake failed" + (why.empty() ? std::string() : ": " + why) +
             "; disconnected");
        // The alert is out; closing with the client's next bytes unread would
        // answer them with a reset, which can cost the client the alert. So
        // the client gets an end of stream, and its bytes are read to its own
        // end (or its set-up time) before the socket closes.
        ::shutdown(client.stream->fd(), SHUT_WR);
        client.draining = true;
        drain(client);
        return;
    }
    client.handshaking = status != StreamStatus::Done;
}

void UsbipServer::drain(Client& client)
{
    std::uint8_t ignored[4096];
    for (;;) {
        const auto n = ::recv(client.stream->fd(), ignored, sizeof ignored, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(client);
            return;
        }
        disconnect(client, "");
        return;
    }
}

void UsbipServer::receive(Client& client)
{
    auto status = receiveSome(*client.stream, client.in, Clock::now());
    // What TLS has read ahead stays in the stream, where epoll cannot see it.
    while (status == IoStatus::Ok && client.stream->buffered())
        status = receiveSome(*client.stream, client.in, Clock::now());
    if (status == IoStatus::Closed) {
        const auto why = client.stream->error();
        disconnect(client, !why.empty()       ? why
                           : client.in.empty() ? ""
                                               : "left in the middle of a message");
        return;
    }
    process(client);
}

void UsbipServer::process(Client& client)
{
    std::size_t offset = 0;
    // Decodes the next message with `decode` and hands it on; false when
    // there is no whole message yet or the client was dropped for it.
    const auto next = [&](auto decode, auto handle) {
        const auto decoded = decode(ByteView(client.in).subspan(offset));
        if (decoded.status == DecodeStatus::NeedMore)
            return false;
        if (decoded.status == DecodeStatus::Malformed) {
            disconnect(client, "malformed request: " + decoded.error);
            return false;
        }
        offset += decoded.size;
        (this->*handle)(client, decoded.message);
        return true;
    };
    while (!client.gone && !client.closeWhenSent) {
        const bool more = client.board ? next(decodeClientUrb, &UsbipServer::processUrb)
                                       : next(decodeOpRequest, &UsbipServer::processOp);
        if (!more)
            break;
    }
    if (client.gone)
        return;
    if (!waitingForRequest(client))
        stopWaiting(client);
    client.in.erase(client.in.begin(), client.in.begin() + static_cast<std::ptrdiff_t>(offset));
    flush(client);
}

void UsbipServer::processOp(Client& client, const OpRequest& request)
{
    if (std::holds_alternative<DevlistRequest>(request)) {
        DevlistReply reply;
        for (const auto& board : boards_)
            reply.devices.push_back(board->record());
        queue(client, encode(reply));
        client.closeWhenSent = true;
        return;
    }
    const auto& busId = std::get<ImportRequest>(request).busId;
    ImportReply reply;
    reply.status = kStatusNoDevice;
    for (std::size_t i = 0; i < boards_.size(); ++i) {
        if (boards_[i]->record().busId != busId)
            continue;
        if (importers_[i] != nullptr) {
            reply.status = kStatusDeviceBusy;
            log_("board " + busId + ": refused to " + client.peer + ", in use by " + importers_[i]->peer);
            break;
        }
        reply.status = kStatusOk;
        auto device = boards_[i]->record();
        device.interfaces.clear();   // the import reply carries no interface records
        reply.device = std::move(device);
        importers_[i] = &client;
        client.board = i;
        log_("board " + busId + ": imported by " + client.peer);
        if (options_.observer)
            options_.observer->imported(i, client.peer);
        break;
    }
    if (reply.status == kStatusNoDevice)
        log_("client " + client.peer + ": asked for board " + escapedText(busId) + ", which is not exported");
    queue(client, encode(reply));
    if (reply.status != kStatusOk)
        client.closeWhenSent = true;
}

void UsbipServer::processUrb(Client& client, const ClientUrb& urb)
{
    auto& board = *boards_[*client.board];
    if (const auto* submit = std::get_if<CmdSubmit>(&urb)) {
        board.submit(*submit);
    } else {
        const auto& unlink = std::get<CmdUnlink>(urb);
        RetUnlink reply;
        reply.basic.seqnum = unlink.basic.seqnum;
        // A request that already completed is answered with 0, and only a
        // withdrawn one with "reset"; a withdrawn one gets no return of its own.
        reply.status = board.cancel(unlink.unlinkSeqnum) ? kStatusUnlinked : 0;
        // Returns that are ready go first, so the client sees them before the answer to its unlink.
        for (const auto& ret : board.takeReturns())
            queue(client, encode(ret));
        queue(client, encode(reply));
        log_("board " + board.record().busId + ": request " + std::to_string(unlink.unlinkSeqnum) +
             (reply.status == 0 ? " had completed before its unlink" : " unlinked"));
    }
    collectReturns(*client.board);
}

// A board's returns come only from what its importer submits.
void UsbipServer::collectReturns(std::size_t board)
{
    auto returns = boards_[board]->takeReturns();
    auto* importer = importers_[board];
    if (importer == nullptr || importer->gone)
        return;
    for (const auto& ret : returns)
        queue(*importer, encode(ret));
    if (importer->out.size() > kMaxUnsent)
        disconnect(*importer, "does not take its returns");
}

void UsbipServer::queue(Client& client, const Bytes& bytes)
{
    client.out.insert(client.out.end(), bytes.begin(), bytes.end());
}

void UsbipServer::flush(Client& client)
{
    if (client.out.empty())
        return;
    std::size_t sent = 0;
    // A deadline of now: send what the socket takes, wait for POLLOUT for the rest.
    const auto status = sendAll(*client.stream, client.out, Clock::now(), sent);
    client.out.erase(client.out.begin(), client.out.begin() + static_cast<std::ptrdiff_t>(sent));
    if (status == IoStatus::Closed)
        disconnect(client, "");
}

void UsbipServer::disconnect(Client& client, const std::string& why)
{
    if (client.gone)
        return;
    client.gone = true;
    stopWaiting(client);
    gone_.push_back(client.self);
    if (!why.empty())
        log_("client " + client.peer + ": " + why + "; disconnected");
    if (client.board) {
        const auto index = *client.board;
        boards_[index]->release();
        importers_[index] = nullptr;
        log_("board " + boards_[index]->record().busId + ": released by " + client.peer);
        if (options_.observer)
            options_.observer->released(index);
    }
    client.stream.reset();
}

}  // namespace brenvo::usbip

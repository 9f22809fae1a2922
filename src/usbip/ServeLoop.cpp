#include "ServeLoop.h"

#include "Deadline.h"
#include "RemoteText.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvo::usbip {

namespace {

// Returns a client has not taken yet; one that lets more pile up is dropped.
constexpr std::size_t kMaxUnsent = 4u << 20;

// How long an import waits for a holder that has hung up to be let go of
// (its loop may be busy with others), and how often it looks.
constexpr auto kHandOverWait = std::chrono::milliseconds(250);
constexpr auto kHandOverPoll = std::chrono::milliseconds(1);

// Whether the other end of a connection has closed it or gone; poll() on a
// descriptor another thread serves is safe while it stays open.
bool hungUp(int fd)
{
    pollfd state{fd, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The lines of the loop running on this thread, if one is.
thread_local std::vector<std::string>* loopLines = nullptr;

// Tags of the two descriptors that are not clients, in epoll's data.
char stopTag;
char listenerTag;

// A board's ready descriptor is told apart from its importer's socket, in
// epoll's data, by the low bit of the importer's address (which alignment
// leaves clear).
template <typename Client>
void* boardTag(Client& client)
{
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(&client) | 1u);
}

}  // namespace

void addBoards(LoopShared& shared)
{
    for (auto& board : shared.findBoards()) {
        if (shared.boards.size() >= shared.boards.capacity())
            break;
        auto added = std::make_unique<SharedBoard>();
        added->board = std::move(board);
        shared.byBusId.emplace(added->board->record().busId, shared.boards.size());
        shared.boards.push_back(std::move(added));
    }
}

void boardLog(const LoopShared& shared, const std::string& line)
{
    if (loopLines != nullptr) {
        loopLines->push_back(line);
    } else if (shared.log) {
        std::vector<std::string> lines{line};
        shared.log(lines);
    }
}

struct ServeLoop::Client {
    std::unique_ptr<Stream> stream;     // plain TCP or TLS over it
    bool handshaking = false;           // TLS: still to complete its handshake
    bool draining = false;              // TLS failed: reading to the end, so the alert is not reset away
    std::string peer;
    Bytes in;
    Bytes out;
    Deadline accepted;                  // the first request is due some time after
    std::optional<std::size_t> board;   // the imported board, once imported
    std::string importing;              // the bus id of an import left waiting
    Deadline importDue;                 // when a waiting import is answered busy
    std::list<Client*>::iterator inImporting;
    bool closeWhenSent = false;         // the set-up exchange is over
    bool gone = false;
    std::uint32_t watched = 0;          // the epoll events asked for
    std::list<Client>::iterator self;
    std::list<Client*>::iterator inWaiting;
    std::list<WaitingConnection>::iterator inAll;
};

ServeLoop::ServeLoop(LoopShared& shared, Socket listener)
    : shared_(shared), listener_(std::move(listener)), epoll_(::epoll_create1(EPOLL_CLOEXEC))
{
    if (!epoll_ || !listener_)
        return;
    epoll_event stopping{EPOLLIN, {.ptr = &stopTag}};
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, shared_.stopFd, &stopping);
    epoll_event listening{0, {.ptr = &listenerTag}};
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, listener_.fd(), &listening);
    watchListener(true);
}

ServeLoop::~ServeLoop() = default;

bool ServeLoop::ready(std::string& error) const
{
    if (!epoll_) {
        error = std::string("cannot create an epoll instance: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void ServeLoop::passOnLog()
{
    if (!lines_.empty())
        shared_.log(lines_);
    lines_.clear();
}

void ServeLoop::handOverLog()
{
    passOnLog();
    if (shared_.beforeWait)
        shared_.beforeWait();
}

void ServeLoop::run()
{
    loopLines = &lines_;
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    bool stopping = false;
    while (!stopping) {
        if (acceptResume_ && *acceptResume_ <= Clock::now()) {
            acceptResume_.reset();
            watchListener(true);
        }
        handOverLog();
        const int ready = ::epoll_wait(epoll_.fd(), events, kMaxEvents, pollTimeout());
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log(std::string("epoll_wait failed: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < ready; ++i) {
            void* const tag = events[i].data.ptr;
            if (tag == &stopTag)
                stopping = true;
            else if (tag == &listenerTag)
                accept();
            else if ((reinterpret_cast<std::uintptr_t>(tag) & 1u) != 0)
                boardReady(*reinterpret_cast<Client*>(reinterpret_cast<std::uintptr_t>(tag) & ~std::uintptr_t{1}));
            else
                serve(*static_cast<Client*>(tag), events[i].events);
        }
        dropLateClients();
        if (refusalsDue_ && *refusalsDue_ <= Clock::now())
            tellRefusals(false);
        if (!importing_.empty())
            retryImports();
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
    tellRefusals(true);
    for (auto& client : clients_)
        disconnect(client, "");
    gone_.clear();
    clients_.clear();
    listener_.reset();
    handOverLog();
    loopLines = nullptr;
}

void ServeLoop::serve(Client& client, std::uint32_t events)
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

void ServeLoop::watch(Client& client)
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

void ServeLoop::watchListener(bool on)
{
    if (on == listenerWatched_)
        return;
    epoll_event event{on ? static_cast<std::uint32_t>(EPOLLIN) : 0u, {.ptr = &listenerTag}};
    ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listener_.fd(), &event);
    listenerWatched_ = on;
}

bool ServeLoop::waitingForRequest(const Client& client)
{
    return !client.gone && !client.board && !client.closeWhenSent && client.importing.empty();
}

void ServeLoop::stopWaiting(Client& client)
{
    if (client.inWaiting == waiting_.end())
        return;
    waiting_.erase(client.inWaiting);
    client.inWaiting = waiting_.end();
    std::lock_guard lock(shared_.waitingMutex);
    shared_.waitingAll.erase(client.inAll);
    shared_.waiting.fetch_sub(1, std::memory_order_relaxed);
}

bool ServeLoop::crowded() const
{
    return shared_.waiting.load(std::memory_order_relaxed) > shared_.crowded;
}

Deadline ServeLoop::setupDeadline(const Client& client, bool crowded) const
{
    return client.accepted + (crowded ? std::min(shared_.crowdedSetupTimeout, shared_.setupTimeout)
                                      : shared_.setupTimeout);
}

ServeLoop::Eviction ServeLoop::evictOldestWaiting(const std::string& why)
{
    Client* here = nullptr;
    {
        std::lock_guard lock(shared_.waitingMutex);
        // One shut down elsewhere and not yet closed frees a descriptor soon:
        // no need to drop another.
        for (const auto& c : shared_.waitingAll)
            if (c.evicted && c.loop != this)
                return Eviction::Elsewhere;
        const auto oldest = std::find_if(shared_.waitingAll.begin(), shared_.waitingAll.end(),
                                         [](const WaitingConnection& c) { return !c.evicted; });
        if (oldest == shared_.waitingAll.end())
            return Eviction::None;
        oldest->evicted = true;
        if (oldest->loop == this) {
            here = static_cast<Client*>(oldest->client);
        } else {
            // Its loop sees the end of the stream and closes it; the
            // descriptor stays valid until that loop takes it off this list.
            ::shutdown(oldest->fd, SHUT_RDWR);
            log("client " + oldest->peer + ": " + why + "; disconnected");
            return Eviction::Elsewhere;
        }
    }
    disconnect(*here, why);
    return Eviction::Here;
}

int ServeLoop::pollTimeout() const
{
    std::optional<Deadline> earliest = acceptResume_;
    if (refusalsDue_ && (!earliest || *refusalsDue_ < *earliest))
        earliest = refusalsDue_;
    if (!importing_.empty())
        earliest = Clock::now() + kHandOverPoll;
    if (!waiting_.empty()) {
        const auto due = setupDeadline(*waiting_.front(), crowded());
        if (!earliest || due < *earliest)
            earliest = due;
    }
    if (!earliest)
        return -1;
    return pollWait(*earliest, std::chrono::milliseconds(60'000));
}

void ServeLoop::dropLateClients()
{
    if (waiting_.empty())
        return;
    const auto now = Clock::now();
    const bool isCrowded = crowded();
    while (!waiting_.empty() && setupDeadline(*waiting_.front(), isCrowded) <= now)
        disconnect(*waiting_.front(), waiting_.front()->draining ? "" : "sent no complete request in time");
}

void ServeLoop::accept()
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
        const int failure = errno;
        const bool outOfDescriptors = failure == EMFILE || failure == ENFILE;
        if (!outOfDescriptors && failure != ENOBUFS && failure != ENOMEM)
            return;
        // Out of descriptors: an idle connection is the one to give up, and
        // only without one does the listener rest for a while.
        const auto eviction = outOfDescriptors && attempt == 0
                                  ? evictOldestWaiting("dropped to make room: sent no request yet")
                                  : Eviction::None;
        if (eviction == Eviction::Here)
            continue;   // its descriptor is closed; it leaves the list after this round
        // Another loop closes the one evicted there within moments; with none
        // to evict, the listener rests a while.
        acceptResume_ = deadlineAfter(eviction == Eviction::Elsewhere ? std::chrono::milliseconds(5)
                                                                      : std::chrono::seconds(1));
        watchListener(false);
        if (eviction == Eviction::None)
            log(std::string("cannot accept a client: ") + std::strerror(failure));
        return;
    }
    if (!admit(reinterpret_cast<sockaddr*>(&address), size))
        return;   // closed unread
    // Idle connections cost a descriptor each and nothing else; when they
    // reach the limit, the one idle longest makes room for the newcomer.
    if (shared_.waiting.load(std::memory_order_relaxed) >= shared_.preRequestLimit)
        evictOldestWaiting("dropped to make room: sent no request yet");
    const int fd = socket.fd();
    std::unique_ptr<Stream> stream;
    if (shared_.tls)
        stream = shared_.tls->accept(std::move(socket));
    else
        stream = std::make_unique<PlainStream>(std::move(socket));
    if (!stream) {
        log("cannot set up TLS for a client");
        return;
    }
    auto& client = clients_.emplace_back();
    shared_.counters.opened();
    client.self = std::prev(clients_.end());
    client.accepted = Clock::now();
    client.peer = addressName(reinterpret_cast<sockaddr*>(&address), size);
    client.stream = std::move(stream);
    client.handshaking = shared_.tls != nullptr;
    client.inWaiting = waiting_.insert(waiting_.end(), &client);
    {
        std::lock_guard lock(shared_.waitingMutex);
        client.inAll = shared_.waitingAll.insert(shared_.waitingAll.end(),
                                                 WaitingConnection{fd, client.peer, this, &client});
        shared_.waiting.fetch_add(1, std::memory_order_relaxed);
    }
    client.watched = EPOLLIN;
    epoll_event event{client.watched, {.ptr = &client}};
    if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &event) != 0) {
        log(std::string("cannot watch a client: ") + std::strerror(errno));
        disconnect(client, "");
    }
}

bool ServeLoop::admit(const sockaddr* address, socklen_t size)
{
    if (shared_.allow.allows(address, size))
        return true;
    shared_.counters.refusedByAllowList();
    std::optional<std::string> line;
    {
        std::lock_guard lock(shared_.refusalsMutex);
        line = shared_.refusals.refused(addressName(address, size), Clock::now());
        if (!line)
            refusalsDue_ = shared_.refusals.summaryDue();
    }
    if (line)
        log(*line);
    return false;
}

void ServeLoop::tellRefusals(bool stopping)
{
    std::optional<std::string> line;
    {
        std::lock_guard lock(shared_.refusalsMutex);
        line = shared_.refusals.summary(Clock::now(), stopping);
        // Another loop may have refused more since: their count is due later.
        refusalsDue_ = stopping ? std::nullopt : shared_.refusals.summaryDue();
    }
    if (line)
        log(*line);
}

void ServeLoop::handshake(Client& client)
{
    const auto status = client.stream->handshake();
    if (status == StreamStatus::Closed) {
        shared_.counters.refusedByTls();
        const auto why = client.stream->error();
        log("client " + client.peer + ": TLS handshake failed" + (why.empty() ? std::string() : ": " + why) +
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

void ServeLoop::drain(Client& client)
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

void ServeLoop::receive(Client& client)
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

void ServeLoop::process(Client& client)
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
    while (!client.gone && !client.closeWhenSent && client.importing.empty()) {
        const bool more = client.board ? next(decodeClientUrb, &ServeLoop::processUrb)
                                       : next(decodeOpRequest, &ServeLoop::processOp);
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

void ServeLoop::processOp(Client& client, const OpRequest& request)
{
    if (std::holds_alternative<DevlistRequest>(request)) {
        // The records never change once a board is served: only the list's
        // growth needs the lock.
        DevlistReply reply;
        std::unique_lock lock(shared_.boardsMutex, std::defer_lock);
        if (shared_.findBoards) {
            lock.lock();
            addBoards(shared_);
        }
        for (const auto& shared : shared_.boards)
            if (shared->board->listed())
                reply.devices.push_back(shared->board->record());
        queue(client, encode(reply));
        client.closeWhenSent = true;
        return;
    }
    client.importing = std::get<ImportRequest>(request).busId;
    client.importDue = deadlineAfter(kHandOverWait);
    if (!import(client, true))
        client.inImporting = importing_.insert(importing_.end(), &client);
}

bool ServeLoop::import(Client& client, bool mayWait)
{
    const auto busId = client.importing;
    ImportReply reply;
    reply.status = kStatusNoDevice;
    std::optional<std::size_t> index;
    {
        std::unique_lock lock(shared_.boardsMutex, std::defer_lock);
        if (shared_.findBoards)
            lock.lock();
        if (const auto found = shared_.byBusId.find(busId); found != shared_.byBusId.end())
            index = found->second;
    }
    if (index) {
        const auto i = *index;
        auto& shared = *shared_.boards[i];
        std::unique_lock lock(shared.mutex);
        bool held = false;
        if (shared.holder != nullptr) {
            // A holder that hung up is let go of by its loop any moment: a
            // client that closes and imports again must not be told busy.
            if (mayWait && (shared.releasing || hungUp(shared.holderFd)))
                return false;
            reply.status = kStatusDeviceBusy;
            log("board " + busId + ": refused to " + client.peer + ", in use by " + shared.holderPeer);
        } else {
            shared.holder = &client;
            shared.holderPeer = client.peer;
            shared.holderFd = client.stream->fd();
            lock.unlock();
            // A real board may have gone since the list, or another program
            // may hold it.
            reply.status = shared.board->acquire();
            held = reply.status == kStatusOk;
            if (!held) {
                log("board " + busId + ": refused to " + client.peer + " (status " + std::to_string(reply.status) +
                    ")");
                lock.lock();
                shared.holder = nullptr;
                shared.holderPeer.clear();
                shared.holderFd = -1;
            }
        }
        if (held) {
            if (const int fd = shared.board->readyFd(); fd >= 0) {
                epoll_event event{EPOLLIN, {.ptr = boardTag(client)}};
                ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &event);
            }
            auto device = shared.board->record();
            device.interfaces.clear();   // the import reply carries no interface records
            reply.device = std::move(device);
            client.board = i;
            log("board " + busId + ": imported by " + client.peer);
            shared_.counters.imported();
            if (shared_.observer)
                shared_.observer->imported(i, client.peer);
        }
    }
    if (!index)
        log("client " + client.peer + ": asked for board " + escapedText(busId) + ", which is not exported");
    client.importing.clear();
    queue(client, encode(reply));
    if (reply.status != kStatusOk)
        client.closeWhenSent = true;
    return true;
}

void ServeLoop::retryImports()
{
    const auto now = Clock::now();
    for (auto it = importing_.begin(); it != importing_.end();) {
        Client& client = **it;
        if (client.gone || !import(client, client.importDue > now)) {
            ++it;
            continue;
        }
        it = importing_.erase(it);
        process(client);   // what came after the request, and the reply
        if (!client.gone)
            watch(client);
    }
}

void ServeLoop::processUrb(Client& client, const ClientUrb& urb)
{
    auto& board = *shared_.boards[*client.board]->board;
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
        queueReturns(client, board.takeReturns());
        queue(client, encode(reply));
        log("board " + board.record().busId + ": request " + std::to_string(unlink.unlinkSeqnum) +
            (reply.status == 0 ? " had completed before its unlink" : " unlinked"));
    }
    collectReturns(client);
}

// A board's returns come only from what its importer submits.
void ServeLoop::collectReturns(Client& importer)
{
    auto& board = *shared_.boards[*importer.board]->board;
    queueReturns(importer, board.takeReturns());
    if (importer.out.size() > kMaxUnsent) {
        disconnect(importer, "does not take its returns");
        return;
    }
    // A board that went: its importer has had every return, then the
    // connection ends, as the kernel's server ends it.
    if (const auto why = board.ended(); why && !importer.closeWhenSent) {
        log("board " + board.record().busId + ": " + *why + "; ending the connection of " + importer.peer);
        importer.closeWhenSent = true;
    }
}

void ServeLoop::boardReady(Client& importer)
{
    if (importer.gone || !importer.board)
        return;
    shared_.boards[*importer.board]->board->acknowledge();
    collectReturns(importer);
    if (importer.gone)
        return;
    flush(importer);
    if (importer.gone)
        return;
    if (importer.closeWhenSent && importer.out.empty())
        disconnect(importer, "");
    else
        watch(importer);
}

void ServeLoop::queueReturns(Client& client, const std::vector<RetSubmit>& returns)
{
    for (const auto& ret : returns) {
        if (ret.status != 0)
            shared_.counters.transferFailed();
        queue(client, encode(ret));
    }
}

void ServeLoop::queue(Client& client, const Bytes& bytes)
{
    client.out.insert(client.out.end(), bytes.begin(), bytes.end());
}

void ServeLoop::flush(Client& client)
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

void ServeLoop::disconnect(Client& client, const std::string& why)
{
    if (client.gone)
        return;
    client.gone = true;
    shared_.counters.closed();
    stopWaiting(client);
    if (!client.importing.empty())
        importing_.erase(client.inImporting);
    gone_.push_back(client.self);
    if (!why.empty())
        log("client " + client.peer + ": " + why + "; disconnected");
    if (client.board) {
        const auto index = *client.board;
        auto& shared = *shared_.boards[index];
        {
            std::lock_guard lock(shared.mutex);
            shared.releasing = true;
        }
        if (const int fd = shared.board->readyFd(); fd >= 0)
            ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, fd, nullptr);
        shared.board->release();
        shared_.counters.released();
        const auto busId = shared.board->record().busId;
        // The log lines so far and the observer come before the board is free
        // again, so another loop's import of it is never told of first.
        log("board " + busId + ": released by " + client.peer);
        passOnLog();
        if (shared_.observer)
            shared_.observer->released(index);
        std::lock_guard lock(shared.mutex);
        shared.holder = nullptr;
        shared.holderPeer.clear();
        shared.holderFd = -1;
        shared.releasing = false;
    }
    // What this client was told of is in the log before it sees the close.
    passOnLog();
    client.stream.reset();
}

}  // namespace brenvo::usbip

// The floor of brenvo-cli --all add 2 3: the least a client of the same
// protocol does for the same answers. Every server's device list is asked for
// at once; then each listed board gets a connection of its own on which the
// import and the addition's two submits are written together and the answers
// are matched by sequence number. Each thread is one epoll loop holding up to
// PER_THREAD connections at once; no Brenvo library, only the wire format's
// encoders and decoders.
//
// Usage: brenvo-bench-floor-client [--per-thread N] [--threads N] PORT...
// (servers on 127.0.0.1); without --threads, as many as the boards need at N
// each, at most one per CPU it may use. Prints "boards B" and exits 0 once
// every board answered 2 + 3; exits 1 at the first failure, saying why.
#include "BoardProtocol.h"
#include "UniqueFd.h"
#include "UsbipCodec.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace brenvo;

constexpr std::uint8_t kA = 2;
constexpr std::uint8_t kB = 3;
constexpr std::uint32_t kOutSeqnum = 1;
constexpr std::uint32_t kInSeqnum = 2;

// One connection's work: a server's device list (busId empty) or one board,
// with the device id its server gives it in its URBs.
struct Job {
    std::uint16_t port = 0;
    std::string busId;
    std::uint32_t devid = 0;
};

std::atomic<bool> failed{false};

void fail(const std::string& why)
{
    if (!failed.exchange(true))
        std::fprintf(stderr, "%s\n", why.c_str());
}

usbip::Bytes concatenated(std::initializer_list<usbip::Bytes> parts)
{
    usbip::Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The import and both submits, written as one.
usbip::Bytes boardRequest(const std::string& busId, std::uint32_t devid)
{
    usbip::CmdSubmit out;
    out.basic = {kOutSeqnum, devid, usbip::kDirOut, board::kEndpointNumber};
    const auto packet = board::additionPacket(kA, kB);
    out.transferLength = packet.size();
    out.data.assign(packet.begin(), packet.end());
    usbip::CmdSubmit in;
    in.basic = {kInSeqnum, devid, usbip::kDirIn, board::kEndpointNumber};
    in.transferLength = board::kMaxPacket;
    return concatenated({usbip::encode(usbip::ImportRequest{busId}), usbip::encode(out), usbip::encode(in)});
}

class Connection {
public:
    Connection(const Job& job, std::vector<Job>& listed) : job_(job), listed_(listed)
    {
        request_ = job.busId.empty() ? usbip::encode(usbip::DevlistRequest{}) : boardRequest(job.busId, job.devid);
    }

    // False (having said why) if it cannot start.
    bool start(int epoll)
    {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const int on = 1;
        setsockopt(fd_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(job_.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd_ || (connect(fd_.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            fail(std::string("connect: ") + std::strerror(errno));
            return false;
        }
        epoll_event event{EPOLLOUT | EPOLLIN, {.ptr = this}};
        return epoll_ctl(epoll, EPOLL_CTL_ADD, fd_.fd(), &event) == 0;
    }

    // Handles readiness; true once the connection's work is done (or failed).
    bool ready(int epoll, std::uint32_t events)
    {
        if (!sent_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            // Small enough for an empty socket buffer: one send takes it all.
            if (send(fd_.fd(), request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
                fail(std::string("send: ") + std::strerror(errno));
                return true;
            }
            sent_ = true;
            epoll_event event{EPOLLIN, {.ptr = this}};
            epoll_ctl(epoll, EPOLL_CTL_MOD, fd_.fd(), &event);
            return false;
        }
        std::uint8_t chunk[65536];
        const auto got = recv(fd_.fd(), chunk, sizeof chunk, 0);
        if (got <= 0) {
            if (got < 0 && errno == EAGAIN)
                return false;
            fail("the server closed the connection before answering");
            return true;
        }
        input_.insert(input_.end(), chunk, chunk + got);
        return job_.busId.empty() ? listingRead() : boardRead();
    }

private:
    bool listingRead()
    {
        const auto reply = usbip::decodeDevlistReply(input_);
        if (reply.status == usbip::DecodeStatus::NeedMore)
            return false;
        if (reply.status != usbip::DecodeStatus::Ok || reply.message.status != usbip::kStatusOk) {
            fail("bad device list: " + reply.error);
            return true;
        }
        for (const auto& device : reply.message.devices)
            if (device.vendorId == board::kVendorId && device.productId == board::kProductId)
                listed_.push_back({job_.port, device.busId, device.busNum << 16 | (device.devNum & 0xffff)});
        return true;
    }

    bool boardRead()
    {
        std::size_t at = 0;
        if (!imported_) {
            const auto reply = usbip::decodeImportReply(input_);
            if (reply.status == usbip::DecodeStatus::NeedMore)
                return false;
            if (reply.status != usbip::DecodeStatus::Ok || reply.message.status != usbip::kStatusOk) {
                fail("import of " + job_.busId + " refused: " + reply.error);
                return true;
            }
            imported_ = true;
            at = reply.size;
        }
        const usbip::PendingLookup pending = [](std::uint32_t seqnum) -> std::optional<usbip::PendingSubmit> {
            if (seqnum == kOutSeqnum)
                return usbip::PendingSubmit{usbip::kDirOut, board::kAdditionPacketSize};
            if (seqnum == kInSeqnum)
                return usbip::PendingSubmit{usbip::kDirIn, board::kMaxPacket};
            return std::nullopt;
        };
        for (;;) {
            const auto urb = usbip::decodeServerUrb(usbip::ByteView(input_).subspan(at), pending);
            if (urb.status == usbip::DecodeStatus::NeedMore)
                break;
            const auto* ret = std::get_if<usbip::RetSubmit>(&urb.message);
            if (urb.status != usbip::DecodeStatus::Ok || ret == nullptr || ret->status != 0) {
                fail("bad answer from " + job_.busId + ": " + urb.error);
                return true;
            }
            at += urb.size;
            if (ret->basic.seqnum == kOutSeqnum) {
                outAnswered_ = true;
            } else if (ret->data.size() == board::kAdditionReplySize && ret->data[0] == board::additionAnswer(kA, kB)) {
                inAnswered_ = true;
            } else {
                fail("wrong sum from " + job_.busId);
                return true;
            }
        }
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
        // The answers matched; the import reply stays decoded.
        return outAnswered_ && inAnswered_;
    }

    Job job_;
    std::vector<Job>& listed_;
    usbip::Bytes request_;
    usbip::Bytes input_;
    UniqueFd fd_;
    bool sent_ = false;
    bool imported_ = false;
    bool outAnswered_ = false;
    bool inAnswered_ = false;
};

// Works through the jobs, up to `inFlight` connections at once.
void runJobs(const std::vector<Job>& jobs, std::size_t inFlight, std::vector<Job>& listed)
{
    const UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    std::size_t next = 0;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> open;
    const auto startMore = [&] {
        while (open.size() < inFlight && next < jobs.size() && !failed) {
            auto connection = std::make_unique<Connection>(jobs[next], listed);
            ++next;
            if (!connection->start(epoll.fd()))
                return;
            open.emplace(connection.get(), std::move(connection));
        }
    };
    startMore();
    epoll_event events[64];
    while (!open.empty() && !failed) {
        const int count = epoll_wait(epoll.fd(), events, 64, 5000);
        if (count <= 0) {
            fail(count == 0 ? "no answer within 5 s" : std::string("epoll_wait: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < count; ++i) {
            auto* connection = static_cast<Connection*>(events[i].data.ptr);
            if (connection->ready(epoll.fd(), events[i].events))
                open.erase(connection);
        }
        startMore();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t perThread = 16;
    std::size_t threads = 0;
    std::vector<Job> lists;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--per-thread" || argument == "--threads") && i + 1 < argc)
            (argument == "--threads" ? threads : perThread) = std::strtoul(argv[++i], nullptr, 10);
        else
            lists.push_back({static_cast<std::uint16_t>(std::atoi(argv[i])), {}, 0});
    }
    if (lists.empty() || perThread == 0) {
        std::fprintf(stderr, "usage: %s [--per-thread N] [--threads N] PORT...\n", argv[0]);
        return 2;
    }
    std::vector<Job> boards;
    runJobs(lists, lists.size(), boards);
    if (failed)
        return 1;
    if (threads == 0) {
        cpu_set_t allowed;
        const std::size_t cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
        threads = std::clamp<std::size_t>((boards.size() + perThread - 1) / perThread, 1, cpus);
    }
    // Each thread a share of the boards, every threads-th one.
    std::vector<std::vector<Job>> shares(threads);
    for (std::size_t i = 0; i < boards.size(); ++i)
        shares[i % threads].push_back(boards[i]);
    std::vector<std::thread> running;
    std::vector<std::vector<Job>> unused(threads);
    for (std::size_t t = 1; t < threads; ++t)
        running.emplace_back([&, t] { runJobs(shares[t], perThread, unused[t]); });
    runJobs(shares[0], perThread, unused[0]);
    for (auto& thread : running)
        thread.join();
    if (failed)
        return 1;
    std::printf("boards %zu\n", boards.size());
    return 0;
}

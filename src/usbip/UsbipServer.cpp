#include "UsbipServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brenvo::usbip {

namespace {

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

// Descriptors kept free beyond those open once the server is set up: what
// the process may still open (the window's display connection, a capture
// file) before the oldest idle connection has to give way.
constexpr std::size_t kSpareDescriptors = 8;

// Each loop holds a listener and an epoll instance; they may take at most
// this share of the descriptor limit, the rest being the clients'.
constexpr std::size_t kDescriptorsPerLoop = 32;

std::size_t descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1u << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t openDescriptors()
{
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    // Without /proc, assume the standard streams and little else.
    return count > 0 ? count : 16;
}

unsigned usableCpus()
{
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

UsbipServer::UsbipServer(ServerOptions options, Log log, BeforeWait beforeWait)
    : UsbipServer(std::move(options),
                  LogBatch([log = std::move(log)](std::vector<std::string>& lines) {
                      if (log)
                          for (const auto& line : lines)
                              log(line);
                      lines.clear();
                  }),
                  std::move(beforeWait))
{
}

UsbipServer::UsbipServer(ServerOptions options, LogBatch log, BeforeWait beforeWait) : options_(std::move(options))
{
    shared_.log = log ? std::move(log) : LogBatch([](std::vector<std::string>& lines) { lines.clear(); });
    shared_.beforeWait = std::move(beforeWait);
    shared_.observer = options_.observer;
    shared_.tls = options_.tls;
    shared_.allow = options_.allow;
    shared_.setupTimeout = options_.setupTimeout;
    shared_.crowdedSetupTimeout = options_.crowdedSetupTimeout;
    shared_.crowded = kCrowded;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        stopRead_.reset(fds[0]);
        stopWrite_.reset(fds[1]);
        shared_.stopFd = stopRead_.fd();
    }
    if (options_.makeBoards) {
        // Boards plugged in later are added while other loops use those
        // before them: the list never moves.
        shared_.boards.reserve(kMaxDevices);
        shared_.findBoards = options_.makeBoards;
        addBoards(shared_);
    }
    for (unsigned i = 0; i < options_.boards && !options_.makeBoards; ++i) {
        ExportedBoard::Watch watch = [observer = options_.observer, counters = &shared_.counters,
                                      i](const board::FirmwareEvent& e) {
            counters->command(e.kind);
            if (observer)
                observer->firmwareActed(i, e);
        };
        auto shared = std::make_unique<SharedBoard>();
        shared->board = std::make_unique<ExportedBoard>(
            i, options_.muteReplies, [this](const std::string& line) { boardLog(shared_, line); },
            std::move(watch));
        shared_.byBusId.emplace(shared->board->record().busId, i);
        shared_.boards.push_back(std::move(shared));
    }
}

UsbipServer::~UsbipServer() = default;

ServerCounts UsbipServer::counts() const
{
    std::unique_lock lock(shared_.boardsMutex, std::defer_lock);
    if (shared_.findBoards)
        lock.lock();   // boards may be added meanwhile
    std::uint64_t listed = 0;
    for (const auto& shared : shared_.boards)
        listed += shared->board->listed() ? 1 : 0;
    return shared_.counters.snapshot(listed);
}

unsigned UsbipServer::loopCount() const
{
    const unsigned wanted = options_.threads != 0 ? options_.threads
                                                  : std::min(usableCpus(), kDefaultThreadsCap);
    const auto affordable = std::max<std::size_t>(1, descriptorLimit() / kDescriptorsPerLoop);
    return static_cast<unsigned>(std::min<std::size_t>(wanted, affordable));
}

bool UsbipServer::listen(std::string& error)
{
    if (!stopRead_) {
        error = "cannot create a pipe";
        return false;
    }
    auto listeners = listenTcpShared(options_.address, options_.port, loopCount(), error);
    if (listeners.empty())
        return false;
    port_ = localPort(listeners.front());
    for (auto& listener : listeners) {
        // Accepted connections inherit these from the listener, so no client
        // costs the calls. Only an importer's connection needs them (it lasts
        // and carries URBs); on a device list's, which is one reply, they do
        // no harm.
        setNoDelay(listener.fd());
        keepAlive(listener.fd());
        loops_.push_back(std::make_unique<ServeLoop>(shared_, std::move(listener)));
        if (!loops_.back()->ready(error)) {
            loops_.clear();
            return false;
        }
    }
    if (options_.preRequestLimit != 0) {
        shared_.preRequestLimit = options_.preRequestLimit;
    } else {
        // Idle connections may have every descriptor left but a few; past
        // that, the oldest gives way, so one who talks is always answered.
        const auto limit = descriptorLimit();
        const auto used = openDescriptors() + kSpareDescriptors;
        shared_.preRequestLimit = limit > used ? std::min<std::size_t>(limit - used, 1u << 20) : 1;
    }
    return true;
}

void UsbipServer::stop() noexcept
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(stopWrite_.fd(), &byte, 1);
}

void UsbipServer::run()
{
    if (loops_.empty())
        return;
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i)
        threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    loops_.front()->run();
    for (auto& thread : threads)
        thread.join();
    loops_.clear();
}

}  // namespace brenvo::usbip

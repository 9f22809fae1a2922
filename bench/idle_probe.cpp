// Preloaded into a GUI program to tell when it has started: the first time its
// main thread is about to wait in poll() with a time-out other than zero, the
// event loop has nothing left to do, so the window is shown and the program is
// idle. The probe then writes "MONOTONIC_NS PEAK_RSS_KIB" on the descriptor
// named by BRENVO_IDLE_PROBE_FD and ends the process, which has nothing more to
// tell. Without that variable it does nothing.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

std::atomic<bool> reported{false};

long peakResidentKib()
{
    char text[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const auto got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    const char* field = std::strstr(text, "VmHWM:");
    return field ? std::strtol(field + 6, nullptr, 10) : -1;
}

void reportIfIdle()
{
    if (reported.load(std::memory_order_relaxed) || syscall(SYS_gettid) != getpid())
        return;
    const char* fdText = std::getenv("BRENVO_IDLE_PROBE_FD");
    if (fdText == nullptr || reported.exchange(true))
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%lld %ld\n",
                                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                                     peakResidentKib());
    if (write(std::atoi(fdText), line, static_cast<std::size_t>(length)) == length)
        _exit(0);
    _exit(1);
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t count, int timeout)
{
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    if (timeout != 0)
        reportIfIdle();
    return real(fds, count, timeout);
}

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    static const auto real =
        next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    if (timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0)
        reportIfIdle();
    return real(fds, count, timeout, mask);
}

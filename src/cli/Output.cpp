/*
 * Writes results and finds out whether they got through, and turns interrupt and termination
 * signals into a flag that a loop can poll. Ordinary output is buffered by stdio and checked once,
 * in finish(), while writeNow() and readerGone() report trouble as it happens. While a StopSignals
 * lives SIGPIPE is ignored, so a write to a closed pipe fails with EPIPE.
 */
#include "Output.h"

#include "Options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace brenvo::cli {

void writeOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void writeErr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool writeNow(const std::string& text)
{
    // Text still in stdio's buffer has to go first, or it would come out after this text.
    if (std::fflush(stdout) != 0)
        return false;
    // write() may take only part of the text, so the loop goes on from there.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readerGone()
{
    // No events are asked for: poll reports POLLERR and POLLHUP regardless, and the zero time-out
    // makes it return at once.
    pollfd out{STDOUT_FILENO, 0, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

void cannotWrite()
{
    writeErr(std::string("brenvo-cli: cannot write to standard output: ") + std::strerror(errno) + "\n");
}

int finish(int exitCode)
{
    // ferror catches an earlier failed write that a successful last flush would hide.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        cannotWrite();
        return exitCode == kDone ? kCommandFailed : exitCode;
    }
    return exitCode;
}

namespace {

// Never cleared, so a later StopSignals would find the stop already requested.
volatile std::sig_atomic_t stopSignalled = 0;

extern "C" void requestStop(int)
{
    stopSignalled = 1;
}

}  // namespace

StopSignals::StopSignals()
{
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    stop.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, &interrupt_);
    // A program started with interrupts ignored (in the background of a
    // script) keeps ignoring them, as the shell meant.
    if (interrupt_.sa_handler == SIG_IGN)
        sigaction(SIGINT, &interrupt_, nullptr);
    sigaction(SIGTERM, &stop, &terminate_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &pipe_);
}

StopSignals::~StopSignals()
{
    sigaction(SIGINT, &interrupt_, nullptr);
    sigaction(SIGTERM, &terminate_, nullptr);
    sigaction(SIGPIPE, &pipe_, nullptr);
}

bool stopRequested()
{
    return stopSignalled != 0;
}

}  // namespace brenvo::cli

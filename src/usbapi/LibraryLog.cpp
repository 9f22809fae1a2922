/*
 * Sends log lines to the installed sink, or to standard error when there is none. Messages and
 * hints go straight to emit, trace lines only while the tracing flag is on; emit and setSink share
 * one mutex, so a sink is never replaced while it runs.
 */
#include "LibraryLog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace brenvo::log {

namespace {

// A local static is built on first use, so logging also works while other files' globals are being
// constructed.
std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

Sink& currentSink()
{
    static Sink sink;
    return sink;
}

// One write per line, so lines from several threads or processes sharing the
// terminal never interleave.
void toStderr(std::string_view line)
{
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take part of the line; the loop sends the remainder, and gives up on an
        // error.
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

bool traceFromEnvironment()
{
    const char* value = std::getenv("BRENVO_TRACE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::atomic<bool>& tracingFlag()
{
    // The environment is read once, at the first use of the flag; later changes go through
    // setTracing.
    static std::atomic<bool> flag{traceFromEnvironment()};
    return flag;
}

void emit(Kind kind, std::string_view line)
{
    // Held while the sink runs, so a sink must not log or call setSink itself: the mutex is not
    // recursive.
    std::lock_guard lock(sinkMutex());
    if (const Sink& sink = currentSink())
        sink(kind, line);
    else
        toStderr(line);
}

}  // namespace

void setSink(Sink sink)
{
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

void message(std::string_view line)
{
    emit(Kind::Message, line);
}

void hint(std::string_view line)
{
    emit(Kind::Hint, line);
}

bool tracing()
{
    return tracingFlag().load(std::memory_order_relaxed);
}

void setTracing(bool on)
{
    tracingFlag().store(on, std::memory_order_relaxed);
}

void trace(std::string_view line)
{
    if (tracing())
        emit(Kind::Trace, line);
}

std::string hexBytes(const void* data, std::size_t length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text = "[";
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0)
            text.push_back(' ');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    text.push_back(']');
    return text;
}

}  // namespace brenvo::log

#pragma once

// The library's one place to say things: every source and the handle table
// write their messages and trace lines here, and the program decides where
// they go (standard error unless told otherwise).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brenvo::log {

enum class Kind {
    Message,  // something the user should know: a source that cannot be reached, ...
    Hint,     // a failure the caller also gets as a record (Failure.h), in words,
              // for programs that show only its number; those that show the
              // record itself need not show this too
    Trace,    // one library call or packet, only while tracing
};

// Receives one line at a time, without its line end. May be called from any
// thread, but never from two at once.
using Sink = std::function<void(Kind kind, std::string_view line)>;

// Replaces where lines go; an empty sink restores standard error.
void setSink(Sink sink);

void message(std::string_view line);
void hint(std::string_view line);

// Tracing starts on when BRENVO_TRACE is set to 1, and can be turned on or off.
bool tracing();
void setTracing(bool on);
// Written only while tracing.
void trace(std::string_view line);

// Bytes as hex, "[00 02 03]".
std::string hexBytes(const void* data, std::size_t length);

}  // namespace brenvo::log

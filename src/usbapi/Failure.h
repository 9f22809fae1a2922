#pragma once

// Why a library call failed, as data: the last-error value the caller also
// gets, a reason that says more than the number, the step that failed, the
// board and where it is, and the lower layer's own words. Each layer fills in
// what it knows; only the edges (the window, brenvo-cli, the log) turn a
// record into text, and none of them ever reads text back.

#include "LastError.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace brenvo {

enum class FailureReason {
    None,
    NoPermission,       // the system refused access to the device node
    ClaimedByProgram,   // another program on this machine has the board's interface
    HeldByClient,       // a USB/IP server lends the board to another client now
    Refused,            // a server would not hand the board over, for its own reason
    TimedOut,           // no answer within the time left
    Gone,               // unplugged, no longer exported, or the connection dropped
    Unreachable,        // the server's name or address led nowhere
    Untrusted,          // TLS: the server's certificate was not accepted
    TlsFailed,          // TLS: the handshake failed otherwise (ours refused, no TLS there)
    BadDescriptor,      // the board described itself in a way that cannot be used
    NoSuchEndpoint,     // the board has no data endpoint at the pipe's address
    InvalidRequest,     // a null buffer, a bad selector or pipe name, and the like
    InvalidHandle,      // not an open pipe of that direction
    IoError,            // a stall or another I/O error on the way
};

enum class FailureStep {
    None,
    LookUp,             // the server's name
    Connect,            // the connection to the server
    Handshake,          // the TLS handshake with the server
    DeviceList,         // the server's list of boards
    Import,             // asking the server for the board
    ReadConfiguration,  // GET_DESCRIPTOR for the configuration
    SetConfiguration,   // SET_CONFIGURATION
    Claim,              // opening the device and claiming its interface
    Open,               // choosing the instance and its pipe
    Write,
    Read,
};

struct Failure {
    std::uint32_t error = ERROR_SUCCESS;   // the last-error value
    FailureReason reason = FailureReason::None;
    FailureStep step = FailureStep::None;
    std::string source = {};                    // "usb", "usbip://HOST:PORT", "virtual"
    std::string board = {};                     // the board's key in its source; may be empty
    std::string node = {};                      // its device node, where the system guards one
    std::string detail = {};                    // the lower layer's own words, for a person
    // For time-outs: how long the step really waited, and the time the
    // command had for all of its set-up (zero for a transfer's own time-out).
    std::chrono::milliseconds waited = std::chrono::milliseconds(0);
    std::chrono::milliseconds budget = std::chrono::milliseconds(0);

    bool failed() const { return error != ERROR_SUCCESS; }
};

// The record of the calling thread's last failed library call, kept with its
// last-error value; a call that succeeds clears it.
const Failure& lastFailure();
void setLastFailure(Failure failure);
void clearLastFailure();

// Each reason once, for every edge that shows one: its name for scripts
// (brenvo-cli's JSON, Python's Error.reason), its words for a person, what
// brenvo-cli makes of it, and the Python exception class raised for it.
struct ReasonEntry {
    FailureReason reason;
    const char* name;                          // "held_by_client"
    const char* words;                         // nullptr: wordsFor makes them from the record
    std::string (*wordsFor)(const Failure&);
    bool inUse;                                // someone else has the board: brenvo-cli's "in_use", exit 5
    const char* pythonClass;                   // in brenvo._errors
};
const ReasonEntry& reasonEntry(FailureReason reason);
// Every reason a failure can have, None left out.
std::span<const ReasonEntry> failureReasons();

// Each step once: its name for scripts and, as the start of a sentence, what it was doing.
struct StepEntry {
    FailureStep step;
    const char* name;    // "import"
    const char* words;   // "importing the board"
};
const StepEntry& stepEntry(FailureStep step);

inline const char* reasonName(FailureReason reason)
{
    return reasonEntry(reason).name;
}
inline const char* stepName(FailureStep step)
{
    return stepEntry(step).name;
}

// For a person, one line without the board's name, which callers put first
// as they name boards: "import: the board is in use by another client".
std::string describe(const Failure& failure);
// The same without the step, for callers that name the step themselves.
std::string describeCause(const Failure& failure);

}  // namespace brenvo

/*
 * Keeps one failure record per thread and turns records into text. Two constant tables, indexed by
 * the enum values and checked at compile time, hold the names and words of reasons and steps; a
 * reason whose wording depends on the record has a function in place of fixed words. To make a
 * line, describe puts the step's words before those of describeCause, which picks the cause and
 * adds the lower layer's detail in brackets.
 */
#include "Failure.h"

#include "access/AccessHint.h"
#include "BoardDescriptors.h"

#include <iterator>

namespace brenvo {

namespace {

thread_local Failure lastRecord;

std::string ms(std::chrono::milliseconds value)
{
    return std::to_string(value.count()) + " ms";
}

std::string timeOutInWords(const Failure& failure)
{
    // Tested before the wait, since a transfer's own time-out has no budget: with both at zero it
    // reads "within 0 ms", not "not tried". Waited 250 and budget 1000 pass both tests and give
    // "no answer after 250 ms, when the command's 1000 ms for setting up ran out".
    if (failure.budget.count() == 0)
        return (failure.step == FailureStep::Write ? "the board did not take the packet within "
                                                   : "no answer within ") +
               ms(failure.waited);
    if (failure.waited.count() == 0)
        return "not tried: the command's " + ms(failure.budget) + " for setting up had run out";
    return "no answer after " + ms(failure.waited) + ", when the command's " + ms(failure.budget) +
           " for setting up ran out";
}

std::string claimedInWords(const Failure&)
{
    return "in use by another program (its interface " + std::to_string(board::kInterfaceNumber) + " is claimed)";
}

std::string deniedInWords(const Failure& failure)
{
    return accessDeniedHint(failure.node);
}

using R = FailureReason;
// Each row needs either fixed words or a function: causeInWords calls the function unchecked when
// the words are null.
constexpr ReasonEntry kReasons[] = {
    {R::None, "none", "failed", nullptr, false, "Error"},
    {R::NoPermission, "no_permission", nullptr, deniedInWords, false, "AccessDenied"},
    {R::ClaimedByProgram, "claimed_by_program", nullptr, claimedInWords, true, "ClaimedByProgram"},
    {R::HeldByClient, "held_by_client", "in use by another client of the server", nullptr, true, "HeldByClient"},
    {R::Refused, "refused", "the server refused to hand the board over", nullptr, false, "Refused"},
    {R::TimedOut, "timed_out", nullptr, timeOutInWords, false, "Timeout"},
    {R::Gone, "gone", "the board is gone (unplugged, or its connection dropped)", nullptr, false, "Gone"},
    {R::Unreachable, "unreachable", "the server cannot be reached", nullptr, false, "Unreachable"},
    {R::Untrusted, "untrusted", "the server's certificate is not trusted", nullptr, false, "Untrusted"},
    {R::TlsFailed, "tls_failed", "the TLS handshake failed", nullptr, false, "TlsFailed"},
    {R::BadDescriptor, "bad_descriptor", "the board's descriptor cannot be used", nullptr, false, "BadDescriptor"},
    {R::NoSuchEndpoint, "no_such_endpoint", "the board has no such data endpoint", nullptr, false,
     "NoSuchEndpoint"},
    {R::InvalidRequest, "invalid_request", "the library refused the request as invalid", nullptr, false,
     "InvalidRequest"},
    {R::InvalidHandle, "invalid_handle", "the pipe was not open", nullptr, false, "InvalidHandle"},
    {R::IoError, "io_error", "I/O error (the endpoint stalled, or the transfer failed)", nullptr, false, "IoError"},
};

using S = FailureStep;
constexpr StepEntry kSteps[] = {
    {S::None, "none", ""},
    {S::LookUp, "look_up", "looking up the server"},
    {S::Connect, "connect", "connecting to the server"},
    {S::Handshake, "handshake", "securing the connection (TLS)"},
    {S::DeviceList, "device_list", "listing the server's boards"},
    {S::Import, "import", "importing the board"},
    {S::ReadConfiguration, "read_configuration", "reading the board's configuration"},
    {S::SetConfiguration, "set_configuration", "setting the board's configuration"},
    {S::Claim, "claim", "opening the board"},
    {S::Open, "open", "opening the pipe"},
    {S::Write, "write", "sending the packet"},
    {S::Read, "read", "reading the answer"},
};

// The tables are indexed by the enums' values: each row must sit at its own.
template <typename Entry, std::size_t N, typename Member>
constexpr bool inOrder(const Entry (&table)[N], Member member)
{
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(table[i].*member) != i)
            return false;
    return true;
}
// The size test catches rows missing at the end, which inOrder alone lets through. It names the
// last enumerators, so a value added after IoError or Read must take their place here.
static_assert(inOrder(kReasons, &ReasonEntry::reason) && std::size(kReasons) == std::size_t(R::IoError) + 1);
static_assert(inOrder(kSteps, &StepEntry::step) && std::size(kSteps) == std::size_t(S::Read) + 1);

std::string causeInWords(const Failure& failure)
{
    const ReasonEntry& entry = reasonEntry(failure.reason);
    return entry.words != nullptr ? std::string(entry.words) : entry.wordsFor(failure);
}

}  // namespace

// The reference is to the thread's own record, which the next set or clear on this thread changes;
// copy it to keep it.
const Failure& lastFailure()
{
    return lastRecord;
}

void setLastFailure(Failure failure)
{
    lastRecord = std::move(failure);
}

void clearLastFailure()
{
    // Spares a successful call the assignment of a whole record when there is nothing to clear.
    if (lastRecord.failed())
        lastRecord = Failure{};
}

const ReasonEntry& reasonEntry(FailureReason reason)
{
    const auto index = static_cast<std::size_t>(reason);
    // A value outside the table gets the None row; a negative one turns huge in the cast and ends
    // there too.
    return index < std::size(kReasons) ? kReasons[index] : kReasons[0];
}

std::span<const ReasonEntry> failureReasons()
{
    // Leaves out row 0, which the order check guarantees is None.
    return std::span(kReasons).subspan(1);
}

const StepEntry& stepEntry(FailureStep step)
{
    const auto index = static_cast<std::size_t>(step);
    return index < std::size(kSteps) ? kSteps[index] : kSteps[0];
}

std::string describeCause(const Failure& failure)
{
    // Before a server has handed a board over, "the board is gone" would
    // mislead: what the exchange with the server came to says what happened.
    const bool settingUp = failure.step == FailureStep::DeviceList || failure.step == FailureStep::Import;
    // With an empty detail there is nothing better to say, so the general words for Gone are used
    // after all.
    if (failure.reason == FailureReason::Gone && settingUp && !failure.detail.empty())
        return failure.detail;
    std::string text = causeInWords(failure);
    if (!failure.detail.empty())
        text += " (" + failure.detail + ")";
    return text;
}

std::string describe(const Failure& failure)
{
    // The None step has empty words, which would leave the line starting with ": ". Otherwise
    // Import with Refused and the detail "busy" gives "importing the board: the server refused to
    // hand the board over (busy)".
    if (failure.step == FailureStep::None)
        return describeCause(failure);
    return std::string(stepEntry(failure.step).words) + ": " + describeCause(failure);
}

}  // namespace brenvo

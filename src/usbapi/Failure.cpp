#include "Failure.h"

#include "AccessHint.h"
#include "BoardDescriptors.h"

namespace brenvo {

namespace {

thread_local Failure lastRecord;

std::string ms(std::chrono::milliseconds value)
{
    return std::to_string(value.count()) + " ms";
}

// What the step was doing, as the start of a sentence.
const char* stepInWords(FailureStep step)
{
    switch (step) {
    case FailureStep::LookUp:
        return "looking up the server";
    case FailureStep::Connect:
        return "connecting to the server";
    case FailureStep::Handshake:
        return "securing the connection (TLS)";
    case FailureStep::DeviceList:
        return "listing the server's boards";
    case FailureStep::Import:
        return "importing the board";
    case FailureStep::ReadConfiguration:
        return "reading the board's configuration";
    case FailureStep::SetConfiguration:
        return "setting the board's configuration";
    case FailureStep::Claim:
        return "opening the board";
    case FailureStep::Open:
        return "opening the pipe";
    case FailureStep::Write:
        return "sending the packet";
    case FailureStep::Read:
        return "reading the answer";
    case FailureStep::None:
        break;
    }
    return "";
}

std::string timeOutInWords(const Failure& failure)
{
    if (failure.budget.count() == 0)
        return (failure.step == FailureStep::Write ? "the board did not take the packet within "
                                                   : "no answer within ") +
               ms(failure.waited);
    if (failure.waited.count() == 0)
        return "not tried: the command's " + ms(failure.budget) + " for setting up had run out";
    return "no answer after " + ms(failure.waited) + ", when the command's " + ms(failure.budget) +
           " for setting up ran out";
}

std::string causeInWords(const Failure& failure)
{
    switch (failure.reason) {
    case FailureReason::NoPermission:
        return accessDeniedHint(failure.node);
    case FailureReason::ClaimedByProgram:
        return "in use by another program (its interface " + std::to_string(board::kInterfaceNumber) +
               " is claimed)";
    case FailureReason::HeldByClient:
        return "in use by another client of the server";
    case FailureReason::Refused:
        return "the server refused to hand the board over";
    case FailureReason::TimedOut:
        return timeOutInWords(failure);
    case FailureReason::Gone:
        return "the board is gone (unplugged, or its connection dropped)";
    case FailureReason::Unreachable:
        return "the server cannot be reached";
    case FailureReason::Untrusted:
        return "the server's certificate is not trusted";
    case FailureReason::TlsFailed:
        return "the TLS handshake failed";
    case FailureReason::BadDescriptor:
        return "the board's descriptor cannot be used";
    case FailureReason::NoSuchEndpoint:
        return "the board has no such data endpoint";
    case FailureReason::InvalidRequest:
        return "the library refused the request as invalid";
    case FailureReason::InvalidHandle:
        return "the pipe was not open";
    case FailureReason::IoError:
        return "I/O error (the endpoint stalled, or the transfer failed)";
    case FailureReason::None:
        break;
    }
    return "failed";
}

}  // namespace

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
    if (lastRecord.failed())
        lastRecord = Failure{};
}

const char* reasonName(FailureReason reason)
{
    switch (reason) {
    case FailureReason::NoPermission:
        return "no_permission";
    case FailureReason::ClaimedByProgram:
        return "claimed_by_program";
    case FailureReason::HeldByClient:
        return "held_by_client";
    case FailureReason::Refused:
        return "refused";
    case FailureReason::TimedOut:
        return "timed_out";
    case FailureReason::Gone:
        return "gone";
    case FailureReason::Unreachable:
        return "unreachable";
    case FailureReason::Untrusted:
        return "untrusted";
    case FailureReason::TlsFailed:
        return "tls_failed";
    case FailureReason::BadDescriptor:
        return "bad_descriptor";
    case FailureReason::NoSuchEndpoint:
        return "no_such_endpoint";
    case FailureReason::InvalidRequest:
        return "invalid_request";
    case FailureReason::InvalidHandle:
        return "invalid_handle";
    case FailureReason::IoError:
        return "io_error";
    case FailureReason::None:
        break;
    }
    return "none";
}

const char* stepName(FailureStep step)
{
    switch (step) {
    case FailureStep::LookUp:
        return "look_up";
    case FailureStep::Connect:
        return "connect";
    case FailureStep::Handshake:
        return "handshake";
    case FailureStep::DeviceList:
        return "device_list";
    case FailureStep::Import:
        return "import";
    case FailureStep::ReadConfiguration:
        return "read_configuration";
    case FailureStep::SetConfiguration:
        return "set_configuration";
    case FailureStep::Claim:
        return "claim";
    case FailureStep::Open:
        return "open";
    case FailureStep::Write:
        return "write";
    case FailureStep::Read:
        return "read";
    case FailureStep::None:
        break;
    }
    return "none";
}

std::string describeCause(const Failure& failure)
{
    // Before a server has handed a board over, "the board is gone" would
    // mislead: what the exchange with the server came to says what happened.
    const bool settingUp = failure.step == FailureStep::DeviceList || failure.step == FailureStep::Import;
    if (failure.reason == FailureReason::Gone && settingUp && !failure.detail.empty())
        return failure.detail;
    std::string text = causeInWords(failure);
    if (!failure.detail.empty())
        text += " (" + failure.detail + ")";
    return text;
}

std::string describe(const Failure& failure)
{
    if (failure.step == FailureStep::None)
        return describeCause(failure);
    return std::string(stepInWords(failure.step)) + ": " + describeCause(failure);
}

}  // namespace brenvo

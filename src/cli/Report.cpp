/*
 * Turns boards, outcomes and failure records into the text, JSON and exit code that a command ends
 * with. Smaller pieces build the larger ones: describe and the reason table give the words and
 * codes of one failure, errorJson wraps them, and outcomesReport combines them for a whole
 * command. It fills both the text and the JSON form as it goes through the outcomes and picks one
 * at the end, so a change to what is shown usually concerns both.
 */
#include "Report.h"

#include "BoardChoice.h"
#include "BoardProtocol.h"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

namespace brenvo::cli {

Json listingJson(const BoardListing& board)
{
    Json json = Json::object();
    // The lambda is instantiated for each field type. An optional string needs its own branch, so
    // that a missing serial number appears as null and the key is still there.
    forEachListedField(board, [&json](const char* name, const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>)
            json[name] = value ? Json(*value) : Json(nullptr);
        else
            json[name] = value;
    });
    return json;
}

Json listingsJson(const std::vector<BoardListing>& boards, const std::vector<Failure>& problems)
{
    Json entries = Json::array();
    for (const auto& board : boards)
        entries.push_back(listingJson(board));
    for (const auto& problem : problems)
        entries.push_back(sourceProblemJson(problem));
    return entries;
}

std::string listingText(const std::vector<BoardListing>& boards, const char* indent)
{
    // Widths have to be known before the first line is written, hence one pass to collect the rows
    // and another to print them. With "virtual" as the longest source, "usb" is followed by 7 - 3
    // + 2 = 6 spaces. The fifth column is last and gets no padding.
    std::size_t widths[4] = {0, 0, 0, 0};
    std::vector<std::array<std::string, 5>> rows;
    for (const auto& board : boards) {
        rows.push_back({std::to_string(board.instance), board.source, board.where, board.serial.value_or("-"),
                        board::usbIdText(board.vendorId) + ":" + board::usbIdText(board.productId)});
        for (std::size_t c = 0; c < 4; ++c)
            widths[c] = std::max(widths[c], rows.back()[c].size());
    }
    std::string text;
    for (const auto& row : rows) {
        text += indent;
        for (std::size_t c = 0; c < 4; ++c)
            text += row[c] + std::string(widths[c] - row[c].size() + 2, ' ');
        text += row[4] + "\n";
    }
    return text;
}

Json errorJson(std::uint32_t code, const std::string& name, const std::string& message,
               const Failure* why)
{
    Json json{{"code", code}, {"name", name}};
    // Without a record, or with one that has no reason, the "reason" and "step" keys are left out
    // altogether.
    if (why != nullptr && why->reason != FailureReason::None) {
        json["reason"] = reasonName(why->reason);
        json["step"] = stepName(why->step);
    }
    json["message"] = message;
    return json;
}

std::string sourceProblemText(const Failure& why)
{
    return why.source + ": " + describe(why) + " (error " + std::to_string(why.error) + ")";
}

Json sourceProblemJson(const Failure& why)
{
    return Json{{"source", why.source},
                {"error", errorJson(why.error, errorName(why), sourceProblemText(why), &why)}};
}

int exitCodeFor(const Failure& why)
{
    // Checked before the error value, so a board in use gives 5 even when the error is
    // ERROR_ACCESS_DENIED.
    if (reasonEntry(why.reason).inUse)
        return kInUse;
    return why.error == ERROR_ACCESS_DENIED ? kAccessDenied : kCommandFailed;
}

std::string errorName(const Failure& why)
{
    return reasonEntry(why.reason).inUse ? "in_use" : lastErrorName(why.error);
}

// One board's outcome, ready for either output.
namespace {

std::string causeInWords(const BoardOutcome& outcome)
{
    // Handled first because a short transfer is told by the result alone; its `why` is not
    // consulted, here or in exitCodeFor.
    if (outcome.result.failure == CommandResult::Failure::ShortTransfer)
        return outcome.led ? "the board took only part of the packet"
                           : "a transfer moved fewer bytes than the command needs "
                             "(part of the packet, or an empty answer)";
    const Failure& why = outcome.result.why;
    // The set-up steps below an open say where it stopped; a transfer's step
    // is the one this program names already.
    switch (why.step) {
    case FailureStep::None:
    case FailureStep::Open:
    case FailureStep::Claim:
    case FailureStep::Write:
    case FailureStep::Read:
        return describeCause(why);
    default:
        return describe(why);
    }
}

}  // namespace

std::string failureText(const BoardOutcome& outcome)
{
    return std::string(outcome.step()) + ": " + causeInWords(outcome) + " (error " +
           std::to_string(outcome.code()) + ")";
}

int exitCodeFor(const BoardOutcome& outcome)
{
    if (outcome.result.ok())
        return kDone;
    if (outcome.result.failure == CommandResult::Failure::ShortTransfer)
        return kCommandFailed;
    return exitCodeFor(outcome.result.why);
}

Report outcomesReport(const std::vector<BoardOutcome>& outcomes, const std::vector<Failure>& problems,
                      const Options& options)
{
    Report report;
    // Gets one object for each outcome. Without --all, the JSON output takes element 0, so
    // `outcomes` must not be empty then.
    Json json = Json::array();
    std::string text;
    for (const BoardOutcome& outcome : outcomes) {
        const std::string instance = std::to_string(outcome.board.instance);
        const bool ok = outcome.result.ok();
        // The first failure decides the exit code: a board denied (4) followed by one in use (5)
        // ends with 4.
        if (!ok && report.exitCode == kDone)
            report.exitCode = exitCodeFor(outcome);
        Json object{{"instance", outcome.board.instance}};
        if (ok) {
            // Merges the result into the same object, so {"instance": 0} and {"sum": 5} become
            // {"instance": 0, "sum": 5}.
            object.update(outcome.json);
        } else {
            const std::string message = boardLabel(outcome.board) + ": " + failureText(outcome);
            // False for a short transfer, whose error name then comes from code(), and whose JSON
            // has no reason or step.
            const bool record = outcome.result.failure != CommandResult::Failure::ShortTransfer;
            object["error"] = errorJson(outcome.code(),
                                        record ? errorName(outcome.result.why) : lastErrorName(outcome.code()),
                                        message, record ? &outcome.result.why : nullptr);
            // With --all a failure is one line among the results on standard output; for a single
            // board it goes to standard error, even with --json.
            if (options.all)
                text += instance + ": error: " + placeOf(outcome.board) + ": " + failureText(outcome) + "\n";
            else
                report.err += "brenvo-cli: " + message + "\n";
        }
        // A single board's LED command matches neither branch and so prints nothing on success.
        if (ok && options.all)
            text += instance + ": " + outcome.value + "\n";
        else if (ok && options.command == Command::Add)
            text += outcome.value + "\n";
        json.push_back(std::move(object));
    }
    if (options.all) {
        for (const auto& problem : problems) {
            json.push_back(sourceProblemJson(problem));
            text += "error: " + sourceProblemText(problem) + "\n";
        }
        // A source's problem sets the exit code only when no board failed before it.
        if (!problems.empty() && report.exitCode == kDone)
            report.exitCode = exitCodeFor(problems.front());
    }
    // Without --all there is one board, and its object is the answer.
    report.out = options.json ? jsonText(options.all ? json : json.at(0)) + "\n" : text;
    return report;
}

}  // namespace brenvo::cli

#pragma once

// How brenvo-cli shows what happened: listings as text and JSON, one board's
// outcome, and failures from the library's records, as words, JSON and exit codes.

#include "BoardChoice.h"
#include "BoardCommands.h"
#include "Failure.h"
#include "Json.h"
#include "Options.h"
#include "UsbLibrary.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brenvo::cli {

// {"instance": 0, "source": ..., "where": ..., "serial": ..., "vendor_id": ..., "product_id": ...}
Json listingJson(const BoardListing& board);
// The boards, then the sources that could not be asked, each an entry of its own.
Json listingsJson(const std::vector<BoardListing>& boards, const std::vector<Failure>& problems = {});
// The listing as aligned columns, each line after `indent`.
std::string listingText(const std::vector<BoardListing>& boards, const char* indent);

// {"code": N, "name": ..., ["reason": ..., "step": ...,] "message": ...}
Json errorJson(std::uint32_t code, const std::string& name, const std::string& message,
                      const Failure* why = nullptr);
// A source that could not be asked: "SOURCE: STEP: CAUSE (error N)".
std::string sourceProblemText(const Failure& why);
// A source that could not be asked: {"source": ..., "error": {...}}
Json sourceProblemJson(const Failure& why);
// The exit code and JSON name of a failed library call.
int exitCodeFor(const Failure& why);
std::string errorName(const Failure& why);

// One board's outcome, ready for either output.
struct BoardOutcome {
    BoardListing board;
    CommandResult result;
    std::string value;      // the human result: "5", "red"
    Json json;              // {"sum": 5}, {"led": "red"}
    bool led = false;

    // The last-error value reported: a short transfer has none of its own,
    // and is an I/O failure.
    std::uint32_t code() const
    {
        return result.failure == CommandResult::Failure::ShortTransfer ? ERROR_GEN_FAILURE
                                                                        : result.lastError;
    }

    const char* step() const
    {
        switch (result.failure) {
        case CommandResult::Failure::Open:
            return led ? "opening the OUT pipe" : "opening the pipes";
        case CommandResult::Failure::Write:
            return led ? "sending the LED command" : "sending the addition";
        case CommandResult::Failure::Read:
            return "reading the answer";
        case CommandResult::Failure::ShortTransfer:
            return led ? "sending the LED command" : "exchanging the packets";
        case CommandResult::Failure::None:
            break;
        }
        return "";
    }
};

// "STEP: CAUSE (error N)"
std::string failureText(const BoardOutcome& outcome);
int exitCodeFor(const BoardOutcome& outcome);

// What a board command shows, for standard output and error, and its exit code.
struct Report {
    std::string out;
    std::string err;
    int exitCode = kDone;
};

// The outcomes of the command `options` ran, and with --all the sources that
// could not be asked, each as an entry of its own after the boards: such a
// command did not reach every board it was meant for, so it is not done.
Report outcomesReport(const std::vector<BoardOutcome>& outcomes, const std::vector<Failure>& problems,
                      const Options& options);

}  // namespace brenvo::cli

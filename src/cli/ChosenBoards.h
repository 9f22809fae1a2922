#pragma once

// The library that brenvo-cli's options name (--boards, --capture, or the
// settings), made when first needed, and the boards the options choose in it.

#include "BoardChoice.h"
#include "CommandScope.h"
#include "Failure.h"
#include "Options.h"
#include "UsbLibrary.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::cli {

class ChosenBoards {
public:
    // `options` outlives this; its capture is filled in from the setting.
    explicit ChosenBoards(Options& options) : options_(options) {}

    // Throws CliError for a --boards or capture setting that cannot be used,
    // before anything is sent.
    UsbLibrary& library();

    BoardChoice choice() const { return BoardChoice{options_.index, options_.serial, options_.path}; }

    // The boards the options select; the sources that could not be asked go
    // to problems().
    std::vector<BoardListing> matching(bool withSerials);

    // The boards the options select, looked for again until one is found or
    // --wait has passed. Each look is a command of its own, with the whole
    // --timeout for its set-up, so a silent source costs each look one
    // time-out; the last look's command stays current in `scope` for what
    // follows.
    std::vector<BoardListing> lookFor(bool withSerials, std::optional<CommandScope>& scope,
                                      std::shared_ptr<const brenvo::Command>& command);

    // The sources the last look could not ask.
    const std::vector<Failure>& problems() const { return problems_; }

private:
    Options& options_;
    std::unique_ptr<UsbLibrary> library_;
    std::vector<Failure> problems_;
};

}  // namespace brenvo::cli

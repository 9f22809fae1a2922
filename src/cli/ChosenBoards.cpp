#include "ChosenBoards.h"

#include "KeepLooking.h"

#include "BoardsSetting.h"
#include "LastError.h"

namespace brenvo::cli {

UsbLibrary& ChosenBoards::library()
{
    if (!library_) {
        if (options_.boards) {
            std::vector<SettingProblem> problems;
            auto entries = parseBoardsSetting(*options_.boards, problems);
            if (!problems.empty())
                throw CliError{kUsage, ERROR_INVALID_PARAMETER, "usage",
                               "--boards '" + *options_.boards + "': cannot use '" + problems.front().entry +
                                   "': " + problems.front().reason};
            library_ = std::make_unique<UsbLibrary>(makeSources(entries));
        } else {
            library_ = UsbLibrary::fromBoardsSetting();
        }
        // The setting is refused as the option is: before anything is sent.
        const bool fromOption = options_.capture.has_value();
        if (!fromOption)
            options_.capture = UsbLibrary::captureSetting();
        if (std::string error; options_.capture && !library_->captureTo(*options_.capture, error))
            throw CliError{kUsage, ERROR_INVALID_PARAMETER, "usage",
                           (fromOption ? "--capture: " : "BRENVO_CAPTURE: ") + error};
    }
    return *library_;
}

std::vector<BoardListing> ChosenBoards::matching(bool withSerials)
{
    return chooseBoards(library(), choice(), withSerials, problems_);
}

std::vector<BoardListing> ChosenBoards::lookFor(bool withSerials, std::optional<CommandScope>& scope,
                                                std::shared_ptr<const brenvo::Command>& command)
{
    std::vector<BoardListing> boards;
    keepLooking(std::chrono::milliseconds(options_.waitMs), [&] {
        scope.reset();
        command = std::make_shared<const brenvo::Command>(std::chrono::milliseconds(options_.timeoutMs));
        scope.emplace(command);
        boards = matching(withSerials);
        return !boards.empty();
    });
    return boards;
}

}  // namespace brenvo::cli

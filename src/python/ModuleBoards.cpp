// brenvo.boards() and the check of a setting.

#include "ModuleBoards.h"

#include "BoardChoice.h"
#include "BoardsSetting.h"
#include "CommandScope.h"
#include "LastError.h"
#include "Module.h"
#include "ModuleErrors.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace brenvo::python {

namespace {

// The words for a setting's first problem; empty when the library can use it.
std::string settingProblem(const std::string& setting, std::vector<BoardsEntry>* entries = nullptr)
{
    // Parsing collects every problem, but only the first is put into words. The entries are handed
    // over only when there was none, so a caller's vector is untouched on failure.
    std::vector<SettingProblem> problems;
    auto parsed = parseBoardsSetting(setting, problems);
    if (!problems.empty())
        return "cannot use '" + problems.front().entry + "': " + problems.front().reason;
    // checkSetting passes no vector, as it wants only the verdict.
    if (entries != nullptr)
        *entries = std::move(parsed);
    return {};
}

}  // namespace

std::unique_ptr<UsbLibrary> makeLibrary(const std::optional<std::string>& setting)
{
    std::unique_ptr<UsbLibrary> library;
    // An absent setting and an empty string differ: only the absent one leaves the choice to the
    // library, while an empty string is parsed like any other text.
    if (!setting) {
        library = UsbLibrary::fromBoardsSetting();
    } else {
        std::vector<BoardsEntry> entries;
        if (const std::string problem = settingProblem(*setting, &entries); !problem.empty())
            throw ownError("invalid_setting", ERROR_INVALID_PARAMETER, "setting '" + *setting + "': " + problem);
        library = std::make_unique<UsbLibrary>(makeSources(entries));
    }
    // Applies to both branches above, so a setting given in the call is captured as well.
    if (const auto capture = UsbLibrary::captureSetting()) {
        if (std::string error; !library->captureTo(*capture, error))
            throw ownError("invalid_setting", ERROR_INVALID_PARAMETER, "BRENVO_CAPTURE: " + error);
    }
    return library;
}

std::uint32_t timeoutOf(const IntegerArgument& timeout)
{
    const std::string given = "timeout_ms = " + timeout.given;
    // A missing value is a wrong type and gives TypeError; an integer outside the range gives
    // ValueError further down.
    if (!timeout.value)
        throw py::type_error(given + " is not an integer");
    // Past an hour is past the rule whatever its size; below 0, short of 1 ms.
    const long long number = *timeout.value;
    // Negative numbers become 0 before the cast. Otherwise -5 would wrap to a huge unsigned value
    // and be refused as too long instead of too short.
    const unsigned long long ms = number < 0 ? 0 : static_cast<unsigned long long>(number);
    if (const std::string problem = timeoutProblem(ms); !problem.empty())
        throw py::value_error(given + ": " + problem);
    // Fits in 32 bits, as the longest time-out accepted is an hour, 3600000 ms.
    return static_cast<std::uint32_t>(ms);
}

void warnOf(const std::vector<Failure>& problems)
{
    // Returns before taking the GIL, so the usual case without problems does not wait for it.
    if (problems.empty())
        return;
    // Declared ahead of the Python objects so that they are destroyed while the GIL is still held.
    const py::gil_scoped_acquire held;
    const py::object warn = py::module_::import("warnings").attr("warn");
    // If the user's filters turn warnings into errors, warn raises at the first problem and the
    // caller's call fails with that exception.
    for (const auto& problem : problems)
        warn(libraryError(problem, {}).message, py::module_::import("builtins").attr("RuntimeWarning"),
             py::arg("stacklevel") = 2);
}

namespace {

std::vector<BoardListing> listBoards(const std::optional<std::string>& setting, const IntegerArgument& timeout)
{
    // The time-out and the setting are both checked before a source is asked.
    const std::uint32_t timeoutMs = timeoutOf(timeout);
    std::vector<Failure> problems;
    const auto library = makeLibrary(setting);
    const CommandScope command(budgetOf(timeoutMs));
    // The empty choice matches every board. Serial numbers are asked for at once, unlike in
    // Board's constructor, since the listing shows them.
    std::vector<BoardListing> boards = chooseBoards(*library, BoardChoice{}, true, problems);
    if (boards.empty() && !problems.empty())
        throw libraryError(problems.front(), {});
    warnOf(problems);
    return boards;
}

// Refuses a setting the library cannot use, as Board() would, asking no source.
void checkSetting(const std::string& setting)
{
    // Only parses the text: no library is made and no capture is started.
    if (const std::string problem = settingProblem(setting); !problem.empty())
        throw ownError("invalid_setting", ERROR_INVALID_PARAMETER, problem);
}

}  // namespace

void init_boards(py::module_& module)
{
    // The guard covers just the C++ call; pybind11 converts the arguments before it and the
    // returned list after it, with the GIL held.
    module.def("boards", &listBoards, py::arg("setting") = py::none(), py::arg("timeout_ms") = 1000,
               py::call_guard<py::gil_scoped_release>(),
               R"(The boards that match the board's USB id, from every source that `setting`
names (None: the BRENVO_BOARDS environment variable, unset meaning "usb"),
as `brenvo-cli list --json` gives them: a list of dicts with the keys
instance, source, where, serial (None where unknown), vendor_id and
product_id. A source that cannot be asked raises its error when no other
source has a board, and is a RuntimeWarning otherwise.)");

    // Bound without a guard, as parsing a short text is no wait worth releasing the GIL for.
    module.def("_check_setting", &checkSetting, py::arg("setting"),
               "Raises InvalidSetting where the library cannot use `setting`; asks no source.");
}

}  // namespace brenvo::python

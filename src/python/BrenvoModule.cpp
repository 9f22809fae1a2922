// brenvo._brenvo: the library's board commands for Python. The package around
// it (brenvo/__init__.py) holds the exception classes this raises.

#include "BoardChoice.h"
#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "BoardsSetting.h"
#include "CommandScope.h"
#include "Failure.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "UsbLibrary.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace brenvo::python {

namespace {

// A failure on its way to Python, without any Python object in it: it may be
// thrown while the GIL is released. `reason` picks the exception class.
struct RaisedError : std::exception {
    std::string reason;
    Failure why;
    std::string board;   // the board's label, when one had been chosen
    std::string message;
    std::vector<BoardListing> candidates;   // for an ambiguous choice

    const char* what() const noexcept override { return message.c_str(); }
};

RaisedError libraryError(const Failure& why, const std::string& board)
{
    RaisedError error;
    error.reason = reasonName(why.reason);
    error.why = why;
    error.board = board;
    error.message = (board.empty() ? why.source : board) + ": " + describe(why) + " (error " +
                    std::to_string(why.error) + ")";
    return error;
}

// A failure found before the library was asked: an operand, a setting, a choice.
RaisedError ownError(const char* reason, std::uint32_t number, std::string message, std::string board = {})
{
    RaisedError error;
    error.reason = reason;
    error.why.error = number;
    error.board = std::move(board);
    error.message = std::move(message);
    return error;
}

py::object optionalText(const std::string& text)
{
    return text.empty() ? py::object(py::none()) : py::object(py::str(text));
}

// The record brenvo-cli's `list --json` prints for a board.
py::dict listingRecord(const BoardListing& board)
{
    py::dict record;
    forEachListedField(board, [&record](const char* name, const auto& value) { record[name] = py::cast(value); });
    return record;
}

// The exception object for a failure: its class from the package's table.
py::object exceptionFor(const RaisedError& error)
{
    const py::module_ errors = py::module_::import("brenvo._errors");
    const py::object cls = errors.attr("class_for")(error.reason);
    py::list candidates;
    for (const auto& board : error.candidates)
        candidates.append(listingRecord(board));
    const Failure& why = error.why;
    const bool timed = why.reason == FailureReason::TimedOut;
    return cls(error.message, py::arg("number") = why.error, py::arg("reason") = error.reason,
               py::arg("step") = why.step == FailureStep::None ? py::object(py::none())
                                                               : py::object(py::str(stepName(why.step))),
               py::arg("board") = optionalText(error.board), py::arg("source") = optionalText(why.source),
               py::arg("node") = optionalText(why.node), py::arg("detail") = optionalText(why.detail),
               py::arg("waited_ms") = timed ? py::object(py::int_(why.waited.count())) : py::object(py::none()),
               py::arg("budget_ms") = timed ? py::object(py::int_(why.budget.count())) : py::object(py::none()),
               py::arg("boards") = candidates);
}

// The library for `setting` (None: BRENVO_BOARDS), capturing where
// BRENVO_CAPTURE says whichever way the sources were named; a capture file
// that cannot be written is refused before any board is asked.
std::unique_ptr<UsbLibrary> makeLibrary(const std::optional<std::string>& setting)
{
    std::unique_ptr<UsbLibrary> library;
    if (!setting) {
        library = UsbLibrary::fromBoardsSetting();
    } else {
        std::vector<SettingProblem> problems;
        auto entries = parseBoardsSetting(*setting, problems);
        if (!problems.empty())
            throw ownError("invalid_setting", ERROR_INVALID_PARAMETER,
                           "setting '" + *setting + "': cannot use '" + problems.front().entry +
                               "': " + problems.front().reason);
        library = std::make_unique<UsbLibrary>(makeSources(entries));
    }
    if (const auto capture = UsbLibrary::captureSetting()) {
        if (std::string error; !library->captureTo(*capture, error))
            throw ownError("invalid_setting", ERROR_INVALID_PARAMETER, "BRENVO_CAPTURE: " + error);
    }
    return library;
}

// Warns of the sources that could not be asked, when others answered.
void warnOf(const std::vector<Failure>& problems)
{
    const py::object warn = py::module_::import("warnings").attr("warn");
    for (const auto& problem : problems)
        warn(libraryError(problem, {}).message, py::module_::import("builtins").attr("RuntimeWarning"),
             py::arg("stacklevel") = 2);
}

std::chrono::milliseconds budgetOf(std::uint32_t timeoutMs)
{
    return std::chrono::milliseconds(timeoutMs);
}

// Reads timeout_ms: an integer (not a bool) within brenvo-cli's --timeout rule.
std::uint32_t timeoutOf(const py::handle& value)
{
    const std::string given = "timeout_ms = " + py::repr(value).cast<std::string>();
    PyObject* index = PyBool_Check(value.ptr()) ? nullptr : PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error(given + " is not an integer");
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // Past the range of a long long is past the hour; below 0, short of 1 ms.
    const unsigned long long ms = overflow > 0 ? kMaxCommandTimeoutMs + 1
                                  : overflow < 0 || number < 0 ? 0
                                                               : static_cast<unsigned long long>(number);
    if (const std::string problem = timeoutProblem(ms); !problem.empty())
        throw py::value_error(given + ": " + problem);
    return static_cast<std::uint32_t>(number);
}

py::list listBoards(const std::optional<std::string>& setting, const py::object& timeout)
{
    const std::uint32_t timeoutMs = timeoutOf(timeout);
    std::vector<BoardListing> boards;
    std::vector<Failure> problems;
    {
        const py::gil_scoped_release released;
        const auto library = makeLibrary(setting);
        const CommandScope command(budgetOf(timeoutMs));
        boards = chooseBoards(*library, BoardChoice{}, true, problems);
    }
    if (boards.empty() && !problems.empty())
        throw libraryError(problems.front(), {});
    warnOf(problems);
    py::list records;
    for (const auto& board : boards)
        records.append(listingRecord(board));
    return records;
}

// Reads an operand: an integer (not a bool) from 0 to 255.
std::uint8_t operand(const py::handle& value, const char* name)
{
    const std::string bad = std::string("add: ") + name + " = " + py::repr(value).cast<std::string>() +
                            " is not an integer from 0 to 255";
    if (PyBool_Check(value.ptr()))
        throw ownError("invalid_operand", ERROR_INVALID_PARAMETER, bad);
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw ownError("invalid_operand", ERROR_INVALID_PARAMETER, bad);
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0 || number < 0 || number > 255)
        throw ownError("invalid_operand", ERROR_INVALID_PARAMETER, bad);
    return static_cast<std::uint8_t>(number);
}

board::LedState ledState(const std::string& word)
{
    if (const auto named = board::ledStateNamed(word))
        return *named;
    throw ownError("invalid_operand", ERROR_INVALID_PARAMETER, "led: '" + word + "' is not off, red or green");
}

// One chosen board with a library of its own. Its commands run with the GIL
// released, one at a time on this board; other boards run meanwhile.
class Board {
public:
    Board(std::optional<std::uint32_t> index, std::optional<std::string> serial, std::optional<std::string> path,
          const std::optional<std::string>& setting, const py::object& timeout)
        : timeoutMs_(timeoutOf(timeout))
    {
        const BoardChoice choice{index, std::move(serial), std::move(path)};
        std::vector<BoardListing> boards;
        std::vector<Failure> problems;
        {
            const py::gil_scoped_release released;
            library_ = makeLibrary(setting);
            const CommandScope command(budgetOf(timeoutMs_));
            boards = chooseBoards(*library_, choice, false, problems);
            // Serial numbers help the user choose between several.
            if (boards.size() > 1 && !choice.serial)
                boards = chooseBoards(*library_, choice, true, problems);
        }
        const std::string what = choice.describe("", "=");
        if (boards.empty() && !problems.empty())
            throw libraryError(problems.front(), {});
        warnOf(problems);
        if (boards.empty())
            throw ownError("no_board", ERROR_DEVICE_NOT_CONNECTED, what + " (boards from: " + boardsSettingInForce(setting) + ")");
        if (boards.size() > 1) {
            auto error = ownError("ambiguous", ERROR_INVALID_PARAMETER,
                                  std::to_string(boards.size()) + " boards match; choose one with " +
                                      choicesInWords(boards, ""));
            error.candidates = std::move(boards);
            throw error;
        }
        board_ = std::move(boards.front());
    }

    py::dict listing() const { return listingRecord(board_); }
    std::uint32_t instance() const { return board_.instance; }
    const std::string& where() const { return board_.where; }
    std::optional<std::string> serial() const { return board_.serial; }
    std::uint32_t timeoutMs() const { return timeoutMs_; }
    std::string label() const { return boardLabel(board_); }

    void led(const std::string& word)
    {
        const board::LedState state = ledState(word);
        check(run([&](const CommandTimeouts& timeouts) {
                  return pipes_ ? pipes_->setLeds(state, timeouts)
                                : ledCommand(*library_, board_.instance, state, timeouts);
              }),
              FailureStep::Write);
    }

    int add(const py::handle& a, const py::handle& b)
    {
        const std::uint8_t x = operand(a, "a"), y = operand(b, "b");
        const CommandResult result = run([&](const CommandTimeouts& timeouts) {
            return pipes_ ? pipes_->add(x, y, timeouts) : additionCommand(*library_, board_.instance, x, y, timeouts);
        });
        check(result, FailureStep::Read);
        return result.sum;
    }

    std::string version() { return versionText(library_->version()); }

    // Holds the board's pipes open until the matching release: the board is
    // then this program's, and each command skips the opening.
    void hold()
    {
        CommandResult opened;
        {
            const py::gil_scoped_release released;
            const std::lock_guard lock(mutex_);
            if (holds_++ > 0)
                return;
            const CommandScope command(budgetOf(timeoutMs_));
            auto pipes = std::make_unique<BoardPipes>(*library_, board_.instance);
            opened = pipes->opened();
            if (opened.ok())
                pipes_ = std::move(pipes);
            else
                holds_ = 0;
        }
        check(opened, FailureStep::Open);
    }

    void release()
    {
        const py::gil_scoped_release released;
        const std::lock_guard lock(mutex_);
        if (holds_ > 0 && --holds_ == 0)
            pipes_.reset();
    }

    void close()
    {
        const py::gil_scoped_release released;
        const std::lock_guard lock(mutex_);
        holds_ = 0;
        pipes_.reset();
    }

private:
    // Runs a command with the GIL released. Its wait for an answer is asked
    // between slices whether a signal came (Ctrl-C): then the command is
    // given up, its pipes closed, and the signal's exception raised here.
    template <typename Command>
    CommandResult run(Command command)
    {
        CommandResult result;
        {
            const py::gil_scoped_release released;
            const std::lock_guard lock(mutex_);
            const CommandScope scope(budgetOf(timeoutMs_));
            CommandTimeouts timeouts{timeoutMs_, timeoutMs_};
            timeouts.abandon = [] {
                const py::gil_scoped_acquire held;
                // The exception stays set for the raise below.
                return PyErr_CheckSignals() != 0;
            };
            result = command(timeouts);
        }
        if (result.abandoned)
            throw py::error_already_set();
        return result;
    }

    // Raises the failure a command ended with. A transfer that moved too few
    // bytes has no record of the library's; it is an I/O error at `shortStep`.
    void check(const CommandResult& result, FailureStep shortStep) const
    {
        if (result.ok())
            return;
        Failure why = result.why;
        if (result.failure == CommandResult::Failure::ShortTransfer)
            why = Failure{ERROR_GEN_FAILURE, FailureReason::IoError, shortStep, board_.source, board_.where, board_.node,
                          "a transfer moved fewer bytes than the command needs"};
        else if (why.reason == FailureReason::None)
            why = Failure{result.lastError, FailureReason::IoError, shortStep, board_.source, board_.where};
        throw libraryError(why, boardLabel(board_));
    }

    std::uint32_t timeoutMs_;
    std::unique_ptr<UsbLibrary> library_;
    BoardListing board_;
    std::mutex mutex_;
    int holds_ = 0;
    std::unique_ptr<BoardPipes> pipes_;   // while held; closed before the library goes
};

// Refuses a setting the library cannot use, as Board() would, asking no source.
void checkSetting(const std::string& setting)
{
    std::vector<SettingProblem> problems;
    parseBoardsSetting(setting, problems);
    if (!problems.empty())
        throw ownError("invalid_setting", ERROR_INVALID_PARAMETER,
                       "cannot use '" + problems.front().entry + "': " + problems.front().reason);
}

// Every reason the library gives, by its name, with the exception class for it.
std::vector<std::pair<std::string, std::string>> reasonClasses()
{
    std::vector<std::pair<std::string, std::string>> classes;
    for (const ReasonEntry& entry : failureReasons())
        classes.emplace_back(entry.name, entry.pythonClass);
    return classes;
}

}  // namespace

}  // namespace brenvo::python

PYBIND11_MODULE(_brenvo, module)
{
    using namespace brenvo::python;
    module.doc() = "The Brenvo library's board commands; use the package brenvo, which re-exports them.";

    // The library's lines for a person go to standard error, as brenvo-cli
    // has them; the words for a failure arrive in its exception instead.
    brenvo::log::setSink([](brenvo::log::Kind kind, std::string_view line) {
        if (kind == brenvo::log::Kind::Hint)
            return;
        std::string text(line);
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), stderr);
    });

    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised)
                std::rethrow_exception(raised);
        } catch (const RaisedError& error) {
            const py::object exception = exceptionFor(error);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
        }
    });

    module.def("boards", &listBoards, py::arg("setting") = py::none(), py::arg("timeout_ms") = 1000,
               R"(The boards that match the board's USB id, from every source that `setting`
names (None: the BRENVO_BOARDS environment variable, unset meaning "usb"),
as `brenvo-cli list --json` gives them: a list of dicts with the keys
instance, source, where, serial (None where unknown), vendor_id and
product_id. A source that cannot be asked raises its error when no other
source has a board, and is a RuntimeWarning otherwise.)");

    module.def("_reason_classes", &reasonClasses,
               "Every failure reason the library gives, by name, with the name of its exception class.");

    module.def("_check_setting", &checkSetting, py::arg("setting"),
               "Raises InvalidSetting where the library cannot use `setting`; asks no source.");

    py::class_<Board>(module, "Board", R"(One board, chosen as brenvo-cli chooses: by instance index, serial number
or place (the listing's "where"), any of which must match; with none given,
the one board there is. Several candidates raise brenvo.AmbiguousBoard (its
`boards` lists them), none raises brenvo.NoBoard.

timeout_ms bounds each command's set-up (look-up, connection, import) and
each of its transfers: from 1 ms to an hour (3600000), as brenvo-cli's
--timeout; outside that, ValueError. A `with` block holds the board's pipes open, so that
no other client can take it and each command skips the opening.)")
        .def(py::init<std::optional<std::uint32_t>, std::optional<std::string>, std::optional<std::string>,
                      const std::optional<std::string>&, const py::object&>(),
             py::arg("index") = py::none(), py::arg("serial") = py::none(),
             py::arg("path") = py::none(), py::arg("setting") = py::none(), py::arg("timeout_ms") = 1000)
        .def("led", &Board::led, py::arg("state"),
             R"(Switches the LEDs: "off", "red" (red on, green off) or "green".)")
        .def("add", &Board::add, py::arg("a"), py::arg("b"),
             R"(Has the board add two bytes (0 to 255 each); returns its answer, the low byte of the sum.)")
        .def("version", &Board::version, R"(The USB access library's version, "1.0.0.0".)")
        .def("close", &Board::close, "Closes the pipes a `with` block holds; commands after it open them afresh.")
        .def("__enter__", [](py::object self) {
            self.cast<Board&>().hold();
            return self;
        })
        .def("__exit__", [](Board& board, const py::args&) { board.release(); })
        .def_property_readonly("listing", &Board::listing, "The board's listing record, as brenvo.boards() gives it.")
        .def_property_readonly("instance", &Board::instance, "The instance index it was chosen under.")
        .def_property_readonly("where", &Board::where, "Where the board is: \"1-4\", \"virtual:0\", \"usbip://HOST:PORT/1-1\".")
        .def_property_readonly("serial", &Board::serial, "Its serial number, None where the source cannot read it.")
        .def_property_readonly("timeout_ms", &Board::timeoutMs, "The time-out of each command's set-up and transfers.")
        .def("__repr__", [](const Board& board) { return "<brenvo.Board " + board.label() + ">"; });
}

// brenvo.Board: one chosen board and its commands. Every call that talks to
// the board runs with the GIL released (its call guard), one at a time on this
// board; other boards and other Python threads run meanwhile.

#include "BoardChoice.h"
#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "BoardsSetting.h"
#include "CommandScope.h"
#include "LastError.h"
#include "Module.h"
#include "ModuleBoards.h"
#include "ModuleErrors.h"
#include "ModuleTypes.h"

#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace brenvo::python {

namespace {

using Released = py::call_guard<py::gil_scoped_release>;

// An operand: an integer (not a bool) from 0 to 255.
std::uint8_t operand(const IntegerArgument& value, const char* name)
{
    // The test for a value comes first because the two range tests dereference it. Both ends are
    // included, so 0 and 255 pass while -1 and 256 are refused with the caller's own text in the
    // message.
    if (!value.value || *value.value < 0 || *value.value > 255)
        throw ownError("invalid_operand", ERROR_INVALID_PARAMETER,
                       std::string("add: ") + name + " = " + value.given + " is not an integer from 0 to 255");
    // Narrowing loses nothing here, since the range was checked above.
    return static_cast<std::uint8_t>(*value.value);
}

board::LedState ledState(const std::string& word)
{
    // The pointer is null for a word the board's table does not have, and that falls through to
    // the error.
    if (const auto named = board::ledStateNamed(word))
        return *named;
    throw ownError("invalid_operand", ERROR_INVALID_PARAMETER, "led: '" + word + "' is not off, red or green");
}

// The board is chosen once, in the constructor, and stays the same for the object's life. Commands
// go through run(), which serialises them on mutex_, and then through check(), which turns a
// failed result into an exception. While a hold is in force they use the open pipes in pipes_;
// otherwise each command is handed the library and the instance index.
class Board {
public:
    Board(std::optional<std::uint32_t> index, std::optional<std::string> serial, std::optional<std::string> path,
          const std::optional<std::string>& setting, const IntegerArgument& timeout)
        : timeoutMs_(timeoutOf(timeout))
    {
        // Only serial and path are moved from; setting is still needed below, for the library and
        // for the no_board message.
        const BoardChoice choice{index, std::move(serial), std::move(path)};
        std::vector<Failure> problems;
        library_ = makeLibrary(setting);
        std::vector<BoardListing> boards;
        {
            // The budget covers both passes of the choice together, and the scope ends before
            // errors are built or warnings raised.
            const CommandScope command(budgetOf(timeoutMs_));
            boards = chooseBoards(*library_, choice, false, problems);
            // Serial numbers help the user choose between several.
            if (boards.size() > 1 && !choice.serial)
                boards = chooseBoards(*library_, choice, true, problems);
        }
        // A source's failure is the error only when no board was found at all. If another source
        // did supply one, the failures become warnings below.
        if (boards.empty() && !problems.empty())
            throw libraryError(problems.front(), {});
        warnOf(problems);
        if (boards.empty())
            throw ownError("no_board", ERROR_DEVICE_NOT_CONNECTED,
                           choice.describe("", "=") + " (boards from: " + boardsSettingInForce(setting) + ")");
        // More than one match is never settled by picking the first; the caller gets the
        // candidates instead.
        if (boards.size() > 1) {
            auto error = ownError("ambiguous", ERROR_INVALID_PARAMETER,
                                  std::to_string(boards.size()) + " boards match; choose one with " +
                                      choicesInWords(boards, ""));
            // Moved only now, because the message above is built from the same list.
            error.candidates = std::move(boards);
            throw error;
        }
        // Exactly one board is left at this point, so front() is valid.
        board_ = std::move(boards.front());
    }

    const BoardListing& listing() const { return board_; }
    std::uint32_t instance() const { return board_.instance; }
    const std::string& where() const { return board_.where; }
    std::optional<std::string> serial() const { return board_.serial; }
    std::uint32_t timeoutMs() const { return timeoutMs_; }
    std::string label() const { return boardLabel(board_); }

    void led(const std::string& word)
    {
        // The word is translated before run(), so a wrong one raises without waiting for the mutex
        // or reaching the board.
        const board::LedState state = ledState(word);
        // pipes_ is read inside the lambda, which run() calls with the mutex held. Testing it out
        // here would race with a release() or close() on another thread.
        check(run([&](const CommandTimeouts& timeouts) {
                  return pipes_ ? pipes_->setLeds(state, timeouts)
                                : ledCommand(*library_, board_.instance, state, timeouts);
              }),
              FailureStep::Write);
    }

    int add(const IntegerArgument& a, const IntegerArgument& b)
    {
        // Both operands are checked before anything is sent; if both are wrong, the error names a.
        const std::uint8_t x = operand(a, "a"), y = operand(b, "b");
        const CommandResult result = run([&](const CommandTimeouts& timeouts) {
            return pipes_ ? pipes_->add(x, y, timeouts) : additionCommand(*library_, board_.instance, x, y, timeouts);
        });
        // The sum is returned only after the result has passed the check.
        check(result, FailureStep::Read);
        return result.sum;
    }

    std::string version() { return versionText(library_->version()); }

    // Holds the board's pipes open until the matching release: the board is
    // then this program's, and each command skips the opening.
    Board& hold()
    {
        // Declared outside the block so that the result outlives the lock and is checked after the
        // mutex is free.
        CommandResult opened;
        {
            const std::lock_guard lock(mutex_);
            // Holds nest: with one in force the count goes from 1 to 2 and the pipes already open
            // are kept. Only the step from 0 to 1 goes on to open them.
            if (holds_++ > 0)
                return *this;
            const CommandScope command(budgetOf(timeoutMs_));
            auto pipes = std::make_unique<BoardPipes>(*library_, board_.instance);
            opened = pipes->opened();
            // The new pipes reach pipes_ only if they opened. On failure the count returns to 0,
            // so the next hold() tries again rather than taking the pipes for open.
            if (opened.ok())
                pipes_ = std::move(pipes);
            else
                holds_ = 0;
        }
        check(opened, FailureStep::Open);
        return *this;
    }

    void release()
    {
        const std::lock_guard lock(mutex_);
        // After two nested holds the first release leaves 1 and keeps the pipes, and the second
        // closes them. The test for above 0 lets a `with` block end harmlessly after close() has
        // already cleared the count.
        if (holds_ > 0 && --holds_ == 0)
            pipes_.reset();
    }

    void close()
    {
        const std::lock_guard lock(mutex_);
        // Drops all nested holds at once, however many there are.
        holds_ = 0;
        pipes_.reset();
    }

private:
    // Runs a command. Its wait for an answer is asked between slices whether
    // a signal came (Ctrl-C), taking the GIL for that: then the command is
    // given up, its pipes closed, and the signal's exception raised.
    template <typename Command>
    CommandResult run(Command command)
    {
        CommandResult result;
        {
            // Callers must not hold the GIL here. The thread that has the mutex takes the GIL in
            // its abandon callback, so one waiting for the mutex with the GIL in hand would
            // deadlock with it.
            const std::lock_guard lock(mutex_);
            const CommandScope scope(budgetOf(timeoutMs_));
            CommandTimeouts timeouts{timeoutMs_, timeoutMs_};
            // Python runs signal handlers only on its main thread, so for a command on another
            // thread this check returns 0 and the wait goes on.
            timeouts.abandon = [] {
                const py::gil_scoped_acquire held;
                // The exception stays set for the raise below.
                return PyErr_CheckSignals() != 0;
            };
            result = command(timeouts);
        }
        // The mutex is already free here. error_already_set takes over the exception left pending
        // by the callback, which needs the GIL.
        if (result.abandoned) {
            const py::gil_scoped_acquire held;
            throw py::error_already_set();
        }
        return result;
    }

    // Raises the failure a command ended with. A transfer that moved too few
    // bytes has no record of the library's; it is an I/O error at `shortStep`.
    void check(const CommandResult& result, FailureStep shortStep) const
    {
        if (result.ok())
            return;
        // The library's own record is used as it stands if it gives a reason. The two cases below
        // build one: for a short transfer, and for a failure that left only an error code.
        Failure why = result.why;
        if (result.failure == CommandResult::Failure::ShortTransfer)
            why = Failure{ERROR_GEN_FAILURE, FailureReason::IoError, shortStep, board_.source, board_.where, board_.node,
                          "a transfer moved fewer bytes than the command needs"};
        else if (why.reason == FailureReason::None)
            why = Failure{result.lastError, FailureReason::IoError, shortStep, board_.source, board_.where};
        throw libraryError(why, boardLabel(board_));
    }

    std::uint32_t timeoutMs_;
    // Declared before pipes_ because members are destroyed in reverse order.
    std::unique_ptr<UsbLibrary> library_;
    // Written only by the constructor, which lets the read-only properties return it without the
    // mutex.
    BoardListing board_;
    // Guards holds_ and pipes_, and is held for a command's whole length. A method that locks it
    // has to be bound with Released.
    std::mutex mutex_;
    // The number of holds in force; pipes_ is closed when it comes back to 0.
    int holds_ = 0;
    std::unique_ptr<BoardPipes> pipes_;   // while held; closed before the library goes
};

}  // namespace

void init_board(py::module_& module)
{
    // Released is given to the constructor and to the methods that may wait for the board or the
    // mutex. The properties, version and __repr__ only read settled state and keep the GIL.
    py::class_<Board>(module, "Board", R"(One board, chosen as brenvo-cli chooses: by instance index, serial number
or place (the listing's "where"), any of which must match; with none given,
the one board there is. Several candidates raise brenvo.AmbiguousBoard (its
`boards` lists them), none raises brenvo.NoBoard.

timeout_ms bounds each command's set-up (look-up, connection, import) and
each of its transfers: from 1 ms to an hour (3600000), as brenvo-cli's
--timeout; outside that, ValueError. A `with` block holds the board's pipes open, so that
no other client can take it and each command skips the opening.)")
        .def(py::init<std::optional<std::uint32_t>, std::optional<std::string>, std::optional<std::string>,
                      const std::optional<std::string>&, const IntegerArgument&>(),
             py::arg("index") = py::none(), py::arg("serial") = py::none(), py::arg("path") = py::none(),
             py::arg("setting") = py::none(), py::arg("timeout_ms") = 1000, Released())
        .def("led", &Board::led, py::arg("state"), Released(),
             R"(Switches the LEDs: "off", "red" (red on, green off) or "green".)")
        .def("add", &Board::add, py::arg("a"), py::arg("b"), Released(),
             R"(Has the board add two bytes (0 to 255 each); returns its answer, the low byte of the sum.)")
        .def("version", &Board::version, R"(The USB access library's version, "1.0.0.0".)")
        .def("close", &Board::close, Released(),
             "Closes the pipes a `with` block holds; commands after it open them afresh.")
        // The Board itself, which pybind11 finds as the object it was called on.
        .def("__enter__", &Board::hold, py::return_value_policy::reference, Released())
        .def(
            "__exit__",
            [](Board& board, const py::object&, const py::object&, const py::object&) { board.release(); },
            py::arg("exc_type"), py::arg("exc"), py::arg("traceback"), Released())
        .def_property_readonly("listing", &Board::listing, "The board's listing record, as brenvo.boards() gives it.")
        .def_property_readonly("instance", &Board::instance, "The instance index it was chosen under.")
        .def_property_readonly("where", &Board::where,
                               "Where the board is: \"1-4\", \"virtual:0\", \"usbip://HOST:PORT/1-1\".")
        .def_property_readonly("serial", &Board::serial, "Its serial number, None where the source cannot read it.")
        .def_property_readonly("timeout_ms", &Board::timeoutMs,
                               "The time-out of each command's set-up and transfers.")
        .def("__repr__", [](const Board& board) { return "<brenvo.Board " + board.label() + ">"; });
}

}  // namespace brenvo::python

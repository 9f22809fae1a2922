// Failures as the exception classes of the package (brenvo/_errors.py).

#include "ModuleErrors.h"

#include "Module.h"
#include "ModuleTypes.h"

#include <pybind11/stl.h>

#include <utility>

namespace py = pybind11;

namespace brenvo::python {

// Builds the message as place, words and number: board "1-1" with error 19 gives "1-1: ... (error
// 19)". With an empty board, why.source takes the place of the label. The whole Failure is kept as
// well, so that exceptionFor can pass its parts on one by one.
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

// Fills only the number in `why`; its other fields keep Failure's defaults. The reason travels as
// text in error.reason, which is what the exception class is looked up by. `candidates` starts
// empty, and a caller with several boards to offer adds them afterwards.
RaisedError ownError(const char* reason, std::uint32_t number, std::string message, std::string board)
{
    RaisedError error;
    error.reason = reason;
    error.why.error = number;
    error.board = std::move(board);
    error.message = std::move(message);
    return error;
}

namespace {

// Both arms are wrapped in py::object because a conditional expression needs one common type for
// None and a string.
py::object optionalText(const std::string& text)
{
    return text.empty() ? py::object(py::none()) : py::object(py::str(text));
}

// The exception object for a failure: its class from the package's table.
py::object exceptionFor(const RaisedError& error)
{
    // Needs the GIL, since everything from here on makes Python objects. After the first import
    // Python answers from its table of loaded modules.
    const py::module_ errors = py::module_::import("brenvo._errors");
    const py::object cls = errors.attr("class_for")(error.reason);
    const Failure& why = error.why;
    // The waited and budgeted milliseconds are passed on only for a timeout; for other reasons
    // Python sees None rather than a number without meaning.
    const bool timed = why.reason == FailureReason::TimedOut;
    return cls(error.message, py::arg("number") = why.error, py::arg("reason") = error.reason,
               py::arg("step") = why.step == FailureStep::None ? py::object(py::none())
                                                               : py::object(py::str(stepName(why.step))),
               py::arg("board") = optionalText(error.board), py::arg("source") = optionalText(why.source),
               py::arg("node") = optionalText(why.node), py::arg("detail") = optionalText(why.detail),
               py::arg("waited_ms") = timed ? py::object(py::int_(why.waited.count())) : py::object(py::none()),
               py::arg("budget_ms") = timed ? py::object(py::int_(why.budget.count())) : py::object(py::none()),
               py::arg("boards") = py::list(py::cast(error.candidates)));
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

void init_errors(py::module_& module)
{
    // An exception of another type is not caught here: it leaves the lambda again, and pybind11
    // offers it to the next translator.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised)
                std::rethrow_exception(raised);
        } catch (const RaisedError& error) {
            const py::object exception = exceptionFor(error);
            // The object is already an instance, so its own type is given along with it and Python
            // raises that very object with its attributes intact.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
        }
    });

    module.def("_reason_classes", &reasonClasses,
               "Every failure reason the library gives, by name, with the name of its exception class.");
}

}  // namespace brenvo::python

/*
 * Turns a Python argument into plain C++ values that can be used later without the GIL.
 */
#include "ModuleTypes.h"

#include <limits>

namespace py = pybind11;

namespace brenvo::python {

IntegerArgument readInteger(py::handle source)
{
    IntegerArgument argument;
    argument.given = py::repr(source).cast<std::string>();
    // bool is a subclass of int, so without this test True would read as 1. A float such as 3.0
    // fails in PyNumber_Index, and its TypeError is cleared below.
    PyObject* index = PyBool_Check(source.ptr()) ? nullptr : PyNumber_Index(source.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        return argument;
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    argument.value = overflow > 0   ? std::numeric_limits<long long>::max()
                     : overflow < 0 ? std::numeric_limits<long long>::min()
                                    : number;
    return argument;
}

}  // namespace brenvo::python

// The module's areas, each adding its names to brenvo._brenvo.
#pragma once

#include <pybind11/pybind11.h>

namespace brenvo::python {

void init_errors(pybind11::module_& module);   // failures as the package's exceptions
void init_boards(pybind11::module_& module);   // the listing, and the setting's check
void init_board(pybind11::module_& module);    // brenvo.Board and its commands

}  // namespace brenvo::python

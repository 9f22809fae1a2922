// A failure on its way to Python, without any Python object in it: it may be
// thrown while the GIL is released. The translator that init_errors registers
// raises it as the package's exception for `reason`.
#pragma once

#include "Failure.h"
#include "UsbLibrary.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace brenvo::python {

struct RaisedError : std::exception {
    std::string reason;
    Failure why;
    std::string board;   // the board's label, when one had been chosen
    std::string message;
    std::vector<BoardListing> candidates;   // for an ambiguous choice

    const char* what() const noexcept override { return message.c_str(); }
};

// A failure the library gave.
RaisedError libraryError(const Failure& why, const std::string& board);

// A failure found before the library was asked: an operand, a setting, a choice.
RaisedError ownError(const char* reason, std::uint32_t number, std::string message, std::string board = {});

}  // namespace brenvo::python

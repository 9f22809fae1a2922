// How the module's values cross into Python and back: a board's listing as
// the dict brenvo-cli's `list --json` prints, and an integer argument read
// while the GIL is held so that a call running without it can check it.
#pragma once

#include "UsbLibrary.h"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace brenvo::python {

// An integer as Python gave it: its value when it is an int (a bool is not;
// past a long long's range, the nearest end of it), and its repr for the
// words of a refusal.
struct IntegerArgument {
    std::optional<long long> value;
    std::string given;
};

IntegerArgument readInteger(pybind11::handle source);

}  // namespace brenvo::python

namespace pybind11::detail {

template <>
struct type_caster<brenvo::BoardListing> {
    PYBIND11_TYPE_CASTER(brenvo::BoardListing, const_name("dict"));

    bool load(handle, bool) { return false; }

    static handle cast(const brenvo::BoardListing& board, return_value_policy, handle)
    {
        dict record;
        brenvo::forEachListedField(board,
                                   [&record](const char* name, const auto& value) { record[name] = pybind11::cast(value); });
        return record.release();
    }
};

// Takes every object, so that the call refuses it in its own words.
template <>
struct type_caster<brenvo::python::IntegerArgument> {
    PYBIND11_TYPE_CASTER(brenvo::python::IntegerArgument, const_name("int"));

    bool load(handle source, bool)
    {
        value = brenvo::python::readInteger(source);
        return true;
    }

};

}  // namespace pybind11::detail

// brenvo._brenvo: the library's board commands for Python. The package around
// it (brenvo/__init__.py) holds the exception classes this raises; each area
// adds its names from a file of its own.

#include "LibraryLog.h"
#include "Module.h"

#include <cstdio>
#include <string>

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

    init_errors(module);
    init_boards(module);
    init_board(module);
}

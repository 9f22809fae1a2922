/*
 * Resolves the libusb functions into one table of pointers per process, and hands out that table
 * or the reason it could not be filled.
 */
#include "LibusbLibrary.h"

#include "SystemLibrary.h"

namespace brenvo {

namespace {

struct Loaded {
    LibusbLibrary functions;
    std::string problem;   // empty once loaded
};

Loaded load()
{
    // The soname libusb-1.0 has had since its first release.
    SystemLibrary library("libusb-1.0.so.0");
    Loaded loaded;
#define BRENVO_LIBUSB_RESOLVE(name) library.resolve(loaded.functions.name, #name);
    BRENVO_LIBUSB_FUNCTIONS(BRENVO_LIBUSB_RESOLVE)
#undef BRENVO_LIBUSB_RESOLVE
    loaded.problem = library.problem();
    return loaded;
}

const Loaded& loaded()
{
    // Initialised once even when threads race here. A failed load is kept as well, so it is not
    // tried again.
    static const Loaded once = load();
    return once;
}

}  // namespace

const LibusbLibrary* loadLibusb(std::string& error)
{
    if (!loaded().problem.empty()) {
        error = loaded().problem;
        return nullptr;
    }
    return &loaded().functions;
}

const LibusbLibrary& libusb()
{
    return loaded().functions;
}

}  // namespace brenvo

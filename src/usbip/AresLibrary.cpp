/*
 * Resolves the c-ares functions into a table once and hands out that table, or the reason it could
 * not be filled.
 */
#include "AresLibrary.h"

#include "SystemLibrary.h"

namespace brenvo::usbip {

namespace {

struct Loaded {
    AresLibrary functions;
    std::string problem;   // empty once loaded
};

Loaded load()
{
    // The soname of c-ares in Debian 12 and 13.
    SystemLibrary library("libcares.so.2");
    Loaded loaded;
#define BRENVO_ARES_RESOLVE(name) library.resolve(loaded.functions.name, #name);
    BRENVO_ARES_FUNCTIONS(BRENVO_ARES_RESOLVE)
#undef BRENVO_ARES_RESOLVE
    loaded.problem = library.problem();
    if (loaded.problem.empty())
        loaded.functions.ares_library_init(ARES_LIB_INIT_ALL);
    return loaded;
}

}  // namespace

const AresLibrary* loadAres(std::string& error)
{
    // Built once, even when several threads call first; a failure is kept too, so later calls give
    // the same reason without trying again.
    static const Loaded loaded = load();
    if (!loaded.problem.empty()) {
        error = loaded.problem;
        return nullptr;
    }
    return &loaded.functions;
}

}  // namespace brenvo::usbip

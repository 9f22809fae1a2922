#pragma once

// Finds and opens one of the project's parts (shared objects loaded on first
// use: the TLS part, brenvo-board's window) and returns its entry point.

#include <cstring>
#include <functional>
#include <string>

namespace brenvo {

// Where a part is looked for, as cmake/BrenvoInstall.cmake lays it out.
struct PartPlaces {
    const char* variable;      // set in the environment, the part is loaded from that file alone
    const char* fileName;      // libbrenvo-tls.so
    const char* fromPrograms;  // the part folder relative to the installed programs' folder
    const char* fromPython;    // ... and to the installed Python package's; null where no module loads it
    const char* installed;     // the install's own path, for a holder that cannot tell where it is
    const char* buildTree;     // this build's tree ...
    const char* built;         // ... and the part built in it
};

struct OpenedPart {
    void* entry = nullptr;  // the entry point; null when the part cannot be used
    std::string path;       // the file tried
    std::string problem;    // the loader's own words, when entry is null
};

// What a part's entry point is checked for before the part is kept (its
// version): empty when it will do, else why not.
using PartCheck = std::function<std::string(void* entry)>;

// Opens the part, looks up `entry` and checks it. A part that passes is kept
// open for the process: what it makes lives as long as its owners do.
OpenedPart openPart(const PartPlaces& places, const char* entry, const PartCheck& check);

// A part whose entry point, `const Table* entry()`, returns a table whose
// first member is its `const char* version`: the table when the version is
// `version`, else null with why in `problem` (the loader's words, or the
// file's path and the version it is of).
template <typename Table>
const Table* openVersionedPart(const PartPlaces& places, const char* entry, const char* version,
                               std::string& problem)
{
    const Table* table = nullptr;
    bool reached = false;
    const auto opened = openPart(places, entry, [&](void* found) -> std::string {
        reached = true;
        table = reinterpret_cast<const Table* (*)()>(found)();
        const char* its = table != nullptr ? table->version : nullptr;
        if (its != nullptr && std::strcmp(its, version) == 0)
            return {};
        return "is of version " + std::string(its != nullptr ? its : "unknown") + "; this program needs " + version;
    });
    if (opened.entry != nullptr)
        return table;
    problem = (reached ? opened.path + " " : std::string()) + opened.problem;
    return nullptr;
}

}  // namespace brenvo

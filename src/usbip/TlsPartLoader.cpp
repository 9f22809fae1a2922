#include "TlsPartLoader.h"

#include "PartLoader.h"
#include "TlsPart.h"
#include "TlsPartBuild.h"

#include <cstring>
#include <string>

namespace brenvo::usbip {

namespace {

constexpr PartPlaces kPlaces{
    // Set, the part is loaded from this file and nowhere else (tests, and a
    // developer trying another build's part).
    "BRENVO_TLS_PART",
    partbuild::kFileName,
    partbuild::kFromPrograms,
    partbuild::kFromPython,
    partbuild::kInstalled,
    partbuild::kBuildTree,
    partbuild::kBuilt,
};

struct Loaded {
    const TlsPart* part = nullptr;
    std::string problem;
};

Loaded load()
{
    const TlsPart* part = nullptr;
    bool reached = false;
    const auto opened = openPart(kPlaces, kTlsPartEntry, [&part, &reached](void* entry) -> std::string {
        reached = true;
        part = reinterpret_cast<TlsPartEntry>(entry)();
        if (part != nullptr && part->version != nullptr && std::strcmp(part->version, kTlsPartVersion) == 0)
            return {};
        return "is of version " + std::string(part != nullptr && part->version != nullptr ? part->version : "unknown") +
               "; this program needs " + kTlsPartVersion;
    });
    if (opened.entry == nullptr) {
        // A part of another version is named by its file; the loader's own words already name it.
        return Loaded{nullptr, "TLS support is not installed: " + (reached ? opened.path + " " : std::string()) +
                                   opened.problem};
    }
    return Loaded{part, {}};
}

}  // namespace

const TlsPart* loadTlsPart(std::string& error)
{
    static const Loaded loaded = load();
    if (loaded.part == nullptr)
        error = loaded.problem;
    return loaded.part;
}

}  // namespace brenvo::usbip

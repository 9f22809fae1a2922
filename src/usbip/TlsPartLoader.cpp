#include "TlsPartLoader.h"

#include "PartLoader.h"
#include "TlsPart.h"
#include "TlsPartBuild.h"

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
    std::string problem;
    const auto* part = openVersionedPart<TlsPart>(kPlaces, kTlsPartEntry, kTlsPartVersion, problem);
    if (part == nullptr)
        return Loaded{nullptr, "TLS support is not installed: " + problem};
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

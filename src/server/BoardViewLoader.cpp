#include "BoardViewPart.h"

#include "PartLoader.h"

#include <cstring>

namespace brenvo::server {

namespace {

constexpr PartPlaces kPlaces{
    // Set, the part is loaded from this file and nowhere else (tests).
    "BRENVO_BOARD_VIEW_PART",
    partbuild::kFileName,
    partbuild::kFromPrograms,
    nullptr,  // only brenvo-board loads it
    partbuild::kInstalled,
    partbuild::kBuildTree,
    partbuild::kBuilt,
};

}  // namespace

const BoardViewPart* loadBoardViewPart(std::string& error)
{
    const BoardViewPart* part = nullptr;
    bool reached = false;
    const auto opened = openPart(kPlaces, kBoardViewPartEntry, [&part, &reached](void* entry) -> std::string {
        reached = true;
        part = reinterpret_cast<BoardViewPartEntry>(entry)();
        if (part != nullptr && part->version != nullptr && std::strcmp(part->version, kBoardViewPartVersion) == 0)
            return {};
        return "is of version " + std::string(part != nullptr && part->version != nullptr ? part->version : "unknown") +
               "; this program needs " + kBoardViewPartVersion;
    });
    if (opened.entry == nullptr) {
        error = "the board view is not installed (package " + std::string(partbuild::kPackage) +
                "): " + (reached ? opened.path + " " : std::string()) + opened.problem;
        return nullptr;
    }
    return part;
}

}  // namespace brenvo::server

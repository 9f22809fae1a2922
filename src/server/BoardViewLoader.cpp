#include "BoardViewPart.h"

#include "PartLoader.h"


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
    std::string problem;
    const auto* part = openVersionedPart<BoardViewPart>(kPlaces, kBoardViewPartEntry, kBoardViewPartVersion, problem);
    if (part == nullptr)
        error = "the board view is not installed (package " + std::string(partbuild::kPackage) + "): " + problem;
    return part;
}

}  // namespace brenvo::server

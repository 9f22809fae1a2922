#pragma once

#include "Results.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::bench {

// One line of the table: a figure, the floor it is held against and the target.
struct Target {
    enum class Unit { Time, Memory, Count };  // ns, KiB, plain number
    enum class Kind {
        RatioAtMost,  // figure / floor <= bound
        SpeedupAtLeast,  // floor / figure >= bound: the figure a time per unit of work
        AtMost,       // figure <= bound (in the figure's unit)
        Below,        // figure < bound
        Zero,         // figure == 0
    };

    std::string figure;
    Metric figureMetric;
    std::string floor;
    std::optional<Metric> floorMetric;  // shown, and divided by for RatioAtMost
    Unit unit;
    Kind kind;
    double bound = 0;
    // A line added to show what a target of the issue is up against (a floor
    // closer to what the figure must do); shown, but not counted as a target.
    bool reference = false;
    // Compared only where its benchmark could measure the floor (lsusb where
    // the machine has USB buses): otherwise the line says why, from the
    // benchmark's label, and is not counted as a target.
    bool floorOptional = false;
};

// The targets the benchmarks exist for.
std::vector<Target> targets();
// The target that brenvo-bench-kernel measures inside the kernel lane's guest.
std::vector<Target> kernelTargets();
// Those it measures there on brenvo-gadget exported by brenvo-board --export usb.
std::vector<Target> kernelExportTargets();

// Prints the table as Markdown; true if every target (not reference lines) was
// measured and met.
bool printTable(const std::vector<Target>& targets, const Results& results, std::ostream& out);

}  // namespace brenvo::bench

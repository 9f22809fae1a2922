#pragma once

#include <optional>
#include <string>

namespace brenvo {

// A udev rules file that gives access to the board, from the folders udev reads
// rules from, if one is installed.
std::optional<std::string> installedUdevRule();

// What to tell a user whose access to the board's device node was refused:
// the node, whether a udev rule for the board is installed, and the two
// commands that install one. One line.
std::string accessDeniedHint(const std::string& node);

}  // namespace brenvo

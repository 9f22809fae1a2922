#pragma once

#include <string>

namespace brenvo {

// What to tell a user whose access to the board's device node was refused:
// the node, whether a udev rule for the board is installed (and where), and
// the commands that install one. One line.
std::string accessDeniedHint(const std::string& node);

}  // namespace brenvo

#pragma once

#include <string>
#include <string_view>

namespace brenvo::usbip {

// Text that came from a peer (bus ids, paths, strings, messages), fit for a
// terminal or a log: every byte outside printable ASCII is written as an
// escape ("\n", "\t", "\x1b", "\xc3"), and a backslash as "\\", so that a
// peer can neither move the cursor nor forge a line of its own.
std::string escapedText(std::string_view text);

}  // namespace brenvo::usbip

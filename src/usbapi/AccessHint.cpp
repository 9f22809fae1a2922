/*
 * Words the advice for a user who was refused access to a board's device node. The udev folders
 * are searched for a rules file that names both of the board's ids, and the outcome decides
 * between advice to replug and advice to install a rule. Both forms end in the same install
 * commands.
 */
#include "AccessHint.h"

#include "BoardProtocol.h"
#include "UdevRuleText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace brenvo {

namespace {

std::string hex4(std::uint16_t value)
{
    // Room for four digits and the terminator; 0x1a becomes "001a", padded with zeros.
    char text[5];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A rule line that matches the board by both its ids and is not a comment.
bool namesTheBoard(const std::filesystem::path& file)
{
    std::ifstream in(file);
    // Written in lower case to match lowered lines, and from the brace on, so that ATTR{idVendor}
    // and ATTRS{idVendor} both match.
    const std::string vendor = "{idvendor}==\"" + hex4(board::kVendorId) + "\"";
    const std::string product = "{idproduct}==\"" + hex4(board::kProductId) + "\"";
    std::string line;
    while (std::getline(in, line)) {
        line = lower(line);
        // With the spaces gone, "== " before a value still matches and an indented '#' comes to
        // the front.
        line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
        if (!line.empty() && line.front() != '#' && line.find(vendor) != std::string::npos &&
            line.find(product) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> installedUdevRule()
{
    for (const char* folder : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                               "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
        std::error_code error;
        // With the error code, a folder that does not exist gives an empty loop instead of an
        // exception.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (entry.path().extension() == ".rules" && namesTheBoard(entry.path()))
                return entry.path().string();
        }
    }
    return std::nullopt;
}

std::string accessDeniedHint(const std::string& node)
{
    std::string text = "access to " + (node.empty() ? std::string("the board's device node") : node) +
                       " was denied; ";
    if (const auto rule = installedUdevRule())
        text += "the udev rule " + *rule +
                " is installed for the board, so replug it, or log in at the machine's own seat "
                "(the rule gives access to the user logged in there); to install it again: ";
    else
        text += "no udev rule for the board is installed; install one with: ";
    text += std::string("brenvo-cli udev-rules | sudo tee /etc/udev/rules.d/") + kUdevRuleFileName +
            " >/dev/null; then: sudo udevadm control --reload-rules && sudo udevadm trigger"
            " (and replug the board)";
    return text;
}

}  // namespace brenvo

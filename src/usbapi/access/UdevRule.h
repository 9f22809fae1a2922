#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo {

// The udev rule that lets the user logged in at the seat open the board: the
// text of resources/60-brenvo.rules, compiled in.
std::string_view udevRuleText();

// The rule's file name, "60-brenvo.rules".
std::string_view udevRuleFileName();

// Where a copy of the rule was found. udev reads only some directories; a rule
// installed under another prefix (e.g. ~/.local) is there but has no effect.
struct UdevRuleLocation {
    std::filesystem::path path;  // empty: found nowhere
    bool readByUdev = false;
};

// The first directory of `udevDirectories` that holds the rule, else the first
// of `otherDirectories`.
UdevRuleLocation findUdevRule(const std::vector<std::filesystem::path>& udevDirectories,
                              const std::vector<std::filesystem::path>& otherDirectories);

// The rule as installed on this machine: looked for in the directories udev
// reads, then under this program's install prefix.
UdevRuleLocation findInstalledUdevRule();

// The brenvo-cli that sits beside the running program, if there is one: its
// "udev-rules" command prints the rule.
std::filesystem::path siblingCli();

// What a user denied access to a board should know and do, for the tail of one
// line: where the rule is, or the commands that install it (through `cli
// udev-rules` when a cli is given, else with the rule's text in the command).
std::string udevRuleAdvice(const UdevRuleLocation& location,
                           const std::filesystem::path& cli = siblingCli());

}  // namespace brenvo

/*
 * Finds the board's udev rule on this machine and words the advice for a user who was denied
 * access. The search goes through udev's own directories first and then the install prefixes, and
 * the location it returns records which group matched. udevRuleAdvice() picks one of three answers
 * from that: install the rule, copy it to where udev reads it, or replug the board. Its commands
 * are meant to be pasted into a shell, so paths and rule lines in them go through shellQuoted().
 */
#include "UdevRule.h"

#include "Ascii.h"
#include "UdevRuleText.h"

#include <algorithm>
#include <system_error>

#include <unistd.h>

namespace brenvo {

namespace {

namespace fs = std::filesystem;

// udev's own list (udev(7)), highest precedence first; /lib/udev is where
// Debian's packages put their rules, a separate directory where /usr is not merged.
const std::vector<fs::path> kUdevDirectories = {
    "/etc/udev/rules.d",    "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
    "/lib/udev/rules.d",    "/usr/lib/udev/rules.d",
};

// Reloading affects only later events; the trigger replays them for devices already plugged in,
// and && runs it only if the reload worked.
constexpr std::string_view kReload = "sudo udevadm control --reload-rules && sudo udevadm trigger";

fs::path programDirectory()
{
    // Linux's link to the running executable, which does not depend on how the program was
    // started. An empty path means it could not be read, and both callers then find nothing beside
    // it.
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : program.parent_path();
}

// PREFIX/lib/udev/rules.d for the prefix this build installs into and for the
// one the running program sits in (PREFIX/bin), which differ after
// "cmake --install --prefix".
std::vector<fs::path> prefixDirectories()
{
    std::vector<fs::path> directories{fs::path(generated::kInstallPrefix) / "lib/udev/rules.d"};
    const fs::path bin = programDirectory();
    // A program in /opt/x/bin yields /opt/x/lib/udev/rules.d. One run from elsewhere, such as a
    // build directory, adds nothing.
    if (bin.filename() == "bin") {
        fs::path own = bin.parent_path() / "lib/udev/rules.d";
        if (own != directories.front())
            directories.push_back(std::move(own));
    }
    return directories;
}

// The text as one shell word: as it is when nothing in it is special.
std::string shellQuoted(std::string_view text)
{
    const auto plain = [](char c) {
        return ascii::isAlnum(c) || std::string_view("/._-+").find(c) != std::string_view::npos;
    };
    // Empty text must be quoted too, or the word would vanish from the command.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain))
        return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and the quote reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The rule's lines that udev acts on, without its comments and blank lines.
std::vector<std::string_view> activeRuleLines()
{
    std::vector<std::string_view> lines;
    std::string_view text = udevRuleText();
    while (!text.empty()) {
        // On a last line without a newline `end` is npos: substr() then takes the rest, and the
        // whole remaining text is removed below, which ends the loop.
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line[first] != '#')
            lines.push_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

}  // namespace

std::string_view udevRuleText()
{
    return generated::kUdevRuleText;
}

std::string_view udevRuleFileName()
{
    return generated::kUdevRuleFileName;
}

UdevRuleLocation findUdevRule(const std::vector<fs::path>& udevDirectories,
                              const std::vector<fs::path>& otherDirectories)
{
    // Going by pointer lets the return compare which list matched, and that decides readByUdev. A
    // prefix directory that udev also reads, such as /usr/lib/udev/rules.d, is met in the first
    // list and so counts as read.
    for (const auto* directories : {&udevDirectories, &otherDirectories}) {
        for (const auto& directory : *directories) {
            const fs::path candidate = directory / udevRuleFileName();
            // With an error code, a missing or unreadable directory counts as not holding the rule
            // instead of throwing.
            std::error_code error;
            if (fs::is_regular_file(candidate, error))
                return {candidate, directories == &udevDirectories};
        }
    }
    return {};
}

UdevRuleLocation findInstalledUdevRule()
{
    return findUdevRule(kUdevDirectories, prefixDirectories());
}

fs::path siblingCli()
{
    const fs::path directory = programDirectory();
    if (directory.empty())
        return {};
    const fs::path cli = directory / "brenvo-cli";
    std::error_code error;
    // Both tests are needed: a directory can pass X_OK as well, and a regular file may not be
    // executable.
    if (!fs::is_regular_file(cli, error) || access(cli.c_str(), X_OK) != 0)
        return {};
    return cli;
}

std::string udevRuleAdvice(const UdevRuleLocation& location, const fs::path& cli)
{
    const std::string target = "/etc/udev/rules.d/" + std::string(udevRuleFileName());
    // This case comes first because a location found nowhere also has readByUdev false and would
    // otherwise ask for a copy of an empty path.
    if (location.path.empty()) {
        std::string command;
        if (!cli.empty()) {
            command = shellQuoted(cli.string()) + " udev-rules";
        } else {
            // The shell's printf repeats its format for every argument, so each quoted rule line
            // comes out on a line of its own.
            command = "printf '%s\\n'";
            // Appended, not summed: GCC 12 warns wrongly (-Wrestrict) on " " + text.
            for (const std::string_view line : activeRuleLines())
                command.append(" ").append(shellQuoted(line));
        }
        // tee runs under sudo because a plain redirection would be opened by the user's own shell,
        // without the rights to write there; its echo is discarded.
        return "install the udev rule, then replug the board: " + command + " | sudo tee " +
               target + " >/dev/null && " + std::string(kReload);
    }
    const std::string path = location.path.string();
    if (!location.readByUdev)
        return "udev does not read the rule installed at " + path +
               "; copy it where it does, then replug the board: sudo cp " + shellQuoted(path) + " " +
               target + " && " + std::string(kReload);
    return "the udev rule " + path +
           " gives access only to the user logged in at this machine (not over SSH); if it was "
           "installed after the board was plugged in, replug the board or run: " +
           std::string(kReload);
}

}  // namespace brenvo

/*
 * Runs tshark as a child process over a capture file and turns its output into lines for the tests
 * to compare. Both the field query and the search for problems go through one helper, which loads
 * the dissector and reports a failed run as a test failure. The problem search is itself a field
 * query with a fixed filter.
 */
#include "Tshark.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

namespace brenvo::capturetest {

namespace {

std::vector<std::string> run(std::vector<std::string> arguments)
{
    // The common arguments go in front of the caller's; -2 asks for two passes, which a request
    // needs to show a later answer.
    arguments.insert(arguments.begin(), {BRENVO_TSHARK_PATH, "-2", "-X", "lua_script:" BRENVO_DISSECTOR});
    child::ChildProcess tshark({arguments, {}});
    const auto status = tshark.waitForExitStatus(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << tshark.errors();
    // A Lua error is reported, not fatal: it must not pass unnoticed.
    EXPECT_EQ(tshark.errors().find("Lua"), std::string::npos) << tshark.errors();
    std::vector<std::string> lines;
    std::istringstream out(tshark.output());
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

bool haveTshark()
{
    return ::access(BRENVO_TSHARK_PATH, X_OK) == 0;
}

std::vector<std::string> tsharkFields(const std::string& file, const std::vector<std::string>& fields,
                                      const std::string& filter)
{
    std::vector<std::string> arguments{"-r", file, "-T", "fields"};
    for (const auto& field : fields) {
        arguments.push_back("-e");
        arguments.push_back(field);
    }
    if (!filter.empty()) {
        arguments.push_back("-Y");
        arguments.push_back(filter);
    }
    return run(arguments);
}

std::vector<std::string> tsharkProblems(const std::string& file)
{
    // Severity 0x00600000 is a warning, 0x00800000 an error.
    const auto lines = tsharkFields(file, {"frame.number", "_ws.expert.message"},
                                    "_ws.malformed || _ws.expert.severity >= 0x00600000");
    std::vector<std::string> problems;
    for (const auto& line : lines) {
        auto text = line;
        // Only the first tab, the one after the frame number, is replaced, so tabs within the
        // message stay.
        if (const auto tab = text.find('\t'); tab != std::string::npos)
            text.replace(tab, 1, ": ");
        problems.push_back(text);
    }
    return problems;
}

}  // namespace brenvo::capturetest

#pragma once

// Runs build/brenvo-cli as a child process and collects what it did.

#include "ChildProcess.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brenvo::clitest {

struct CliRun {
    int exitCode = -1;  // -1: killed, or did not end in time
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

inline constexpr int kCannotDropFileAccessOverride = 125;

struct CliRunOptions {
    std::map<std::string, std::string> environment;  // added to or replacing ours
    // Started without the right to bypass file permissions (for a test that
    // runs as root), as a user without the udev rule is. Where that right
    // cannot be given up, the run ends with kCannotDropFileAccessOverride.
    bool withoutFileAccessOverride = false;
    std::chrono::milliseconds limit{30000};  // killed after this
};

// Runs brenvo-cli with these arguments (its name is added first).
CliRun runCli(const std::vector<std::string>& arguments, const CliRunOptions& options = {});

// Starts it so, for a test that works beside it (a watch, a board that comes
// late); the limit is the caller's.
std::unique_ptr<child::ChildProcess> startCli(const std::vector<std::string>& arguments,
                                              const CliRunOptions& options = {});

// The path of the brenvo-cli that runs, for a shell line that starts it.
const char* cliPath();

}  // namespace brenvo::clitest

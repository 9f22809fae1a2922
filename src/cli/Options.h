#pragma once

// brenvo-cli's command line: its options, commands and exit codes, read into
// one Options value, or refused with a usage error.

#include "LastError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::cli {

// Exit codes, as --help and the README give them.
inline constexpr int kDone = 0;
inline constexpr int kCommandFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kNoBoard = 3;
inline constexpr int kAccessDenied = 4;
inline constexpr int kInUse = 5;

inline constexpr std::uint32_t kDefaultTimeoutMs = 1000;  // the window's
inline constexpr std::uint32_t kDefaultIntervalMs = 1000;

extern const char kHelp[];

enum class Command { None, List, Version, Led, Add, UdevRules, Watch };

struct Options {
    Command command = Command::None;
    std::vector<std::string> operands;
    std::optional<std::uint32_t> index;
    std::optional<std::string> serial;
    std::optional<std::string> path;
    std::optional<std::string> boards;
    std::optional<std::string> capture;
    bool all = false;
    bool json = false;
    bool trace = false;
    bool help = false;
    bool version = false;
    std::uint32_t timeoutMs = kDefaultTimeoutMs;
    // How long list, led and add keep looking when no board matches.
    std::uint32_t waitMs = 0;
    // How often watch lists the sources that cannot tell of changes.
    std::uint32_t intervalMs = kDefaultIntervalMs;
};

// A failure before or outside any one board's command.
struct CliError {
    int exitCode = kUsage;
    std::uint32_t code = ERROR_INVALID_PARAMETER;
    std::string name;
    std::string message;
};

// Reads argv into `options`; a usage error if it does not make sense.
std::optional<CliError> parseArguments(int argc, char** argv, Options& options);

}  // namespace brenvo::cli

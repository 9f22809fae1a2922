#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace brenvo::bench {

// A "kB" field of /proc/PID/status, such as "VmRSS" or "VmHWM", in KiB.
std::optional<long> statusKib(pid_t pid, std::string_view field);

// How many descriptors the process has open now.
std::optional<long> openDescriptorCount(pid_t pid);

}  // namespace brenvo::bench

#pragma once

// Room in this process's descriptor table, made before many descriptors are
// opened at once from several threads.

#include <cstddef>

namespace brenvo {

// Grows the descriptor table to hold `count` more descriptors than are open
// now (within the process's limit). The kernel grows it by doubling as
// descriptors are opened, and in a process of several threads each growth
// waits out an RCU grace period, milliseconds under load, while every thread
// that opens or closes a descriptor waits behind it; grown once beforehand,
// the opens never wait.
void reserveDescriptors(std::size_t count);

}  // namespace brenvo

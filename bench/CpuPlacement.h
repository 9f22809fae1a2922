#pragma once

#include <string>
#include <vector>

namespace brenvo::bench {

// Client and servers on a loopback link are each kept on one CPU of their own,
// the same two for every figure and its floor: otherwise the scheduler may put
// a pair on one CPU for one measurement and on two for the next, and a wake-up
// across CPUs costs much more than one on the same CPU (several microseconds in
// a virtual machine), which is noise, not the program.
//
// Call placeBenchmarkProcess() once at start; every child the benchmarks start
// runs placeChildProcess() before exec (it only makes a system call).
void placeBenchmarkProcess();
void placeChildProcess();
// Every allowed CPU but the benchmark process's own.
void spreadChildProcess();

// The CPUs the children may be spread over (all allowed but the benchmark
// process's own), lowest first; empty if the process was not placed.
std::vector<int> spareCpus();

// CPUs as the kernel lists them, lowest first, with their word: "CPU 3",
// "CPUs 0-5,7".
std::string cpusText(const std::vector<int>& cpus);

}  // namespace brenvo::bench

/*
 * Pins the benchmark process to one CPU and works out the masks its children take later.
 * placeBenchmarkProcess() fills the shared masks and sets the flag that the other placement
 * functions check, so it must run first; until it succeeds they change nothing and spareCpus() is
 * empty.
 */
#include "CpuPlacement.h"

#include <sched.h>

#include <string>

namespace brenvo::bench {

namespace {

cpu_set_t childCpus;
cpu_set_t otherCpus;
bool placed = false;

}  // namespace

void placeBenchmarkProcess()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return;
    // The two highest allowed CPUs: one for this process, one for its children.
    int cpus[2] = {-1, -1};
    // Scans downwards and stops once both slots are filled: with CPUs 0-3 allowed, this process
    // gets 3, its children 2, and spread children 0-2.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus[1] < 0; --cpu) {
        if (CPU_ISSET(cpu, &allowed))
            (cpus[0] < 0 ? cpus[0] : cpus[1]) = cpu;
    }
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(cpus[0], &own);
    CPU_ZERO(&childCpus);
    CPU_SET(cpus[1], &childCpus);
    otherCpus = allowed;
    CPU_CLR(cpus[0], &otherCpus);
    // Set last, so a failed call leaves the filled masks unused.
    placed = sched_setaffinity(0, sizeof own, &own) == 0;
}

void placeChildProcess()
{
    if (placed)
        sched_setaffinity(0, sizeof childCpus, &childCpus);
}

void spreadChildProcess()
{
    if (placed)
        sched_setaffinity(0, sizeof otherCpus, &otherCpus);
}

std::vector<int> spareCpus()
{
    std::vector<int> cpus;
    if (placed)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &otherCpus))
                cpus.push_back(cpu);
    return cpus;
}

std::string cpusText(const std::vector<int>& cpus)
{
    std::string text;
    // Each pass takes one run of consecutive numbers: 0,1,2,5 becomes "0-2,5".
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1)
            ++last;
        if (!text.empty())
            text.push_back(',');
        text.append(std::to_string(cpus[i]));
        if (last > i) {
            text.push_back('-');
            text.append(std::to_string(cpus[last]));
        }
        i = last + 1;
    }
    return (cpus.size() == 1 ? "CPU " : "CPUs ") + text;
}

}  // namespace brenvo::bench

/*
 * Reads figures about a process from its /proc entries, giving none when the entry cannot be
 * opened.
 */
#include "ProcessStatus.h"

#include <dirent.h>
#include <fstream>
#include <string>

namespace brenvo::bench {

namespace {

std::string procPath(pid_t pid, const char* entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

}  // namespace

std::optional<long> statusKib(pid_t pid, std::string_view field)
{
    std::ifstream status(procPath(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        // The colon must follow at once, so "Vm" does not match "VmRSS:"; the length test keeps
        // that index inside the line. stol skips the blanks and stops at the unit: "VmRSS:  1234
        // kB" gives 1234.
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

std::optional<long> openDescriptorCount(pid_t pid)
{
    DIR* directory = opendir(procPath(pid, "fd").c_str());
    if (directory == nullptr)
        return std::nullopt;
    long count = 0;
    // The skipped names are "." and "..".
    while (const dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(directory);
    // For this process the count includes the listing's own descriptor; a
    // constant, so growth is unaffected.
    return count;
}

}  // namespace brenvo::bench

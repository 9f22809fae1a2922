#include "DescriptorTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace brenvo {
namespace {

// The size of this process's descriptor table, as the kernel reports it.
long tableSize()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("FDSize:", 0) == 0)
            return std::stol(line.substr(7));
    return -1;
}

int highestFree()
{
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD, 0);
    ::close(fd);
    return fd;
}

// Restores the descriptor limit a case lowered.
class LimitGuard {
public:
    LimitGuard() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~LimitGuard() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    const rlimit& saved() const { return saved_; }

private:
    rlimit saved_{};
};

TEST(DescriptorTable, GrowsToHoldTheCountWithinTheLimit)
{
    if (tableSize() < 0)
        GTEST_SKIP() << "no FDSize in /proc/self/status";
    LimitGuard guard;
    const long before = tableSize();
    const int first = highestFree();
    // Far past the table's size, under the limit: room for all of them.
    const long count = before * 4;
    if (guard.saved().rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(first + count) >= guard.saved().rlim_cur)
        GTEST_SKIP() << "the descriptor limit is too low here";
    reserveDescriptors(static_cast<std::size_t>(count));
    EXPECT_GE(tableSize(), first + count);
    EXPECT_EQ(highestFree(), first) << "the duplicate that grew the table stayed open";

    // A limit below what is asked for: the table grows to the limit, no further.
    const long grown = tableSize();
    rlimit lower = guard.saved();
    lower.rlim_cur = static_cast<rlim_t>(grown * 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    reserveDescriptors(static_cast<std::size_t>(grown * 8));
    EXPECT_GE(tableSize(), grown * 2 - 1);
    EXPECT_LE(tableSize(), grown * 2);
    EXPECT_EQ(highestFree(), first);
}

}  // namespace
}  // namespace brenvo

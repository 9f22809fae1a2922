#include "DescriptorTable.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace brenvo {

void reserveDescriptors(std::size_t count)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // The table's size follows the highest descriptor asked for: a duplicate
    // at the far end, closed at once, leaves the room behind.
    const int highest = ::fcntl(STDERR_FILENO, F_DUPFD, 0);
    if (highest < 0)
        return;
    ::close(highest);
    const auto wanted = static_cast<rlim_t>(highest) + count;
    const auto far = static_cast<int>(std::min<rlim_t>(wanted, limit.rlim_cur - 1));
    if (far <= highest)
        return;
    if (const int duplicate = ::fcntl(STDERR_FILENO, F_DUPFD, far); duplicate >= 0)
        ::close(duplicate);
}

}  // namespace brenvo

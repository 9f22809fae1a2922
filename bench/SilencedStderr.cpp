/*
 * Points descriptor 2 at /dev/null for the object's lifetime, then restores it.
 */
#include "SilencedStderr.h"

#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace brenvo::bench {

SilencedStderr::SilencedStderr()
{
    std::cerr.flush();
    // A duplicate numbered 3 or higher, closed on exec so child programs don't inherit it.
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 2);
        close(null);
    }
}

SilencedStderr::~SilencedStderr()
{
    std::cerr.flush();
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
}

}  // namespace brenvo::bench

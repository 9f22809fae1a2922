#include "Stream.h"

#include <cerrno>
#include <sys/socket.h>

namespace brenvo::usbip {

StreamStatus PlainStream::write(const std::uint8_t* data, std::size_t size, std::size_t& moved)
{
    moved = 0;
    for (;;) {
        // MSG_NOSIGNAL: a peer that left is a status here, not a SIGPIPE for
        // a program that did not ask for one.
        const auto n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            moved = static_cast<std::size_t>(n);
            return StreamStatus::Done;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return StreamStatus::WantWrite;
        return StreamStatus::Closed;
    }
}

StreamStatus PlainStream::read(std::uint8_t* data, std::size_t size, std::size_t& moved)
{
    moved = 0;
    for (;;) {
        const auto n = ::recv(fd_, data, size, 0);
        if (n > 0) {
            moved = static_cast<std::size_t>(n);
            return StreamStatus::Done;
        }
        if (n == 0)
            return StreamStatus::Closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return StreamStatus::WantRead;
        return StreamStatus::Closed;
    }
}

}  // namespace brenvo::usbip

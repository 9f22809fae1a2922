/*
 * Names temporary capture files by process id, so test processes running in parallel don't
 * collide, and reads a capture back as records; a FIFO takes its path the same way and lives as
 * long as its object.
 */
#include "CaptureFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenvo::capturetest {

std::string tempCapturePath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() /
            ("brenvo-" + std::to_string(::getpid()) + "-" + name + ".pcap"))
        .string();
}

std::vector<capture::UsbmonPacket> packetsIn(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const capture::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto packets = capture::parseFile(bytes.data(), bytes.size());
    EXPECT_TRUE(packets) << path << " is not a capture";
    return packets.value_or(std::vector<capture::UsbmonPacket>{});
}

TempFifo::TempFifo(const std::string& name) : path_(tempCapturePath("fifo-" + name))
{
    // mkfifo fails on an existing path, such as one left by an earlier process with the same id.
    std::filesystem::remove(path_);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_ << ": " << std::strerror(errno);
}

TempFifo::~TempFifo()
{
    std::filesystem::remove(path_);
}

UniqueFd TempFifo::openReader() const
{
    // Without O_NONBLOCK, opening a FIFO for reading would block until a writer opens it.
    return UniqueFd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace brenvo::capturetest

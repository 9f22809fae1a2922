/*
 * Names capture files for tests after the process and the test, so that runs side by side do not
 * collide, and parses such files back into packets.
 */
#include "CaptureFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
    // A failed EXPECT does not stop the test: callers get an empty list and must check its size
    // before indexing.
    EXPECT_TRUE(packets) << path << " is not a capture";
    return packets.value_or(std::vector<capture::UsbmonPacket>{});
}

}  // namespace brenvo::capturetest

#pragma once

// Capture files for tests: where to put one, and what it holds.

#include "UniqueFd.h"
#include "UsbmonRecord.h"

#include <string>
#include <vector>

namespace brenvo::capturetest {

// A path in the temporary folder, unique to this process and `name`.
std::string tempCapturePath(const std::string& name);

// The records of a capture file; a failed expectation if it is none.
std::vector<capture::UsbmonPacket> packetsIn(const std::string& path);

// A FIFO in the temporary folder, removed at the end.
class TempFifo {
public:
    explicit TempFifo(const std::string& name);
    ~TempFifo();
    TempFifo(const TempFifo&) = delete;
    TempFifo& operator=(const TempFifo&) = delete;
    const std::string& path() const { return path_; }
    // A reader that reads nothing until its owner does.
    UniqueFd openReader() const;

private:
    std::string path_;
};

}  // namespace brenvo::capturetest

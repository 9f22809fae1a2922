#pragma once

// Capture files for tests: where to put one, and what it holds.

#include "UsbmonRecord.h"

#include <string>
#include <vector>

namespace brenvo::capturetest {

// A path in the temporary folder, unique to this process and `name`.
std::string tempCapturePath(const std::string& name);

// The records of a capture file; a failed expectation if it is none.
std::vector<capture::UsbmonPacket> packetsIn(const std::string& path);

}  // namespace brenvo::capturetest

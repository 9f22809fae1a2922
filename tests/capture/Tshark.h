#pragma once

// tshark with the board's dissector loaded, for reading captures in tests.

#include <cstdlib>
#include <string>
#include <vector>

namespace brenvo::capturetest {

// Whether tshark is there to run.
bool haveTshark();

// Skips the test where tshark is missing, except under CI, where it fails.
#define BRENVO_NEED_TSHARK()                                                          \
    do {                                                                              \
        if (!::brenvo::capturetest::haveTshark()) {                                   \
            const char* ci = std::getenv("CI");                                       \
            if (ci != nullptr && std::string(ci) == "true")                           \
                FAIL() << "tshark is not installed (scripts/deps test installs it)";  \
            GTEST_SKIP() << "tshark is not installed";                                \
        }                                                                             \
    } while (false)

// One line per frame that `filter` keeps, the fields separated by tabs,
// after both of tshark's passes (so that a request shows its answer).
std::vector<std::string> tsharkFields(const std::string& file, const std::vector<std::string>& fields,
                                      const std::string& filter = "");

// The frames Wireshark calls malformed, and every expert message of warning
// severity or worse, as "FRAME: MESSAGE"; empty for a clean capture.
std::vector<std::string> tsharkProblems(const std::string& file);

}  // namespace brenvo::capturetest

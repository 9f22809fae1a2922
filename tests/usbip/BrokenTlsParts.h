#pragma once

// TLS parts that a program must refuse, made for a test in a folder of its
// own: missing, not a shared object, unreadable, without the entry point, of
// another version. Each with the words the refusal must carry.

#include <string>
#include <vector>

namespace brenvo::usbip::test {

struct BrokenTlsPart {
    const char* name;
    std::string path;    // for BRENVO_TLS_PART
    std::string words;   // in the refusal, after "TLS support is not installed: "
    bool unreadable;     // refused for its mode: only without the right to bypass it
};

std::vector<BrokenTlsPart> brokenTlsParts(const std::string& folder);

// The environment variable that names the part to load.
inline constexpr char kTlsPartVariable[] = "BRENVO_TLS_PART";

}  // namespace brenvo::usbip::test

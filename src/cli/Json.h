#pragma once

#include <string>
#include <string_view>

namespace brenvo::cli {

// `text` as a JSON string literal, quotes included. Control characters are
// escaped, and bytes that are not valid UTF-8 (a peer's text may hold any)
// become U+FFFD, so the output is always valid JSON.
std::string jsonString(std::string_view text);

}  // namespace brenvo::cli

#pragma once

// The program's JSON: documents are nlohmann's ordered_json, so members keep
// the order they were added in; they are written as this program always has
// (", " and ": " between items, all on one line), which nlohmann's dump()
// cannot be told to do.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brenvo::cli {

using Json = nlohmann::ordered_json;

// `value` as one line of JSON: {"instance": 0, "sum": 5}.
std::string jsonText(const Json& value);

// `text` as a JSON string literal, quotes included. Control characters and
// DEL are escaped, and each byte that is not part of valid UTF-8 (a peer's
// text may hold any) becomes \ufffd, so the output is always valid JSON and
// plain ASCII wherever the text was not UTF-8.
std::string jsonString(std::string_view text);

}  // namespace brenvo::cli

#pragma once

// The boards as JSON, for /api/boards and each event of the page's stream.
// A board's fields are named as `brenvo-cli list --json` names the same
// things (serial, vendor_id, product_id); times are UTC, RFC 3339.

#include "BoardsOverview.h"

#include <string>

namespace brenvo::server {

std::string boardsJson(const BoardsOverview& overview);

// "2027-01-02T14:43:21Z"
std::string utcText(std::chrono::system_clock::time_point at);

}  // namespace brenvo::server

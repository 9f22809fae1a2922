#pragma once

// The server's counts in Prometheus's text exposition format (version
// 0.0.4), for /metrics: brenvo_board_* names, counters ending in _total.

#include "BoardsOverview.h"

#include <string>

namespace brenvo::server {

std::string metricsText(const ServedCounts& counts, std::chrono::system_clock::time_point started);

// The Content-Type that announces the format.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace brenvo::server

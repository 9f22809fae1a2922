#pragma once

// The names under which benchmarks register and report, shared by the
// benchmarks and the table of targets.
namespace brenvo::bench::names {

inline constexpr char kTcpRoundTrip[] = "TcpRoundTrip";
inline constexpr char kTcpTwoRoundTrips[] = "TcpTwoRoundTrips";
inline constexpr char kTcpTwoConnections[] = "TcpTwoConnections";
inline constexpr char kUsbipExchange[] = "UsbipExchange";
inline constexpr char kVirtualExchange[] = "VirtualExchange";
inline constexpr char kUsbipSummary[] = "UsbipSummary";
inline constexpr char kUsbipSummaryRoundTrips[] = "UsbipSummaryRoundTrips";
inline constexpr char kVirtualSummary[] = "VirtualSummary";
inline constexpr char kStartupMinimal[] = "StartupMinimalWindow";
inline constexpr char kStartupMinimalWithLabel[] = "StartupMinimalWindowWithLabel";
inline constexpr char kStartupBrenvo[] = "StartupBrenvo";
inline constexpr char kSoak[] = "UsbipSoak";

// Counters.
inline constexpr char kRoundTrips[] = "round_trips";
inline constexpr char kConnections[] = "connections";
inline constexpr char kPeakRss[] = "peak_rss_kib";
inline constexpr char kClientRssAt1000[] = "rss_at_1000_kib";
inline constexpr char kClientRssGrowth[] = "rss_growth_kib";
inline constexpr char kServerRssAt1000[] = "server_rss_at_1000_kib";
inline constexpr char kServerRssGrowth[] = "server_rss_growth_kib";
inline constexpr char kClientFdsAt1000[] = "fds_at_1000";
inline constexpr char kClientFdGrowth[] = "fd_growth";
inline constexpr char kServerFdsAt1000[] = "server_fds_at_1000";
inline constexpr char kServerFdGrowth[] = "server_fd_growth";
inline constexpr char kFailures[] = "failed_exchanges";

}  // namespace brenvo::bench::names

/*
 * Holds the texts that benchmarks and their counters go by, so code that registers a name and code
 * that looks it up share one spelling. Benchmark names are passed to benchmark::RegisterBenchmark;
 * counter names label the contenders given to runInterleaved or index state.counters directly.
 * Changing a text changes what a run reports, and anything matching the old text no longer finds
 * it. Being inline constexpr, the arrays can be included from several source files without
 * clashing definitions.
 */
#pragma once

// The names under which benchmarks register and report, shared by the
// benchmarks and the table of targets.
#include <string>

namespace brenvo::bench::names {

// Benchmarks.
inline constexpr char kUsbipExchange[] = "UsbipExchange";
// Three servers are timed, one with a window and two without; the two alike show how much
// difference is mere noise.
inline constexpr char kUsbipExchangeWindow[] = "UsbipExchangeWindow";
inline constexpr char kUsbipExchangeBrowsers[] = "UsbipExchangeBrowsers";
inline constexpr char kUsbipExchangeTls[] = "UsbipExchangeTls";
// A count rather than a time, so it is registered for a single iteration.
inline constexpr char kTlsHandshakeRoundTrips[] = "TlsHandshakeRoundTrips";
inline constexpr char kVirtualExchange[] = "VirtualExchange";
inline constexpr char kUsbipSummary[] = "UsbipSummary";
inline constexpr char kUsbipSummaryRoundTrips[] = "UsbipSummaryRoundTrips";
inline constexpr char kVirtualSummary[] = "VirtualSummary";
inline constexpr char kStartup[] = "Startup";
// The reported text carries a prefix that the constant's name lacks; search reports for UsbipSoak.
inline constexpr char kSoak[] = "UsbipSoak";
inline constexpr char kSilentResolver[] = "SilentResolver";
inline constexpr char kBlackHoledIpv6[] = "BlackHoledIpv6";
inline constexpr char kSilentImports[] = "SilentImports";
inline constexpr char kIdleCrowd[] = "IdleCrowd";
inline constexpr char kUnreadLog[] = "UnreadLog";
inline constexpr char kCliList[] = "CliList";
inline constexpr char kCliStartup[] = "CliStartup";
inline constexpr char kCliAll[] = "CliAll";
inline constexpr char kCliRoundTrips[] = "CliRoundTrips";
inline constexpr char kVirtualCapture[] = "VirtualCapture";
inline constexpr char kUsbipCapture[] = "UsbipCapture";
// Additions per board by many clients at once, brenvo-board on N CPUs.
inline std::string throughputBenchmark(int cpus)
{
    // The CPU count becomes part of the name, so each count reports as a benchmark of its own: 4
    // gives "ServerThroughput/cpus:4".
    return "ServerThroughput/cpus:" + std::to_string(cpus);
}
// Run inside the kernel lane's guest by brenvo-bench-kernel.
inline constexpr char kKernelExchange[] = "KernelExchange";
// Also in the guest: brenvo-gadget exported by brenvo-board and by usbipd.
inline constexpr char kKernelExportExchange[] = "KernelExportExchange";

// Counters of the interleaved benchmarks: mean times in ns.
inline constexpr char kUsbipExchangeNs[] = "usbip_exchange_ns";
// Both sides of the TLS comparison use pipes opened beforehand, so the handshake is in neither
// figure.
inline constexpr char kTlsExchangeNs[] = "tls_exchange_ns";
inline constexpr char kPlainExchangeNs[] = "plain_exchange_ns";
// Floor of the USB/IP exchange: one round trip the size of the write and one the size of the read,
// on a connection that stays open.
inline constexpr char kTcpTwoRoundTripsNs[] = "tcp_two_round_trips_ns";
inline constexpr char kWindowExchangeNs[] = "window_exchange_ns";
inline constexpr char kHeadlessExchangeNs[] = "headless_exchange_ns";
inline constexpr char kOtherHeadlessExchangeNs[] = "other_headless_exchange_ns";
inline constexpr char kBrowsersExchangeNs[] = "browsers_exchange_ns";
inline constexpr char kNoBrowsersExchangeNs[] = "no_browsers_exchange_ns";
inline constexpr char kOtherNoBrowsersExchangeNs[] = "other_no_browsers_exchange_ns";
// The text is plain "summary_ns", without the prefix that the constant's name has.
inline constexpr char kUsbipSummaryNs[] = "summary_ns";
inline constexpr char kTcpRoundTripNs[] = "tcp_round_trip_ns";
// Floor of the summary, which needs a device list and an import; each opens its own connection, so
// connecting is part of the time.
inline constexpr char kTcpTwoConnectionsNs[] = "tcp_two_connections_ns";
inline constexpr char kBrenvoNs[] = "brenvo_ns";
inline constexpr char kEmptyWindowNs[] = "empty_window_ns";
inline constexpr char kLabelWindowNs[] = "label_window_ns";
inline constexpr char kCliListNs[] = "cli_list_ns";
// Reported only where sysfs shows a USB root hub; elsewhere cli_list_ns stands without a floor.
inline constexpr char kLsusbNs[] = "lsusb_ns";
inline constexpr char kCliVirtualAddNs[] = "cli_virtual_add_ns";
inline constexpr char kEmptyProgramNs[] = "empty_program_ns";
inline constexpr char kCliOneBoardNs[] = "cli_one_board_ns";
inline constexpr char kCliAll64Ns[] = "cli_all_64_ns";
// Four servers of 16 boards each, so 4 x 16 = 64 boards, the same total as the figure for one
// server of 64.
inline constexpr char kCliAll4x16Ns[] = "cli_all_4x16_ns";
inline constexpr char kCliAll1024Ns[] = "cli_all_1024_ns";
inline constexpr char kFloorAll64Ns[] = "floor_all_64_ns";
inline constexpr char kFloorAll4x16Ns[] = "floor_all_4x16_ns";
inline constexpr char kFloorAll1024Ns[] = "floor_all_1024_ns";
// Set against empty_program_ns, this shows what starting a child by fork() of the large benchmark
// process adds.
inline constexpr char kForkedEmptyProgramNs[] = "forked_empty_program_ns";
inline constexpr char kBareFormNs[] = "bare_form_ns";
// Of the throughput benchmark: mean time per addition, over all clients.
inline constexpr char kMany[] = "per_addition_64_clients_ns";
inline constexpr char kOne[] = "per_addition_one_client_ns";
inline constexpr char kKernelUsbExchangeNs[] = "usb_source_exchange_ns";
inline constexpr char kBareLibusbExchangeNs[] = "bare_libusb_exchange_ns";
inline constexpr char kExportExchangeNs[] = "export_exchange_ns";
inline constexpr char kUsbipdExchangeNs[] = "usbipd_exchange_ns";
inline constexpr char kCaptureOnExchangeNs[] = "capture_on_exchange_ns";
inline constexpr char kCaptureOffExchangeNs[] = "capture_off_exchange_ns";
// An exchange without capture plus a buffered write of the same number of bytes, so it sits
// between the off figure and the on figure's real work.
inline constexpr char kCaptureFloorExchangeNs[] = "capture_floor_exchange_ns";

// Other counters.
inline constexpr char kRoundTrips[] = "round_trips";
inline constexpr char kConnections[] = "connections";
inline constexpr char kPlainRoundTrips[] = "plain_round_trips";
// The largest value among the connections that imported a board, each counted as 1 for connecting
// plus its requests: 5 requests give 6.
inline constexpr char kBoardConnectionRoundTrips[] = "board_connection_round_trips";
inline constexpr char kBoardConnections[] = "board_connections";
// Measured, not computed: the capture file's growth over 1000 exchanges divided by 1000, and
// rejected if it does not divide evenly.
inline constexpr char kCaptureBytesPerExchange[] = "capture_bytes_per_exchange";
inline constexpr char kBrenvoPeakRss[] = "brenvo_peak_rss_kib";
inline constexpr char kEmptyWindowPeakRss[] = "empty_window_peak_rss_kib";
inline constexpr char kLabelWindowPeakRss[] = "label_window_peak_rss_kib";
inline constexpr char kBareFormPeakRss[] = "bare_form_peak_rss_kib";
inline constexpr char kClientRssAt1000[] = "rss_at_1000_kib";
inline constexpr char kClientRssGrowth[] = "rss_growth_kib";
inline constexpr char kServerRssAt1000[] = "server_rss_at_1000_kib";
inline constexpr char kServerRssGrowth[] = "server_rss_growth_kib";
inline constexpr char kClientFdsAt1000[] = "fds_at_1000";
inline constexpr char kClientFdGrowth[] = "fd_growth";
inline constexpr char kServerFdsAt1000[] = "server_fds_at_1000";
inline constexpr char kServerFdGrowth[] = "server_fd_growth";
inline constexpr char kFailures[] = "failed_exchanges";
inline constexpr char kBoardsMissed[] = "boards_missed";
inline constexpr char kSlowestClientNs[] = "slowest_client_ns";
inline constexpr char kSlowestClientAloneNs[] = "slowest_client_alone_ns";

}  // namespace brenvo::bench::names

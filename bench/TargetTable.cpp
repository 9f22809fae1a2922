/*
 * Holds the performance targets as data and judges measured results against them in a Markdown
 * table. Each target names the metric of its figure, usually a floor to compare it with, a unit, a
 * kind of test and a bound; nothing is measured here. printTable() looks the metrics up in Results
 * by benchmark and counter name, picks the test by kind, and writes one row per target. Its return
 * value sums up the verdicts, leaving out reference rows and rows whose optional floor is absent.
 */
#include "TargetTable.h"

#include "BenchmarkNames.h"

#include <cmath>
#include <cstdio>
#include <ostream>

namespace brenvo::bench {

// The targets for the ordinary benchmark run, in the order the table prints them. Metrics are
// matched by name only when the table is printed, so a name that no benchmark reports shows up as
// "not measured" and counts as a miss. A target of kind RatioAtMost or SpeedupAtLeast must have a
// floor metric; those given std::nullopt are all of kind AtMost or Zero, which are judged by the
// figure alone.
std::vector<Target> targets()
{
    using U = Target::Unit;
    using K = Target::Kind;
    // These shortcuts fix the benchmark and leave the counter open, so a figure and its floor
    // taken through the same one come from the same benchmark.
    const auto exchange = [](const char* counter) { return Metric{names::kUsbipExchange, counter}; };
    const auto summary = [](const char* counter) { return Metric{names::kUsbipSummary, counter}; };
    const auto startup = [](const char* counter) { return Metric{names::kStartup, counter}; };
    const auto soak = [](const char* counter) { return Metric{names::kSoak, counter}; };
    // Takes the benchmark as well, because the command-line figures are spread over several.
    const auto cli = [](const char* benchmark, const char* counter) { return Metric{benchmark, counter}; };
    // The CPU count is part of the benchmark's name. throughput(4, kMany) against throughput(4,
    // kOne) stays within one benchmark, while the reference rows set throughput(4, kMany) against
    // throughput(1, kMany), from another.
    const auto throughput = [](int cpus, const char* counter) {
        return Metric{names::throughputBenchmark(cpus), counter};
    };
    // A bound on a ratio has no unit. Other bounds are in the unit their metric is recorded in:
    // nanoseconds for Time, KiB for Memory, a plain number for Count. So 1.1e9 prints as "≤ 1100.0
    // ms" and 1024 as "< 1.0 MiB". A speedup bound such as 0.7 * 4 asks for 2.8 times the floor's
    // speed, 70% of perfect scaling over four CPUs. The first flag after the bound marks a
    // reference row, shown but not counted; the second lets the floor be absent without counting
    // as a miss.
    return {
        {"addition exchange over USB/IP (write 3, read 1) to brenvo-board",
         exchange(names::kUsbipExchangeNs), "two loopback TCP round trips, same sizes",
         exchange(names::kTcpTwoRoundTripsNs), U::Time, K::RatioAtMost, 1.3},
        {"addition exchange over USB/IP to brenvo-board --window (offscreen)",
         {names::kUsbipExchangeWindow, names::kWindowExchangeNs},
         "the same exchange to brenvo-board without its window",
         Metric{names::kUsbipExchangeWindow, names::kHeadlessExchangeNs}, U::Time, K::RatioAtMost, 1.05},
        {"the same exchange to a second brenvo-board without its window",
         {names::kUsbipExchangeWindow, names::kOtherHeadlessExchangeNs},
         "the same exchange to brenvo-board without its window",
         Metric{names::kUsbipExchangeWindow, names::kHeadlessExchangeNs}, U::Time, K::RatioAtMost, 1.05,
         true},
        {"addition exchange over USB/IP to brenvo-board --http, 20 browsers streaming its page",
         {names::kUsbipExchangeBrowsers, names::kBrowsersExchangeNs},
         "the same exchange to brenvo-board --http with no browser",
         Metric{names::kUsbipExchangeBrowsers, names::kNoBrowsersExchangeNs}, U::Time, K::RatioAtMost, 1.05},
        {"the same exchange to a second brenvo-board --http with no browser",
         {names::kUsbipExchangeBrowsers, names::kOtherNoBrowsersExchangeNs},
         "the same exchange to brenvo-board --http with no browser",
         Metric{names::kUsbipExchangeBrowsers, names::kNoBrowsersExchangeNs}, U::Time, K::RatioAtMost, 1.05, true},
        {"addition exchange over TLS (usbips://) to brenvo-board --tls-cert, after the handshake",
         {names::kUsbipExchangeTls, names::kTlsExchangeNs}, "the same exchange over plain USB/IP",
         Metric{names::kUsbipExchangeTls, names::kPlainExchangeNs}, U::Time, K::RatioAtMost, 1.2},
        {"TLS handshake: network round trips it adds to a device list",
         {names::kTlsHandshakeRoundTrips, names::kRoundTrips}, "those of the plain device list",
         Metric{names::kTlsHandshakeRoundTrips, names::kPlainRoundTrips}, U::Count, K::AtMost, 1},
        {"addition exchange to the in-process virtual board", {names::kVirtualExchange, ""},
         "the USB/IP exchange above", exchange(names::kUsbipExchangeNs), U::Time, K::RatioAtMost,
         0.02},
        {"Get Summary over USB/IP, 1 counted, none opens (127 probes)",
         summary(names::kUsbipSummaryNs), "one loopback TCP round trip",
         summary(names::kTcpRoundTripNs), U::Time, K::RatioAtMost, 4},
        {"Get Summary over USB/IP, against the least its protocol allows",
         summary(names::kUsbipSummaryNs),
         "two plain TCP connections, each one request and reply of the same sizes",
         summary(names::kTcpTwoConnectionsNs), U::Time, K::RatioAtMost, 1.3, true},
        {"Get Summary over USB/IP: network round trips counted (handshakes and requests)",
         {names::kUsbipSummaryRoundTrips, names::kRoundTrips}, "TCP connections among them",
         Metric{names::kUsbipSummaryRoundTrips, names::kConnections}, U::Count, K::AtMost, 4},
        {"Get Summary on the virtual board, 1 counted, none opens", {names::kVirtualSummary, ""},
         "one in-process exchange", Metric{names::kVirtualExchange, ""}, U::Time, K::RatioAtMost,
         200},
        {"start-up to window shown and idle (offscreen)", startup(names::kBrenvoNs),
         "the window's own Designer form shown bare (same .ui, no skin, no library)",
         startup(names::kBareFormNs), U::Time, K::RatioAtMost, 1.1},
        {"start-up, against an empty window", startup(names::kBrenvoNs),
         "minimal Qt Widgets program, one empty 434x298 window", startup(names::kEmptyWindowNs),
         U::Time, K::RatioAtMost, 1.25, true},
        {"start-up, against a floor that draws text", startup(names::kBrenvoNs),
         "the same program with one captioned push button", startup(names::kLabelWindowNs),
         U::Time, K::RatioAtMost, 1.25, true},
        {"peak resident set, brenvo idle after start-up", startup(names::kBrenvoPeakRss),
         "the window's own Designer form shown bare", startup(names::kBareFormPeakRss), U::Memory,
         K::RatioAtMost, 1.1},
        {"peak resident set, against an empty window", startup(names::kBrenvoPeakRss),
         "the same minimal Qt program", startup(names::kEmptyWindowPeakRss), U::Memory,
         K::RatioAtMost, 1.2, true},
        {"peak resident set, against a floor that draws text", startup(names::kBrenvoPeakRss),
         "the same program with one captioned push button", startup(names::kLabelWindowPeakRss),
         U::Memory, K::RatioAtMost, 1.2, true},
        {"brenvo-cli --boards usb list, whole process", cli(names::kCliList, names::kCliListNs),
         "lsusb -d 04d8:0011, whole process", cli(names::kCliList, names::kLsusbNs), U::Time, K::RatioAtMost,
         1.0, false, true},
        {"brenvo-cli --index 0 add 2 3 over USB/IP: round trips per board connection (its handshake and "
         "requests), counted by a proxy",
         {names::kCliRoundTrips, names::kBoardConnectionRoundTrips},
         "round trips of the whole command, the device list's connection included",
         Metric{names::kCliRoundTrips, names::kRoundTrips}, U::Count, K::AtMost, 3},
        {"brenvo-cli --all add 2 3, 64 boards on one brenvo-board", cli(names::kCliAll, names::kCliAll64Ns),
         "the floor client on the same boards (an epoll thread per 16 boards, at most one per CPU; pipelined)",
         cli(names::kCliAll, names::kFloorAll64Ns), U::Time, K::RatioAtMost, 1.25},
        {"brenvo-cli --all add 2 3, 4 brenvo-board servers of 16 boards",
         cli(names::kCliAll, names::kCliAll4x16Ns), "the floor client on the same boards",
         cli(names::kCliAll, names::kFloorAll4x16Ns), U::Time, K::RatioAtMost, 1.25},
        {"brenvo-cli --all add 2 3, 1024 boards on one brenvo-board",
         cli(names::kCliAll, names::kCliAll1024Ns), "the floor client on the same boards",
         cli(names::kCliAll, names::kFloorAll1024Ns), U::Time, K::RatioAtMost, 1.25},
        {"brenvo-cli --all add 2 3, 64 boards on one brenvo-board", cli(names::kCliAll, names::kCliAll64Ns),
         "the same command on one board", cli(names::kCliAll, names::kCliOneBoardNs), U::Time,
         K::RatioAtMost, 2, true},
        {"brenvo-cli --all add 2 3, 4 brenvo-board servers of 16 boards",
         cli(names::kCliAll, names::kCliAll4x16Ns), "the same command on one board",
         cli(names::kCliAll, names::kCliOneBoardNs), U::Time, K::RatioAtMost, 2, true},
        {"brenvo-cli --all add 2 3, 1024 boards on one brenvo-board",
         cli(names::kCliAll, names::kCliAll1024Ns), "the same command on one board",
         cli(names::kCliAll, names::kCliOneBoardNs), U::Time, K::RatioAtMost, 8, true},
        {"additions by 64 clients, each on its own board of one brenvo-board on 1 CPU (time per addition)",
         throughput(1, names::kMany), "one client alone on the same server", throughput(1, names::kOne),
         U::Time, K::SpeedupAtLeast, 0.7 * 1},
        {"the same, brenvo-board on 2 CPUs", throughput(2, names::kMany), "one client alone on the same server",
         throughput(2, names::kOne), U::Time, K::SpeedupAtLeast, 0.7 * 2},
        {"the same, brenvo-board on 4 CPUs", throughput(4, names::kMany), "one client alone on the same server",
         throughput(4, names::kOne), U::Time, K::SpeedupAtLeast, 0.7 * 4},
        {"the same, brenvo-board on 8 CPUs", throughput(8, names::kMany), "one client alone on the same server",
         throughput(8, names::kOne), U::Time, K::SpeedupAtLeast, 0.7 * 8},
        {"the same, 64 clients, brenvo-board on 2 CPUs against on 1", throughput(2, names::kMany),
         "64 clients, brenvo-board on 1 CPU", throughput(1, names::kMany), U::Time, K::SpeedupAtLeast,
         0.7 * 2, true},
        {"the same, 64 clients, brenvo-board on 4 CPUs against on 1", throughput(4, names::kMany),
         "64 clients, brenvo-board on 1 CPU", throughput(1, names::kMany), U::Time, K::SpeedupAtLeast,
         0.7 * 4, true},
        {"the same, 64 clients, brenvo-board on 8 CPUs against on 1", throughput(8, names::kMany),
         "64 clients, brenvo-board on 1 CPU", throughput(1, names::kMany), U::Time, K::SpeedupAtLeast,
         0.7 * 8, true},
        {"brenvo-cli --boards virtual add 2 3, whole process", cli(names::kCliStartup, names::kCliVirtualAddNs),
         "a C++ program that only starts and exits", cli(names::kCliStartup, names::kEmptyProgramNs),
         U::Time, K::RatioAtMost, 1.5},
        {"a C++ program that only starts and exits, started as every child here is (posix_spawn's way)",
         cli(names::kCliStartup, names::kEmptyProgramNs),
         "the same program started by fork() of the benchmark process",
         cli(names::kCliStartup, names::kForkedEmptyProgramNs), U::Time, K::RatioAtMost, 1, true},
        {"soak, 100,000 LED/addition commands over USB/IP: resident set growth, library side",
         soak(names::kClientRssGrowth), "resident set after the first 1,000",
         soak(names::kClientRssAt1000), U::Memory, K::Below, 1024},
        {"soak: resident set growth, brenvo-board", soak(names::kServerRssGrowth),
         "resident set after the first 1,000", soak(names::kServerRssAt1000), U::Memory, K::Below,
         1024},
        {"soak: open descriptor growth, library side", soak(names::kClientFdGrowth),
         "descriptors after the first 1,000", soak(names::kClientFdsAt1000), U::Count, K::Zero, 0},
        {"soak: open descriptor growth, brenvo-board", soak(names::kServerFdGrowth),
         "descriptors after the first 1,000", soak(names::kServerFdsAt1000), U::Count, K::Zero, 0},
        {"soak: failed exchanges", soak(names::kFailures), "", std::nullopt, U::Count, K::Zero, 0},
        {"Get Summary over USB/IP by name, the resolver never answers", {names::kSilentResolver, ""},
         "", std::nullopt, U::Time, K::AtMost, 1.1e9},
        {"Get Summary over USB/IP by name, its IPv6 address drops SYNs, IPv4 serves",
         {names::kBlackHoledIpv6, ""}, "", std::nullopt, U::Time, K::AtMost, 1e9},
        {"the same: boards missed (of 1)", {names::kBlackHoledIpv6, names::kBoardsMissed}, "",
         std::nullopt, U::Count, K::Zero, 0},
        {"Get Summary against a server listing 1,024 boards that never answers an import",
         {names::kSilentImports, ""}, "", std::nullopt, U::Time, K::AtMost, 4e9},
        {"slowest well-behaved client of brenvo-board (count and addition), 250 idle connections held and reopened",
         {names::kIdleCrowd, names::kSlowestClientNs}, "the same, no idle connections",
         Metric{names::kIdleCrowd, names::kSlowestClientAloneNs}, U::Time, K::AtMost, 100e6},
        {"brenvo-board with its output unread: failed exchanges of 6,000 additions",
         {names::kUnreadLog, names::kFailures}, "", std::nullopt, U::Count, K::Zero, 0},
        {"addition exchange to the virtual board, capturing (BRENVO_CAPTURE)",
         {names::kVirtualCapture, names::kCaptureOnExchangeNs},
         "the same exchange, not capturing, plus as many pcap bytes written with one write(2) per 64 KiB "
         "to the same file system",
         Metric{names::kVirtualCapture, names::kCaptureFloorExchangeNs}, U::Time, K::RatioAtMost, 1.2},
        {"the same, against the exchange alone", {names::kVirtualCapture, names::kCaptureOnExchangeNs},
         "the same exchange, not capturing", Metric{names::kVirtualCapture, names::kCaptureOffExchangeNs},
         U::Time, K::RatioAtMost, 1.1, true},
        {"addition exchange over USB/IP to brenvo-board, capturing (BRENVO_CAPTURE)",
         {names::kUsbipCapture, names::kCaptureOnExchangeNs},
         "the same exchange, not capturing, plus the same bytes written as above",
         Metric{names::kUsbipCapture, names::kCaptureFloorExchangeNs}, U::Time, K::RatioAtMost, 1.2},
        {"the same, against the exchange alone", {names::kUsbipCapture, names::kCaptureOnExchangeNs},
         "the same exchange, not capturing", Metric{names::kUsbipCapture, names::kCaptureOffExchangeNs},
         U::Time, K::RatioAtMost, 1.1, true},
    };
}

// A list of its own because its benchmark needs a board attached through the kernel. In the list
// of targets() this row would count as a miss wherever that benchmark does not run.
std::vector<Target> kernelTargets()
{
    // Figure and floor are counters of one benchmark, so both transfers are timed under the same
    // conditions.
    const Metric figure{names::kKernelExchange, names::kKernelUsbExchangeNs};
    const Metric floor{names::kKernelExchange, names::kBareLibusbExchangeNs};
    return {
        {"addition exchange through the usb source to brenvo-board attached by the kernel's "
         "vhci-hcd (Debian 12 kernel under QEMU)",
         figure, "bare libusb, the same two transfers on the same device", floor, Target::Unit::Time,
         Target::Kind::RatioAtMost, 1.1},
    };
}

// Three ways to the same board, compared in pairs. Only the first row, the export against usbipd,
// counts towards the result; the other two are reference rows that show what each network path
// costs over direct access. With 220 µs exported, 210 µs through usbipd and 120 µs bare, the
// ratios are 1.048, 1.833 and 1.750.
std::vector<Target> kernelExportTargets()
{
    // Each of the three is used in two rows, once as figure or floor of the first pair and again
    // against, or as, the bare transfer.
    const Metric exported{names::kKernelExportExchange, names::kExportExchangeNs};
    const Metric usbipd{names::kKernelExportExchange, names::kUsbipdExchangeNs};
    const Metric bare{names::kKernelExportExchange, names::kBareLibusbExchangeNs};
    using U = Target::Unit;
    using K = Target::Kind;
    return {
        {"addition exchange over USB/IP to brenvo-board --export usb, exporting brenvo-gadget on dummy_hcd "
         "(Debian 12 kernel under QEMU)",
         exported, "the same exchange through usbipd and usbip-host on the same board", usbipd, U::Time,
         K::RatioAtMost, 1.1},
        // What the hop adds: the same two transfers made on the serving machine itself.
        {"the same, against the board on the serving machine", exported,
         "bare libusb, the same two transfers on the same device", bare, U::Time, K::RatioAtMost, 2, true},
        {"the same through usbipd and usbip-host, against the board on the serving machine", usbipd,
         "bare libusb, the same two transfers on the same device", bare, U::Time, K::RatioAtMost, 2, true},
    };
}

namespace {

// The format must hold exactly one conversion, for a double, since the value is passed without any
// check against it.
std::string formatted(const char* format, double value)
{
    char text[64];
    // snprintf cuts a longer text short instead of writing past the buffer. The size is in bytes,
    // and signs such as µ, ≤ and × take two or three each in UTF-8.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Gives a value for reading only: verdicts use the unrounded number, so a count of 4.2 prints as 4
// and still misses a bound of 4. The unit also says what the value is measured in, nanoseconds for
// Time and KiB for Memory.
std::string inUnit(double value, Target::Unit unit)
{
    switch (unit) {
    case Target::Unit::Time:
        // The scale follows the size: 850 gives "850 ns", 12,340 gives "12.3 µs" and 2,500,000
        // gives "2.5 ms". There is no step above milliseconds, so four seconds reads "4000.0 ms".
        if (value < 1e3)
            return formatted("%.0f ns", value);
        if (value < 1e6)
            return formatted("%.1f µs", value / 1e3);
        return formatted("%.1f ms", value / 1e6);
    case Target::Unit::Memory:
        // Growth can be negative when memory was given back, so the size is judged without its
        // sign: -2048 gives "-2.0 MiB", where a plain comparison would leave it as "-2048 KiB".
        if (std::fabs(value) < 1024)
            return formatted("%.0f KiB", value);
        return formatted("%.1f MiB", value / 1024);
    // Counts leave the switch for the plain number below, which also gives the function a return
    // value after the switch.
    case Target::Unit::Count:
        break;
    }
    return formatted("%.0f", value);
}

// The target column's text. Ratios print their bound as a bare factor and absolute kinds print it
// in the target's unit.
std::string targetText(const Target& target)
{
    switch (target.kind) {
    case Target::Kind::RatioAtMost:
        // %g drops trailing zeros, so 1.0 reads "≤ 1×" and 1.05 reads "≤ 1.05×".
        return formatted("≤ %g×", target.bound);
    case Target::Kind::SpeedupAtLeast:
        return formatted("≥ %g× as fast", target.bound);
    case Target::Kind::AtMost:
        return "≤ " + inUnit(target.bound, target.unit);
    case Target::Kind::Below:
        return "< " + inUnit(target.bound, target.unit);
    // The bound is not looked at for this kind, here or in the verdict.
    case Target::Kind::Zero:
        break;
    }
    return "0";
}

}  // namespace

// Writes one row per target and returns whether all that count were met. A figure or a required
// floor without a value counts as a miss, so a benchmark that failed or was filtered out cannot
// pass unnoticed. An empty list returns true.
bool printTable(const std::vector<Target>& targets, const Results& results, std::ostream& out)
{
    bool allMet = true;
    // Seven columns, in the order in which the row is written at the end of the loop; a column
    // added to one must be added to the other. A colon after the dashes aligns the numbers to the
    // right.
    out << "| figure | measured | floor | floor measured | ratio | target | met |\n"
           "|---|---:|---|---:|---:|---|---|\n";
    for (const auto& target : targets) {
        const auto figure = results.median(target.figureMetric);
        // Stays empty both when the target has no floor metric and when that metric has no value;
        // the branches below tell the two apart by kind.
        std::optional<double> floor;
        if (target.floorMetric)
            floor = results.median(*target.floorMetric);
        // Both values are shown whatever the verdict. An AtMost row with a floor, like the TLS
        // handshake's, prints the floor for information though only the bound decides.
        std::string measured = figure ? inUnit(*figure, target.unit) : "—";
        std::string floorText = floor ? inUnit(*floor, target.unit) : "—";
        std::string ratio = "—";
        std::string met;
        const auto label = results.label(target.figureMetric.benchmark);
        // Turns false only when an optional floor is absent. Such a row is neither met nor missed,
        // and its label then serves as the reason.
        bool compared = true;
        // Tested before the kinds, because each of them reads the figure's value.
        if (!figure) {
            met = "not measured: " + results.whyMissing(target.figureMetric);
        } else if (target.kind == Target::Kind::RatioAtMost || target.kind == Target::Kind::SpeedupAtLeast) {
            // A missing floor becomes 0 and is handled like a measured one of zero or less, so the
            // division below has a positive divisor.
            const double floorValue = floor.value_or(0);
            // Comes before the general case so that an optional floor does not end up as a miss.
            // The benchmark's label has to say why there was nothing to compare with.
            if (floorValue <= 0 && target.floorOptional) {
                met = "not compared: " + label;
                compared = false;
            } else if (floorValue <= 0) {
                // Reads the floor metric without testing for it, which is why ratio and speedup
                // targets need one.
                met = "no floor: " + results.whyMissing(*target.floorMetric);
            } else if (const double value = *figure / floorValue; target.kind == Target::Kind::RatioAtMost) {
                // Smaller ratios get more decimals so that they can be told from their bound:
                // 0.0196 against 0.02 would read 0.020 with three. A ratio of 1.04 prints as
                // "1.040×" and one of 150 as "150.0×".
                ratio = formatted(value < 0.1 ? "%.4f×" : value < 10 ? "%.3f×" : "%.1f×", value);
                met = value <= target.bound ? "yes" : "**no**";
            } else {
                // Both metrics are times, so the speedup is the ratio turned over: a figure of 250
                // ns on a floor of 1,000 ns has ratio 0.25 and prints "4.00× as fast", which meets
                // 2.8. A figure of zero yields a speedup of 0, and so a miss, instead of a
                // division by zero.
                const double speedup = value > 0 ? 1 / value : 0;
                ratio = formatted("%.2f× as fast", speedup);
                met = speedup >= target.bound ? "yes" : "**no**";
            }
        } else if (target.kind == Target::Kind::AtMost) {
            // The bound itself passes here: four round trips meet a target of at most 4.
            met = *figure <= target.bound ? "yes" : "**no**";
        } else if (target.kind == Target::Kind::Below) {
            // The bound itself fails here: growth of exactly 1024 KiB is a miss, while a shrinking
            // resident set passes.
            met = *figure < target.bound ? "yes" : "**no**";
        } else {
            // Exact in both directions, so ending with one descriptor fewer is a miss just as one
            // more is.
            met = *figure == 0 ? "yes" : "**no**";
        }
        // A reference row keeps its own verdict behind the prefix. Taking this branch first keeps
        // it from ever changing the result.
        if (target.reference)
            met = "(reference) " + met;
        else if (compared && met != "yes")
            allMet = false;
        // Where its processes ran, say; a line that is not compared says why in its verdict instead.
        const auto figureText = label.empty() || !compared ? target.figure : target.figure + " [" + label + "]";
        // `target.floor` is the floor's description and `floorText` its measured value. A target
        // without a floor leaves the first cell blank and has a dash in the second, which keeps
        // the columns aligned.
        out << "| " << figureText << " | " << measured << " | " << target.floor << " | "
            << floorText << " | " << ratio << " | " << targetText(target) << " | " << met << " |\n";
    }
    return allMet;
}

}  // namespace brenvo::bench

#include "Metrics.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace brenvo::server {

namespace {

struct Sample {
    std::string_view labels;   // "reason=\"tls\"", or empty
    std::uint64_t value;
};

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::initializer_list<Sample> samples)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    for (const auto& sample : samples) {
        out.append(name);
        if (!sample.labels.empty())
            out.append("{").append(sample.labels).append("}");
        out.append(" ").append(std::to_string(sample.value)).append("\n");
    }
}

}  // namespace

std::string metricsText(const ServedCounts& counts, std::chrono::system_clock::time_point started)
{
    const auto& c = counts.server;
    std::string out;
    family(out, "brenvo_board_boards", "gauge", "Boards exported.", {{{}, c.boards}});
    family(out, "brenvo_board_boards_held", "gauge", "Boards a client holds now.", {{{}, c.held}});
    family(out, "brenvo_board_imports_total", "counter", "Boards imported by clients.", {{{}, c.imports}});
    family(out, "brenvo_board_refused_connections_total", "counter",
           "USB/IP connections refused: not on the allow list, or a failed TLS handshake.",
           {{"reason=\"allow_list\"", c.refusedAllowList}, {"reason=\"tls\"", c.refusedTls}});
    family(out, "brenvo_board_commands_total", "counter", "Packets the boards' firmware handled, by kind.",
           {{"kind=\"led\"", c.ledCommands},
            {"kind=\"addition\"", c.additionCommands},
            {"kind=\"ignored\"", c.ignoredCommands}});
    family(out, "brenvo_board_failed_transfers_total", "counter",
           "Transfers returned to a client with a failure status.", {{{}, c.failedTransfers}});
    family(out, "brenvo_board_connections_open", "gauge", "USB/IP connections open now.", {{{}, c.connectionsOpen}});
    family(out, "brenvo_board_log_lines_dropped_total", "counter",
           "Log lines dropped because the output did not keep up.", {{{}, counts.logLinesDropped}});
    family(out, "brenvo_board_capture_records_dropped_total", "counter",
           "Capture records dropped because the capture file did not keep up.", {{{}, counts.captureRecordsDropped}});
    const auto start =
        std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
    family(out, "brenvo_board_start_time_seconds", "gauge", "When the server started, in seconds since the epoch.",
           {{{}, static_cast<std::uint64_t>(start < 0 ? 0 : start)}});
    return out;
}

}  // namespace brenvo::server

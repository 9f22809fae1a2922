/*
 * Writes a snapshot of the boards and the server's counts as one JSON text. boardsJson builds an
 * array entry per board, then the document around it, with utcText giving the times. It works on
 * the snapshot alone and needs no lock. nlohmann's default object sorts its keys, so the output
 * order is not the order of assignment.
 */
#include "BoardsJson.h"

#include "BoardProtocol.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace brenvo::server {

std::string utcText(std::chrono::system_clock::time_point at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // The text takes 20 characters and its terminator, so 32 bytes hold it.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string boardsJson(const BoardsOverview& overview)
{
    using nlohmann::json;
    json boards = json::array();
    for (std::size_t i = 0; i < overview.boards.size(); ++i) {
        const auto& state = overview.boards[i];
        // A board past the end of the identities gets zero ids instead of a read out of range.
        const auto identity = i < overview.identities.size() ? overview.identities[i] : BoardIdentity{};
        json board;
        board["bus_id"] = state.busId;
        board["serial"] = state.serial;
        board["vendor_id"] = board::usbIdText(identity.vendorId);
        board["product_id"] = board::usbIdText(identity.productId);
        board["leds"] = {{"red", state.leds.red}, {"green", state.leds.green}};
        board["last_addition"] = state.lastAddition
                                     ? json{{"a", state.lastAddition->a}, {"b", state.lastAddition->b},
                                            {"sum", state.lastAddition->sum}}
                                     : json(nullptr);
        // An empty importer is what marks a board as free; importedAt is only looked at when there
        // is a holder.
        board["holder"] = state.importer.empty()
                              ? json(nullptr)
                              : json{{"address", state.importer}, {"since", utcText(state.importedAt)}};
        boards.push_back(std::move(board));
    }
    const auto& c = overview.counts.server;
    // Whole seconds, cut off: 59.9 gives 59. The system clock can be set back while the server
    // runs, so a negative difference is shown as 0.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(overview.now - overview.started).count();
    json document;
    document["listening"] = overview.listening;
    document["started"] = utcText(overview.started);
    document["uptime_seconds"] = uptime < 0 ? 0 : uptime;
    document["counts"] = {
        {"boards", c.boards},
        {"held", c.held},
        {"imports", c.imports},
        {"refused_connections", {{"allow_list", c.refusedAllowList}, {"tls", c.refusedTls}}},
        {"commands", {{"led", c.ledCommands}, {"addition", c.additionCommands}, {"ignored", c.ignoredCommands}}},
        {"failed_transfers", c.failedTransfers},
        {"connections_open", c.connectionsOpen},
        {"log_lines_dropped", overview.counts.logLinesDropped},
        {"capture_records_dropped", overview.counts.captureRecordsDropped},
    };
    document["boards"] = std::move(boards);
    return document.dump();
}

}  // namespace brenvo::server

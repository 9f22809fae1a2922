// brenvo-cli: the board's commands from the shell, on the same library and
// sources as the window.

#include "Json.h"

#include "AccessHint.h"
#include "Ascii.h"
#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "BoardsSetting.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "StrToInt.h"
#include "UdevRule.h"
#include "UsbLibrary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef BRENVO_VERSION
#define BRENVO_VERSION "0"
#endif

namespace brenvo::cli {

namespace {

// Exit codes, as --help and the README give them.
constexpr int kDone = 0;
constexpr int kCommandFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoBoard = 3;
constexpr int kAccessDenied = 4;

constexpr std::uint32_t kDefaultTimeoutMs = 1000;  // the window's
constexpr std::size_t kWorkers = 32;

constexpr char kHelp[] =
    "Usage: brenvo-cli [OPTION]... COMMAND [ARGUMENT]...\n"
    "Runs the Brenvo board's commands (USB 04d8:0011) from the shell.\n"
    "\n"
    "Commands:\n"
    "  list              every board: instance, source, where, serial, vendor:product\n"
    "  version           the USB access library's version\n"
    "  led off|red|green switch the board's LED; prints nothing on success\n"
    "  add A B           the board adds A and B and its one-byte answer is printed;\n"
    "                    A and B are integers as the window reads them (decimal,\n"
    "                    or hexadecimal after $, x or 0x), sent as their low byte\n"
    "  udev-rules        print the udev rule that gives the logged-in user access\n"
    "\n"
    "Choosing boards (a command needs exactly one, unless --all):\n"
    "      --index N     the board with this instance number, as list shows it\n"
    "      --serial TEXT the board with this serial number\n"
    "      --path WHERE  the board at this place, as list shows it (1-4,\n"
    "                    usbip://HOST:PORT/BUSID, virtual:N)\n"
    "      --all         every matching board at once; one line each,\n"
    "                    \"INSTANCE: RESULT\" or \"INSTANCE: error: MESSAGE\"\n"
    "\n"
    "Options:\n"
    "      --boards SETTING  where to look for boards, instead of BRENVO_BOARDS:\n"
    "                    usb, virtual, usbip://HOST[:PORT], separated by spaces\n"
    "                    or commas (default usb)\n"
    "      --timeout MS  time-out of each transfer (default 1000)\n"
    "      --json        print exactly one JSON value on standard output, the\n"
    "                    result or the error; other text goes to standard error\n"
    "      --trace       write every library call and packet to standard error\n"
    "                    (as does BRENVO_TRACE=1)\n"
    "      --capture FILE  write the board traffic to FILE as a pcap capture\n"
    "                    that Wireshark opens (as does BRENVO_CAPTURE=FILE)\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show brenvo-cli's version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the board command failed (time-out, board gone, I/O error)\n"
    "  2  usage or operand error\n"
    "  3  no board matched, or several did and none was chosen\n"
    "  4  access to the board was denied\n";

enum class Command { None, List, Version, Led, Add, UdevRules };

struct Options {
    Command command = Command::None;
    std::vector<std::string> operands;
    std::optional<std::uint32_t> index;
    std::optional<std::string> serial;
    std::optional<std::string> path;
    std::optional<std::string> boards;
    std::optional<std::string> capture;
    bool all = false;
    bool json = false;
    bool trace = false;
    bool help = false;
    bool version = false;
    std::uint32_t timeoutMs = kDefaultTimeoutMs;
};

// A failure before or outside any one board's command.
struct Failure {
    int exitCode = kUsage;
    std::uint32_t code = ERROR_INVALID_PARAMETER;
    std::string name;
    std::string message;
};

void writeOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void writeErr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::optional<std::uint32_t> parseCount(std::string_view text)
{
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A word that starts with '-' and is a number, not an option: "add -5 3".
bool looksNegative(std::string_view word)
{
    return word.size() > 1 && word[0] == '-' && ascii::isDigit(word[1]);
}

std::optional<Failure> parseArguments(int argc, char** argv, Options& options)
{
    const auto usage = [](std::string message) {
        return Failure{kUsage, ERROR_INVALID_PARAMETER, "usage", std::move(message)};
    };
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && word.size() > 1 && word[0] == '-' && !looksNegative(word)) {
            std::string_view name = word;
            std::optional<std::string_view> inlineValue;
            if (const auto equals = word.find('='); word.starts_with("--") && equals != word.npos) {
                name = word.substr(0, equals);
                inlineValue = word.substr(equals + 1);
            }
            const auto value = [&]() -> std::optional<std::string> {
                if (inlineValue)
                    return std::string(*inlineValue);
                if (i + 1 < argc)
                    return std::string(argv[++i]);
                return std::nullopt;
            };
            const auto flag = [&](bool& target) -> std::optional<Failure> {
                if (inlineValue)
                    return usage(std::string(name) + " takes no value");
                target = true;
                return std::nullopt;
            };
            std::optional<Failure> problem;
            if (name == "-h" || name == "--help") {
                problem = flag(options.help);
            } else if (name == "--version") {
                problem = flag(options.version);
            } else if (name == "--json") {
                problem = flag(options.json);
            } else if (name == "--trace") {
                problem = flag(options.trace);
            } else if (name == "--all") {
                problem = flag(options.all);
            } else if (name == "--index" || name == "--timeout") {
                const auto text = value();
                const auto number = text ? parseCount(*text) : std::nullopt;
                if (!number)
                    return usage(std::string(name) + " needs a whole number" +
                                 (text ? ", not '" + *text + "'" : std::string()));
                if (name == "--index")
                    options.index = *number;
                else
                    options.timeoutMs = *number;
            } else if (name == "--serial" || name == "--path" || name == "--boards" || name == "--capture") {
                auto text = value();
                if (!text)
                    return usage(std::string(name) + " needs a value");
                (name == "--serial"   ? options.serial
                 : name == "--path"   ? options.path
                 : name == "--boards" ? options.boards
                                      : options.capture) = std::move(*text);
            } else {
                return usage("unknown option '" + std::string(word) + "'");
            }
            if (problem)
                return problem;
            continue;
        }
        if (options.command == Command::None) {
            if (word == "list")
                options.command = Command::List;
            else if (word == "version")
                options.command = Command::Version;
            else if (word == "led")
                options.command = Command::Led;
            else if (word == "add")
                options.command = Command::Add;
            else if (word == "udev-rules")
                options.command = Command::UdevRules;
            else
                return usage("unknown command '" + std::string(word) + "'");
            continue;
        }
        options.operands.emplace_back(word);
    }
    if (options.help || options.version)
        return std::nullopt;
    std::size_t wanted = 0;
    switch (options.command) {
    case Command::None:
        return usage("no command given (list, version, led, add, udev-rules)");
    case Command::Led:
        wanted = 1;
        break;
    case Command::Add:
        wanted = 2;
        break;
    default:
        break;
    }
    if (options.operands.size() != wanted) {
        const char* shape = options.command == Command::Led   ? "led needs one of off, red, green"
                            : options.command == Command::Add ? "add needs two numbers, A and B"
                                                              : "this command takes no arguments";
        return usage(std::string(shape) + " (" + std::to_string(options.operands.size()) + " given)");
    }
    return std::nullopt;
}

std::string hex4(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

// How messages name a board's place: "usb 1-4", "virtual:0", "usbip://HOST:PORT/1-1".
std::string placeOf(const BoardListing& board)
{
    if (board.where.starts_with(board.source))
        return board.where;
    return board.source + " " + board.where;
}

std::string boardLabel(const BoardListing& board)
{
    return "board " + std::to_string(board.instance) + " (" + placeOf(board) + ")";
}

std::string listingJson(const BoardListing& board)
{
    return "{\"instance\": " + std::to_string(board.instance) + ", \"source\": " +
           jsonString(board.source) + ", \"where\": " + jsonString(board.where) +
           ", \"serial\": " + (board.serial ? jsonString(*board.serial) : std::string("null")) +
           ", \"vendor_id\": " + jsonString(hex4(board.vendorId)) +
           ", \"product_id\": " + jsonString(hex4(board.productId)) + "}";
}

std::string listingText(const std::vector<BoardListing>& boards, const char* indent)
{
    std::size_t widths[4] = {0, 0, 0, 0};
    std::vector<std::array<std::string, 5>> rows;
    for (const auto& board : boards) {
        rows.push_back({std::to_string(board.instance), board.source, board.where,
                        board.serial.value_or("-"), hex4(board.vendorId) + ":" + hex4(board.productId)});
        for (std::size_t c = 0; c < 4; ++c)
            widths[c] = std::max(widths[c], rows.back()[c].size());
    }
    std::string text;
    for (const auto& row : rows) {
        text += indent;
        for (std::size_t c = 0; c < 4; ++c)
            text += row[c] + std::string(widths[c] - row[c].size() + 2, ' ');
        text += row[4] + "\n";
    }
    return text;
}

std::string errorJson(std::uint32_t code, const std::string& name, const std::string& message)
{
    return "{\"code\": " + std::to_string(code) + ", \"name\": " + jsonString(name) +
           ", \"message\": " + jsonString(message) + "}";
}

// The library's last hint on this thread: each board's command runs on one.
thread_local std::string lastHint;

// One board's outcome, ready for either output.
struct BoardOutcome {
    BoardListing board;
    CommandResult result;
    std::string value;      // the human result: "5", "red"
    std::string jsonField;  // "\"sum\": 5"
    bool led = false;
    std::string hint;       // what the library said about the failure, if anything

    // The last-error value reported: a short transfer has none of its own,
    // and is an I/O failure.
    std::uint32_t code() const
    {
        return result.failure == CommandResult::Failure::ShortTransfer ? ERROR_GEN_FAILURE
                                                                        : result.lastError;
    }

    const char* step() const
    {
        switch (result.failure) {
        case CommandResult::Failure::Open:
            return led ? "opening the OUT pipe" : "opening the pipes";
        case CommandResult::Failure::Write:
            return led ? "sending the LED command" : "sending the addition";
        case CommandResult::Failure::Read:
            return "reading the answer";
        case CommandResult::Failure::ShortTransfer:
            return led ? "sending the LED command" : "exchanging the packets";
        case CommandResult::Failure::None:
            break;
        }
        return "";
    }
};

std::string causeInWords(const BoardOutcome& outcome, std::uint32_t timeoutMs)
{
    if (outcome.result.failure == CommandResult::Failure::ShortTransfer)
        return outcome.led ? "the board took only part of the packet"
                           : "a transfer moved fewer bytes than the command needs "
                             "(part of the packet, or an empty answer)";
    const bool reading = outcome.result.failure == CommandResult::Failure::Read;
    switch (outcome.result.lastError) {
    case ERROR_SEM_TIMEOUT:
        return reading ? "no answer within " + std::to_string(timeoutMs) + " ms"
                       : "the board did not take the packet within " + std::to_string(timeoutMs) + " ms";
    case ERROR_DEVICE_NOT_CONNECTED:
        return "the board is gone (unplugged, or its connection dropped)";
    case ERROR_ACCESS_DENIED: {
        // The library knows why (no permission, or the interface is claimed):
        // its hint, without the board's name, which the message already gives.
        const std::string prefix = "usb: board at USB " + outcome.board.where + ": ";
        if (outcome.hint.starts_with(prefix))
            return outcome.hint.substr(prefix.size());
        if (!outcome.board.node.empty())
            return accessDeniedHint(outcome.board.node);
        return "access was refused (the board may be in use by another program or client)";
    }
    case ERROR_GEN_FAILURE:
        return "I/O error (the endpoint stalled, or the transfer failed)";
    case ERROR_INVALID_PARAMETER:
        return "the library refused the request as invalid";
    case ERROR_INVALID_HANDLE:
        return "the pipe was not open";
    default:
        return "failed";
    }
}

// "STEP: CAUSE (error N)"
std::string failureText(const BoardOutcome& outcome, std::uint32_t timeoutMs)
{
    return std::string(outcome.step()) + ": " + causeInWords(outcome, timeoutMs) + " (error " +
           std::to_string(outcome.code()) + ")";
}

int exitCodeFor(const BoardOutcome& outcome)
{
    if (outcome.result.ok())
        return kDone;
    return outcome.code() == ERROR_ACCESS_DENIED ? kAccessDenied : kCommandFailed;
}

class Program {
public:
    explicit Program(Options options) : options_(std::move(options)) {}

    int run()
    {
        if (options_.trace)
            log::setTracing(true);
        // The library's hints go into the failure they explain, not out on their own.
        log::setSink([](log::Kind kind, std::string_view line) {
            if (kind == log::Kind::Hint) {
                lastHint = line;
                return;
            }
            std::string text(line);
            text.push_back('\n');
            writeErr(text);
        });
        switch (options_.command) {
        case Command::UdevRules:
            if (options_.json)
                writeOut("{\"file\": " + jsonString(udevRuleFileName()) +
                         ", \"rule\": " + jsonString(udevRuleText()) + "}\n");
            else
                writeOut(std::string(udevRuleText()));
            return kDone;
        case Command::Version: {
            const std::string text = versionText(library().version());
            writeOut(options_.json ? "{\"version\": " + jsonString(text) + "}\n" : text + "\n");
            return kDone;
        }
        case Command::List:
            return list();
        case Command::Led:
        case Command::Add:
            return boardCommand();
        case Command::None:
            break;
        }
        return kUsage;
    }

    int fail(const Failure& failure, const std::string& humanExtra = {},
             const std::string& jsonExtra = {})
    {
        if (options_.json)
            writeOut("{\"error\": " + errorJson(failure.code, failure.name, failure.message) + jsonExtra +
                     "}\n");
        writeErr("brenvo-cli: " + failure.message + "\n" + humanExtra);
        if (failure.exitCode == kUsage)
            writeErr("Try 'brenvo-cli --help' for more information.\n");
        return failure.exitCode;
    }

private:
    UsbLibrary& library()
    {
        if (!library_) {
            if (options_.boards) {
                std::ostringstream errors;
                auto specs = parseBoardsSetting(*options_.boards, errors);
                if (!errors.str().empty())
                    throw Failure{kUsage, ERROR_INVALID_PARAMETER, "usage",
                                  "--boards '" + *options_.boards + "': " + firstLine(errors.str())};
                library_ = std::make_unique<UsbLibrary>(makeSources(specs));
                // Only the sources are chosen here; the capture setting still holds.
                if (const char* capture = std::getenv("BRENVO_CAPTURE"); !options_.capture && capture && *capture)
                    options_.capture = capture;
            } else {
                library_ = UsbLibrary::fromEnvironment();
            }
            if (std::string error; options_.capture && !library_->captureTo(*options_.capture, error))
                throw Failure{kUsage, ERROR_INVALID_PARAMETER, "usage", "--capture: " + error};
        }
        return *library_;
    }

    static std::string firstLine(const std::string& text)
    {
        std::string line = text.substr(0, text.find('\n'));
        if (const auto colon = line.find("': "); colon != std::string::npos)
            line = line.substr(colon + 3);
        return line;
    }

    std::string settingText() const
    {
        if (options_.boards)
            return *options_.boards;
        const char* setting = std::getenv("BRENVO_BOARDS");
        return setting && *setting ? setting : "usb";
    }

    bool selected(const BoardListing& board) const
    {
        return (!options_.index || board.instance == *options_.index) &&
               (!options_.serial || (board.serial && *board.serial == *options_.serial)) &&
               (!options_.path || board.where == *options_.path);
    }

    std::string selectorText() const
    {
        std::string text;
        if (options_.index)
            text += " --index " + std::to_string(*options_.index);
        if (options_.serial)
            text += " --serial " + *options_.serial;
        if (options_.path)
            text += " --path " + *options_.path;
        return text;
    }

    std::vector<BoardListing> matchingBoards(bool withSerials)
    {
        std::vector<BoardListing> boards;
        for (auto& board : library().listBoards(board::kDeviceSelector, withSerials))
            if (selected(board))
                boards.push_back(std::move(board));
        return boards;
    }

    int list()
    {
        const auto boards = matchingBoards(true);
        if (options_.json) {
            std::string text = "[";
            for (std::size_t i = 0; i < boards.size(); ++i)
                text += (i ? ", " : "") + listingJson(boards[i]);
            writeOut(text + "]\n");
        } else {
            writeOut(listingText(boards, ""));
        }
        return kDone;
    }

    int boardCommand()
    {
        // Operands are checked before any board is looked for.
        board::LedState state = board::LedState::Off;
        std::uint8_t a = 0, b = 0;
        if (options_.command == Command::Led) {
            const std::string& word = options_.operands[0];
            if (word == "off")
                state = board::LedState::Off;
            else if (word == "red")
                state = board::LedState::Red;
            else if (word == "green")
                state = board::LedState::Green;
            else
                return fail(Failure{kUsage, ERROR_INVALID_PARAMETER, "invalid_operand",
                                    "led: '" + word + "' is not off, red or green"});
        } else {
            try {
                // As the window does: the text's integer, its low byte sent.
                a = static_cast<std::uint8_t>(StrToInt(options_.operands[0]));
                b = static_cast<std::uint8_t>(StrToInt(options_.operands[1]));
            } catch (const EConvertError& error) {
                return fail(Failure{kUsage, ERROR_INVALID_PARAMETER, "invalid_operand",
                                    std::string("add: ") + error.what()});
            }
        }

        auto boards = matchingBoards(options_.serial.has_value());
        if (boards.empty()) {
            const std::string what = selectorText().empty() ? "no board found"
                                                            : "no board matches" + selectorText();
            return fail(Failure{kNoBoard, ERROR_DEVICE_NOT_CONNECTED, "no_board",
                                what + " (boards from: " + settingText() + ")"});
        }
        if (boards.size() > 1 && !options_.all) {
            // Serial numbers help the user choose, though reading them costs an open each.
            if (!options_.serial)
                boards = matchingBoards(true);
            std::string candidates = "[";
            for (std::size_t i = 0; i < boards.size(); ++i)
                candidates += (i ? ", " : "") + listingJson(boards[i]);
            candidates += "]";
            return fail(Failure{kNoBoard, ERROR_INVALID_PARAMETER, "ambiguous",
                                std::to_string(boards.size()) +
                                    " boards match; choose one with --index, --serial or --path, "
                                    "or use --all:"},
                        listingText(boards, "  "), ", \"boards\": " + candidates);
        }

        std::vector<BoardOutcome> outcomes(boards.size());
        const auto runOne = [&](std::size_t i) {
            BoardOutcome& outcome = outcomes[i];
            outcome.board = boards[i];
            lastHint.clear();
            const CommandTimeouts timeouts{options_.timeoutMs, options_.timeoutMs};
            outcome.led = options_.command == Command::Led;
            if (outcome.led) {
                outcome.result = ledCommand(library(), boards[i].instance, state, timeouts);
                static constexpr const char* kNames[] = {"off", "red", "green"};
                outcome.value = kNames[static_cast<int>(state)];
                outcome.jsonField = "\"led\": " + jsonString(outcome.value);
            } else {
                outcome.result = additionCommand(library(), boards[i].instance, a, b, timeouts);
                outcome.value = std::to_string(outcome.result.sum);
                outcome.jsonField = "\"sum\": " + outcome.value;
            }
            outcome.hint = std::move(lastHint);
        };
        if (outcomes.size() == 1) {
            runOne(0);
        } else {
            // Boards are served at once by workers that each take the next
            // board when done with one: a board's time goes on waiting for its
            // board or server. More threads than kWorkers measured no faster
            // and cost a stack each (bench/PERFORMANCE-LOG.md).
            const std::size_t workers = std::min<std::size_t>(outcomes.size(), kWorkers);
            std::atomic<std::size_t> next{0};
            std::vector<std::thread> threads;
            threads.reserve(workers);
            for (std::size_t w = 0; w < workers; ++w)
                threads.emplace_back([&] {
                    for (std::size_t i; (i = next++) < outcomes.size();)
                        runOne(i);
                });
            for (auto& thread : threads)
                thread.join();
        }
        return report(outcomes);
    }

    int report(const std::vector<BoardOutcome>& outcomes)
    {
        int exitCode = kDone;
        std::string json = options_.all ? "[" : "";
        std::string text;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const BoardOutcome& outcome = outcomes[i];
            const std::string instance = std::to_string(outcome.board.instance);
            const bool ok = outcome.result.ok();
            if (!ok && exitCode == kDone)
                exitCode = exitCodeFor(outcome);
            std::string object = "{\"instance\": " + instance + ", ";
            if (ok) {
                object += outcome.jsonField + "}";
            } else {
                const std::string message = boardLabel(outcome.board) + ": " +
                                            failureText(outcome, options_.timeoutMs);
                object += "\"error\": " + errorJson(outcome.code(), lastErrorName(outcome.code()), message) +
                          "}";
                if (options_.all)
                    text += instance + ": error: " + placeOf(outcome.board) + ": " +
                            failureText(outcome, options_.timeoutMs) + "\n";
                else
                    writeErr("brenvo-cli: " + message + "\n");
            }
            if (ok && options_.all)
                text += instance + ": " + outcome.value + "\n";
            else if (ok && options_.command == Command::Add)
                text += outcome.value + "\n";
            json += (i ? ", " : "") + object;
        }
        if (options_.json)
            writeOut(json + (options_.all ? "]" : "") + "\n");
        else
            writeOut(text);
        return exitCode;
    }

    Options options_;
    std::unique_ptr<UsbLibrary> library_;
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const auto failure = parseArguments(argc, argv, options)) {
        // --json counts even on a command line that is otherwise wrong.
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--json") == 0)
                options.json = true;
        return Program(options).fail(*failure);
    }
    if (options.help) {
        writeOut(kHelp);
        return kDone;
    }
    if (options.version) {
        writeOut(std::string("brenvo-cli ") + BRENVO_VERSION + "\n");
        return kDone;
    }
    Program program(std::move(options));
    try {
        return program.run();
    } catch (const Failure& failure) {
        return program.fail(failure);
    }
}

}  // namespace brenvo::cli

int main(int argc, char** argv)
{
    return brenvo::cli::main(argc, argv);
}

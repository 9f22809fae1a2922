/*
 * Turns the command line into an Options value, or into a CliError with the usage exit code at the
 * first thing that makes no sense. An OptionWalk over the option table hands out one step at a
 * time: options are stored as they are met, the first plain word picks the command, and later ones
 * are collected as its operands. Checks that depend on the command wait until the walk is over,
 * because an option can be read before the command is known. The help text is kept here as well,
 * as plain text that follows neither the table nor the command names by itself.
 */
#include "Options.h"

#include "CommandLine.h"
#include "CommandScope.h"

#include <cstdint>
#include <string_view>

namespace brenvo::cli {

// The numbers in this text are literals: the defaults of 1000 and the exit codes 0 to 5 repeat
// constants from Options.h, so a change to one of those has to be made here too.
const char kHelp[] =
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
    "  watch             follow the boards as they come and go, one line each, until\n"
    "                    interrupted: \"+ INSTANCE SOURCE WHERE SERIAL\" for a board\n"
    "                    that came (the first lines: those present at the start),\n"
    "                    \"- ...\" for one that went, \"! SOURCE: WHY\" for a source\n"
    "                    that cannot be asked and \"* SOURCE: answers again\"\n"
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
    "                    usb, virtual, usbip://HOST[:PORT], usbips://HOST[:PORT]\n"
    "                    (TLS; ?ca=FILE&cert=FILE&key=FILE may follow),\n"
    "                    separated by spaces or commas (default usb)\n"
    "      --timeout MS  time-out of each transfer, and the time the whole set-up\n"
    "                    (look-ups, connections, listing, imports, busy retries)\n"
    "                    may take, all of it together (default 1000, from 1 to\n"
    "                    3600000, an hour)\n"
    "      --wait MS     when no board matches, keep looking (less often as time\n"
    "                    goes on) until one does or MS have passed; each look has\n"
    "                    the whole --timeout. Covers usbipd's reset of a board after\n"
    "                    another program let it go (about 350 ms)\n"
    "      --interval MS how often watch lists sources that cannot tell of boards\n"
    "                    coming and going, USB/IP and virtual ones (default 1000);\n"
    "                    usb follows the system's hotplug events\n"
    "      --json        print exactly one JSON value on standard output, the\n"
    "                    result or the error (watch: one JSON object per line);\n"
    "                    other text goes to standard error\n"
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
    "  4  access to the board was denied\n"
    "  5  the board is in use by another program or USB/IP client\n";

namespace {

// Names stand without their dashes; parseArguments puts "--" in front before it compares. An entry
// added here needs a branch there as well: a name that matches none reaches the last else, which
// stores its value as options.capture.
constexpr OptionSpec kOptions[] = {
    {"help", 'h'}, {"version"},        {"json"},          {"trace"},        {"all"},
    {"index", 0, true},  {"timeout", 0, true}, {"wait", 0, true},   {"interval", 0, true},
    {"serial", 0, true}, {"path", 0, true},    {"boards", 0, true}, {"capture", 0, true},
};

}  // namespace

// Fills `options` in place, so an option that is not given keeps what the caller put there,
// normally the default. A repeated option overwrites its earlier value: --index 1 --index 2 leaves
// 2. After an error, whatever was read before it stays set, such as options.json from an earlier
// --json.
std::optional<CliError> parseArguments(int argc, char** argv, Options& options)
{
    // Each refusal in this function is built here, so they all share one exit code, error code and
    // name and differ only in the message.
    const auto usage = [](std::string message) {
        return CliError{kUsage, ERROR_INVALID_PARAMETER, "usage", std::move(message)};
    };
    // The values alone can't show whether these options were given: --wait 0 and --interval 1000
    // leave the same numbers as the defaults. The flags let the checks after the walk tell the
    // difference.
    bool waitGiven = false;
    bool intervalGiven = false;
    OptionWalk walk(argc, argv, kOptions, true);
    while (const auto step = walk.next()) {
        // Taken from the table entry and not from the word typed, so -h is handled as --help. A
        // step without an option gives an empty name.
        const std::string name = step->option != nullptr ? std::string("--") + step->option->name : "";
        switch (step->kind) {
        // Operands leave the switch and are handled below it. The Option case ends in continue and
        // the other cases return, so nothing else gets there.
        case OptionStep::Operand:
            break;
        case OptionStep::MissingValue:
            return usage(name + " needs a value");
        case OptionStep::UnexpectedValue:
            return usage(name + " takes no value");
        case OptionStep::Unknown:
            return usage("unknown option '" + std::string(step->word) + "'");
        case OptionStep::Ambiguous:
            return usage("ambiguous option '" + std::string(step->word) + "'");
        case OptionStep::Option:
            if (name == "--help") {
                options.help = true;
            } else if (name == "--version") {
                options.version = true;
            } else if (name == "--json") {
                options.json = true;
            } else if (name == "--trace") {
                options.trace = true;
            } else if (name == "--all") {
                options.all = true;
            } else if (name == "--index" || name == "--timeout" || name == "--wait" || name == "--interval") {
                const std::string text = step->value;
                // The limit also covers the later cast to 32 bits: a number that passes it fits
                // without losing digits.
                const unsigned long limit = name == "--timeout" ? kMaxCommandTimeoutMs : UINT32_MAX;
                const auto number = parseNumber(std::string_view(text), limit);
                // Digits that give no number are over the limit, which gets a message of its own.
                // The value itself may not fit an integer, so timeoutProblem is asked about the
                // limit plus one to get its wording for "too long".
                if (!number && isDecimal(text) && name == "--timeout")
                    return usage("--timeout " + timeoutProblem(kMaxCommandTimeoutMs + 1) + ", not '" + text + "'");
                // For example, --index 4294967296 is all digits but one over UINT32_MAX, so the
                // message names the limit 4294967295; --index abc falls through to "needs a whole
                // number".
                if (!number && isDecimal(text))
                    return usage(name + " needs at most " + std::to_string(UINT32_MAX) +
                                 (name == "--index" ? "" : " ms") + ", not '" + text + "'");
                if (!number)
                    return usage(name + " needs a whole number, not '" + text + "'");
                // For --index this holds an instance number, not milliseconds.
                const auto ms = static_cast<std::uint32_t>(*number);
                // Zero is accepted for --index, where it is an instance number, and for --wait,
                // where it is the default. Those two are therefore taken before the zero check,
                // which refuses --interval 0.
                if (name == "--index")
                    options.index = ms;
                else if (name == "--wait")
                    options.waitMs = ms;
                else if (name == "--timeout" && !timeoutProblem(ms).empty())
                    return usage("--timeout " + timeoutProblem(ms));
                else if (ms == 0)
                    return usage(name + " needs at least 1 ms");
                else
                    (name == "--timeout" ? options.timeoutMs : options.intervalMs) = ms;
                if (name == "--wait")
                    waitGiven = true;
                else if (name == "--interval")
                    intervalGiven = true;
            } else {
                (name == "--serial"   ? options.serial
                 : name == "--path"   ? options.path
                 : name == "--boards" ? options.boards
                                      : options.capture) = step->value;
            }
            continue;
        }
        const std::string_view word = step->value;
        // Command names must match exactly. Once one is set, later words are operands even if they
        // spell a command: "led list" gives Led the operand "list".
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
            else if (word == "watch")
                options.command = Command::Watch;
            else
                return usage("unknown command '" + std::string(word) + "'");
            continue;
        }
        // Kept as text; only their number is checked here, so "led blue" gets through this
        // function.
        options.operands.emplace_back(word);
    }
    // Comes before the command checks, so --help works with no command at all. Errors found during
    // the walk have already returned by now, even with --help given.
    if (options.help || options.version)
        return std::nullopt;
    // Stays 0 for list, version, udev-rules and watch, which then refuse any operand.
    std::size_t wanted = 0;
    switch (options.command) {
    case Command::None:
        return usage("no command given (list, version, led, add, udev-rules, watch)");
    case Command::Led:
        wanted = 1;
        break;
    case Command::Add:
        wanted = 2;
        break;
    default:
        break;
    }
    // Each of these means something to some commands only: elsewhere it
    // would be ignored, silently.
    const bool looks = options.command == Command::List || options.command == Command::Led ||
                       options.command == Command::Add;
    // Tests the flag and not the value, so "watch --wait 0" is refused too.
    if (waitGiven && !looks)
        return usage("--wait is for list, led and add");
    if (intervalGiven && options.command != Command::Watch)
        return usage("--interval is for watch");
    // Too few and too many are refused alike: "add 2" has 1 operand where 2 are wanted and ends in
    // "(1 given)".
    if (options.operands.size() != wanted) {
        const char* shape = options.command == Command::Led   ? "led needs one of off, red, green"
                            : options.command == Command::Add ? "add needs two numbers, A and B"
                                                              : "this command takes no arguments";
        return usage(std::string(shape) + " (" + std::to_string(options.operands.size()) + " given)");
    }
    return std::nullopt;
}

}  // namespace brenvo::cli

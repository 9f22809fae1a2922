// brenvo-cli: the board's commands from the shell, on the same library and
// sources as the window.

#include "Json.h"
#include "KeepLooking.h"
#include "Options.h"
#include "Report.h"
#include "Watch.h"
#include "WorkerPool.h"

#include "BoardChoice.h"
#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "BoardsSetting.h"
#include "CommandLine.h"
#include "CommandScope.h"
#include "Failure.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "StrToInt.h"
#include "UdevRule.h"
#include "UsbLibrary.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace brenvo::cli {

namespace {

constexpr std::size_t kWorkers = 32;

void writeOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void writeErr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Written at once, past stdio's buffer, so that each event is out when it
// happens and a reader that went away is seen at that write; false with
// errno set when it failed.
bool writeNow(const std::string& text)
{
    if (std::fflush(stdout) != 0)
        return false;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether standard output is a pipe or socket whose reader has gone: found
// between events too, so a watch whose reader is done ends without waiting
// for a board to come or go first.
bool readerGone()
{
    pollfd out{STDOUT_FILENO, 0, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

void cannotWrite()
{
    writeErr(std::string("brenvo-cli: cannot write to standard output: ") + std::strerror(errno) + "\n");
}

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int)
{
    stopRequested = 1;
}

// While a watch runs: an interrupt or a termination ends it after the look in
// progress (a second one ends the program at once, as it would without this),
// and a closed pipe is an error of the write, not a signal that kills.
class StopSignals {
public:
    StopSignals()
    {
        struct sigaction stop {};
        stop.sa_handler = requestStop;
        stop.sa_flags = SA_RESETHAND | SA_RESTART;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGINT, &stop, &interrupt_);
        // A program started with interrupts ignored (in the background of a
        // script) keeps ignoring them, as the shell meant.
        if (interrupt_.sa_handler == SIG_IGN)
            sigaction(SIGINT, &interrupt_, nullptr);
        sigaction(SIGTERM, &stop, &terminate_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &pipe_);
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &interrupt_, nullptr);
        sigaction(SIGTERM, &terminate_, nullptr);
        sigaction(SIGPIPE, &pipe_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction interrupt_ {};
    struct sigaction terminate_ {};
    struct sigaction pipe_ {};
};

// How long one wait for a hotplug event lasts before a stop is looked for.
constexpr std::chrono::milliseconds kStopCheck{100};

class Program {
public:
    explicit Program(Options options) : options_(std::move(options)) {}

    int run()
    {
        if (options_.trace)
            log::setTracing(true);
        // The library's words for a failure are left out: this program
        // reports the failure's record itself.
        log::setSink([](log::Kind kind, std::string_view line) {
            if (kind == log::Kind::Hint)
                return;
            std::string text(line);
            text.push_back('\n');
            writeErr(text);
        });
        switch (options_.command) {
        case Command::UdevRules:
            if (options_.json)
                writeOut(jsonText(Json{{"file", udevRuleFileName()}, {"rule", udevRuleText()}}) + "\n");
            else
                writeOut(std::string(udevRuleText()));
            return kDone;
        case Command::Version: {
            const std::string text = versionText(library().version());
            writeOut((options_.json ? jsonText(Json{{"version", text}}) : text) + "\n");
            return kDone;
        }
        case Command::List:
            return list();
        case Command::Led:
        case Command::Add:
            return boardCommand();
        case Command::Watch:
            return watch();
        case Command::None:
            break;
        }
        return kUsage;
    }

    // `jsonExtra`: members of the JSON answer after "error".
    int fail(const CliError& failure, const std::string& humanExtra = {}, const Json& jsonExtra = {})
    {
        if (options_.json) {
            Json json{{"error", errorJson(failure.code, failure.name, failure.message)}};
            if (jsonExtra.is_object())
                json.update(jsonExtra);
            writeOut(jsonText(json) + "\n");
        }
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
                std::vector<SettingProblem> problems;
                auto entries = parseBoardsSetting(*options_.boards, problems);
                if (!problems.empty())
                    throw CliError{kUsage, ERROR_INVALID_PARAMETER, "usage",
                                   "--boards '" + *options_.boards + "': cannot use '" + problems.front().entry +
                                       "': " + problems.front().reason};
                library_ = std::make_unique<UsbLibrary>(makeSources(entries));
            } else {
                library_ = UsbLibrary::fromBoardsSetting();
            }
            // The setting is refused as the option is: before anything is sent.
            const bool fromOption = options_.capture.has_value();
            if (!fromOption)
                options_.capture = UsbLibrary::captureSetting();
            if (std::string error; options_.capture && !library_->captureTo(*options_.capture, error))
                throw CliError{kUsage, ERROR_INVALID_PARAMETER, "usage",
                               (fromOption ? "--capture: " : "BRENVO_CAPTURE: ") + error};
        }
        return *library_;
    }

    std::string settingText() const { return boardsSettingInForce(options_.boards); }

    BoardChoice choice() const { return BoardChoice{options_.index, options_.serial, options_.path}; }
    // "no board found", or "no board matches --index 0" as the options were given.
    std::string noBoardText() const { return choice().describe("--", " "); }

    // The boards the options select; the sources that could not be asked go
    // to problems_.
    std::vector<BoardListing> matchingBoards(bool withSerials)
    {
        return chooseBoards(library(), choice(), withSerials, problems_);
    }

    // The boards the options select, looked for again until one is found or
    // --wait has passed. Each look is a command of its own, with the whole
    // --timeout for its set-up, so a silent source costs each look one
    // time-out; the last look's command stays current in `scope` for what
    // follows.
    std::vector<BoardListing> lookForBoards(bool withSerials, std::optional<CommandScope>& scope,
                                            std::shared_ptr<const brenvo::Command>& command)
    {
        std::vector<BoardListing> boards;
        keepLooking(std::chrono::milliseconds(options_.waitMs), [&] {
            scope.reset();
            command = std::make_shared<const brenvo::Command>(std::chrono::milliseconds(options_.timeoutMs));
            scope.emplace(command);
            boards = matchingBoards(withSerials);
            return !boards.empty();
        });
        return boards;
    }

    // The sources that could not be asked, one line each on standard error.
    void reportProblems() const
    {
        for (const auto& problem : problems_)
            writeErr("brenvo-cli: " + sourceProblemText(problem) + "\n");
    }

    // No board matched, and a source could not be asked: that is why.
    int failForProblem(const std::string& what)
    {
        const Failure& why = problems_.front();
        const std::string message = what + ": " + sourceProblemText(why);
        if (options_.json)
            writeOut(jsonText(Json{{"error", errorJson(why.error, errorName(why), message, &why)}}) + "\n");
        for (std::size_t i = 1; i < problems_.size(); ++i)
            writeErr("brenvo-cli: " + problems_[i].source + ": " + describe(problems_[i]) + "\n");
        writeErr("brenvo-cli: " + message + "\n");
        return exitCodeFor(why);
    }

    int list()
    {
        std::optional<CommandScope> scope;
        std::shared_ptr<const brenvo::Command> command;
        const auto boards = lookForBoards(true, scope, command);
        if (boards.empty() && !problems_.empty())
            return failForProblem("cannot list the boards");
        reportProblems();
        if (options_.json) {
            // The sources that could not be asked are entries too, after the boards.
            Json entries = Json::array();
            for (const auto& board : boards)
                entries.push_back(listingJson(board));
            for (const auto& problem : problems_)
                entries.push_back(sourceProblemJson(problem));
            writeOut(jsonText(entries) + "\n");
        } else {
            writeOut(listingText(boards, ""));
        }
        // A listing that lacks a source is not a whole listing.
        if (!problems_.empty())
            return exitCodeFor(problems_.front());
        if (boards.empty()) {
            // As lsusb -d: nothing found is said, and is not success.
            writeErr("brenvo-cli: " + noBoardText() +
                     " (boards from: " + settingText() + ")\n");
            return kCommandFailed;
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
            if (const auto named = board::ledStateNamed(word))
                state = *named;
            else
                return fail(CliError{kUsage, ERROR_INVALID_PARAMETER, "invalid_operand",
                                    "led: '" + word + "' is not off, red or green"});
        } else {
            try {
                // As the window does: the text's integer, its low byte sent.
                a = static_cast<std::uint8_t>(StrToInt(options_.operands[0]));
                b = static_cast<std::uint8_t>(StrToInt(options_.operands[1]));
            } catch (const EConvertError& error) {
                return fail(CliError{kUsage, ERROR_INVALID_PARAMETER, "invalid_operand",
                                    std::string("add: ") + error.what()});
            }
        }

        // One set-up budget for the whole command, every board's opens
        // included: the look that found the boards begins it.
        std::optional<CommandScope> scope;
        std::shared_ptr<const brenvo::Command> command;
        auto boards = lookForBoards(options_.serial.has_value(), scope, command);
        if (boards.empty() && !problems_.empty())
            return failForProblem(noBoardText());
        // With --all, the sources that could not be asked are in the report.
        if (!options_.all)
            reportProblems();
        if (boards.empty()) {
            return fail(CliError{kNoBoard, ERROR_DEVICE_NOT_CONNECTED, "no_board",
                                noBoardText() + " (boards from: " + settingText() + ")"});
        }
        if (boards.size() > 1 && !options_.all) {
            // Serial numbers help the user choose, though reading them costs an open each.
            if (!options_.serial)
                boards = matchingBoards(true);
            Json candidates = Json::array();
            for (const auto& board : boards)
                candidates.push_back(listingJson(board));
            return fail(CliError{kNoBoard, ERROR_INVALID_PARAMETER, "ambiguous",
                                std::to_string(boards.size()) + " boards match; choose one with " +
                                    choicesInWords(boards, "--") + ", or use --all"},
                        listingText(boards, "  "), Json{{"boards", candidates}});
        }

        std::vector<BoardOutcome> outcomes(boards.size());
        const auto runOne = [&](std::size_t i) {
            const CommandScope joined(command);   // on whichever thread runs it
            BoardOutcome& outcome = outcomes[i];
            outcome.board = boards[i];
            const CommandTimeouts timeouts{options_.timeoutMs, options_.timeoutMs};
            outcome.led = options_.command == Command::Led;
            if (outcome.led) {
                outcome.result = ledCommand(library(), boards[i].instance, state, timeouts);
                outcome.value = board::ledWord(state);
                outcome.json = Json{{"led", outcome.value}};
            } else {
                outcome.result = additionCommand(library(), boards[i].instance, a, b, timeouts);
                outcome.value = std::to_string(outcome.result.sum);
                outcome.json = Json{{"sum", outcome.result.sum}};
            }
        };
        // More threads than kWorkers measured no faster and cost a stack
        // each (bench/PERFORMANCE-LOG.md); the shared set-up deadline keeps
        // boards that never answer from holding the rest back.
        runEach(outcomes.size(), kWorkers, runOne);
        return report(outcomes);
    }

    // One look of a watch, a command of its own: what changed since the last.
    // Serial numbers cost an open each on USB, so they are read only for the
    // boards new here.
    std::vector<WatchEvent> watchLook(BoardWatch& watch)
    {
        const CommandScope command(std::chrono::milliseconds(options_.timeoutMs));
        auto boards = matchingBoards(options_.serial.has_value());
        const auto problems = problems_;
        if (!options_.serial &&
            std::any_of(boards.begin(), boards.end(), [&](const auto& board) { return !watch.known(board); })) {
            const auto withSerials = matchingBoards(true);
            for (auto& board : boards)
                for (const auto& read : withSerials)
                    if (sameBoard(read, board))
                        board.serial = read.serial;
        }
        return watch.look(std::move(boards), problems);
    }

    // Follows the boards until stopped: each look is a command of its own,
    // made when a source tells of a change (USB hotplug) or, for the sources
    // that cannot tell, every --interval.
    int watch()
    {
        const StopSignals signals;
        // Asked first, so that a board that comes during the first look is
        // told of, not missed.
        const bool timed = !library().changesReported();
        const std::chrono::milliseconds interval(options_.intervalMs);
        BoardWatch watch;
        while (!stopRequested) {
            const auto started = Clock::now();
            std::string lines;
            for (const auto& event : watchLook(watch))
                lines += options_.json ? eventJson(event) : eventText(event);
            if (!lines.empty() && !writeNow(lines)) {
                // Whoever read the events is gone (| head -1): the end of the watch.
                if (errno == EPIPE)
                    return kDone;
                cannotWrite();
                return kCommandFailed;
            }
            while (!stopRequested) {
                if (readerGone())
                    return kDone;
                if (timed && Clock::now() - started >= interval)
                    break;
                const auto left = timeLeft(started + interval);
                if (library().waitForChange(timed ? std::min(left, kStopCheck) : kStopCheck))
                    break;
            }
        }
        return kDone;
    }

    // The outcomes, and with --all the sources that could not be asked, each
    // as an entry of its own after the boards: such a command did not reach
    // every board it was meant for, so it is not done.
    int report(const std::vector<BoardOutcome>& outcomes)
    {
        int exitCode = kDone;
        Json json = Json::array();
        std::string text;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const BoardOutcome& outcome = outcomes[i];
            const std::string instance = std::to_string(outcome.board.instance);
            const bool ok = outcome.result.ok();
            if (!ok && exitCode == kDone)
                exitCode = exitCodeFor(outcome);
            Json object{{"instance", outcome.board.instance}};
            if (ok) {
                object.update(outcome.json);
            } else {
                const std::string message = boardLabel(outcome.board) + ": " +
                                            failureText(outcome);
                const bool record = outcome.result.failure != CommandResult::Failure::ShortTransfer;
                object["error"] = errorJson(outcome.code(),
                                            record ? errorName(outcome.result.why) : lastErrorName(outcome.code()),
                                            message, record ? &outcome.result.why : nullptr);
                if (options_.all)
                    text += instance + ": error: " + placeOf(outcome.board) + ": " +
                            failureText(outcome) + "\n";
                else
                    writeErr("brenvo-cli: " + message + "\n");
            }
            if (ok && options_.all)
                text += instance + ": " + outcome.value + "\n";
            else if (ok && options_.command == Command::Add)
                text += outcome.value + "\n";
            json.push_back(std::move(object));
        }
        if (options_.all) {
            for (std::size_t i = 0; i < problems_.size(); ++i) {
                json.push_back(sourceProblemJson(problems_[i]));
                text += "error: " + sourceProblemText(problems_[i]) + "\n";
            }
            if (!problems_.empty() && exitCode == kDone)
                exitCode = exitCodeFor(problems_.front());
        }
        if (options_.json)
            // Without --all there is one board, and its object is the answer.
            writeOut(jsonText(options_.all ? json : json.at(0)) + "\n");
        else
            writeOut(text);
        return exitCode;
    }

    Options options_;
    std::unique_ptr<UsbLibrary> library_;
    std::vector<Failure> problems_;
};

// What was written must have reached standard output: a full disk or a
// closed pipe is a failure, as coreutils have it.
int finish(int exitCode)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        cannotWrite();
        return exitCode == kDone ? kCommandFailed : exitCode;
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const auto failure = parseArguments(argc, argv, options)) {
        // --json counts even on a command line that is otherwise wrong.
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--json") == 0)
                options.json = true;
        return finish(Program(options).fail(*failure));
    }
    if (options.help) {
        writeOut(options.json ? jsonText(Json{{"help", std::string(kHelp)}}) + "\n" : std::string(kHelp));
        return finish(kDone);
    }
    if (options.version) {
        const std::string version = std::string("brenvo-cli ") + programVersion();
        writeOut((options.json ? jsonText(Json{{"program", "brenvo-cli"}, {"version", programVersion()}}) : version) +
                 "\n");
        return finish(kDone);
    }
    Program program(std::move(options));
    try {
        return finish(program.run());
    } catch (const CliError& failure) {
        return finish(program.fail(failure));
    }
}

}  // namespace brenvo::cli

int main(int argc, char** argv)
{
    return brenvo::cli::main(argc, argv);
}

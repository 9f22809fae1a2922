// brenvo-cli: the board's commands from the shell, on the same library and
// sources as the window.

#include "BoardRun.h"
#include "ChosenBoards.h"
#include "Json.h"
#include "Options.h"
#include "Output.h"
#include "Report.h"
#include "Watch.h"

#include "BoardChoice.h"
#include "BoardsSetting.h"
#include "CommandLine.h"
#include "CommandScope.h"
#include "Failure.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "access/UdevRule.h"
#include "UsbLibrary.h"
#include "WorkerPool.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::cli {

namespace {

class Program {
public:
    explicit Program(Options options) : options_(std::move(options)), boards_(options_) {}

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
    UsbLibrary& library() { return boards_.library(); }

    std::string settingText() const { return boardsSettingInForce(options_.boards); }

    // "no board found", or "no board matches --index 0" as the options were given.
    std::string noBoardText() const { return boards_.choice().describe("--", " "); }

    // The sources that could not be asked, one line each on standard error.
    void reportProblems() const
    {
        for (const auto& problem : boards_.problems())
            writeErr("brenvo-cli: " + sourceProblemText(problem) + "\n");
    }

    // No board matched, and a source could not be asked: that is why.
    int failForProblem(const std::string& what)
    {
        const auto& problems = boards_.problems();
        const Failure& why = problems.front();
        const std::string message = what + ": " + sourceProblemText(why);
        if (options_.json)
            writeOut(jsonText(Json{{"error", errorJson(why.error, errorName(why), message, &why)}}) + "\n");
        for (std::size_t i = 1; i < problems.size(); ++i)
            writeErr("brenvo-cli: " + problems[i].source + ": " + describe(problems[i]) + "\n");
        writeErr("brenvo-cli: " + message + "\n");
        return exitCodeFor(why);
    }

    int list()
    {
        std::optional<CommandScope> scope;
        std::shared_ptr<const brenvo::Command> command;
        const auto boards = boards_.lookFor(true, scope, command);
        const auto& problems = boards_.problems();
        if (boards.empty() && !problems.empty())
            return failForProblem("cannot list the boards");
        reportProblems();
        if (options_.json) {
            // The sources that could not be asked are entries too, after the boards.
            writeOut(jsonText(listingsJson(boards, problems)) + "\n");
        } else {
            writeOut(listingText(boards, ""));
        }
        // A listing that lacks a source is not a whole listing.
        if (!problems.empty())
            return exitCodeFor(problems.front());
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
        const BoardOperation operation = operationFrom(options_);

        // One set-up budget for the whole command, every board's opens
        // included: the look that found the boards begins it.
        std::optional<CommandScope> scope;
        std::shared_ptr<const brenvo::Command> command;
        auto boards = boards_.lookFor(options_.serial.has_value(), scope, command);
        if (boards.empty() && !boards_.problems().empty())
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
                boards = boards_.matching(true);
            return fail(CliError{kNoBoard, ERROR_INVALID_PARAMETER, "ambiguous",
                                std::to_string(boards.size()) + " boards match; choose one with " +
                                    choicesInWords(boards, "--") + ", or use --all"},
                        listingText(boards, "  "), Json{{"boards", listingsJson(boards)}});
        }

        std::vector<BoardOutcome> outcomes(boards.size());
        const CommandTimeouts timeouts{options_.timeoutMs, options_.timeoutMs};
        // On whichever thread runs it; a board's work is this program's last
        // use of it, so it is let go as the work ends.
        const auto runOne = [&](std::size_t i) {
            const CommandScope joined(command, Reopening::Never);
            outcomes[i] = runOn(library(), boards[i], operation, timeouts);
        };
        // The shared set-up deadline keeps boards that never answer from
        // holding the rest back.
        forEachBoard(outcomes.size(), runOne);
        const Report report = outcomesReport(outcomes, boards_.problems(), options_);
        writeErr(report.err);
        writeOut(report.out);
        return report.exitCode;
    }

    int watch()
    {
        return watchBoards(library(), WatchOptions{boards_.choice(), std::chrono::milliseconds(options_.timeoutMs),
                                                   std::chrono::milliseconds(options_.intervalMs), options_.json});
    }

    Options options_;
    ChosenBoards boards_;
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

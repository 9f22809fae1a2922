#include "BoardRun.h"

#include "LastError.h"
#include "StrToInt.h"

#include <string>

namespace brenvo::cli {

BoardOperation operationFrom(const Options& options)
{
    BoardOperation operation;
    operation.led = options.command == Command::Led;
    if (operation.led) {
        const std::string& word = options.operands[0];
        const auto named = board::ledStateNamed(word);
        if (!named)
            throw CliError{kUsage, ERROR_INVALID_PARAMETER, "invalid_operand",
                           "led: '" + word + "' is not off, red or green"};
        operation.state = *named;
        return operation;
    }
    try {
        // As the window does: the text's integer, its low byte sent.
        operation.a = static_cast<std::uint8_t>(StrToInt(options.operands[0]));
        operation.b = static_cast<std::uint8_t>(StrToInt(options.operands[1]));
    } catch (const EConvertError& error) {
        throw CliError{kUsage, ERROR_INVALID_PARAMETER, "invalid_operand", std::string("add: ") + error.what()};
    }
    return operation;
}

BoardOutcome runOn(UsbApi& usb, const BoardListing& board, const BoardOperation& operation,
                   CommandTimeouts timeouts)
{
    BoardOutcome outcome;
    outcome.board = board;
    outcome.led = operation.led;
    if (operation.led) {
        outcome.result = ledCommand(usb, board.instance, operation.state, timeouts);
        outcome.value = board::ledWord(operation.state);
        outcome.json = Json{{"led", outcome.value}};
    } else {
        outcome.result = additionCommand(usb, board.instance, operation.a, operation.b, timeouts);
        outcome.value = std::to_string(outcome.result.sum);
        outcome.json = Json{{"sum", outcome.result.sum}};
    }
    return outcome;
}

}  // namespace brenvo::cli

#pragma once

// What the command-line programs share: the walk over their options, numbers
// in option values, and signal handlers.

#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct option;

namespace brenvo {

// A decimal number from 0 to `max`, nothing else (no sign, no space, no
// trailing text): the one reading of a number in an option or a setting.
std::optional<unsigned long> parseNumber(std::string_view text, unsigned long max);
// The same for an argument that may be missing (null).
std::optional<unsigned long> parseNumber(const char* text, unsigned long max);
// Whether `text` is decimal digits only, as parseNumber takes whatever the
// maximum: a number it refused is then only too large.
bool isDecimal(std::string_view text);

// One option a program takes: --name, and -letter if it has one.
struct OptionSpec {
    const char* name;
    char letter = 0;
    bool takesValue = false;
};

// One step of the walk over argv.
struct OptionStep {
    enum Kind {
        Option,           // `option`, with `value` if it takes one
        Operand,          // `value`: a word that is no option, or any after "--"
        MissingValue,     // `option` was the last word and takes a value
        UnexpectedValue,  // `option` was given "=VALUE" and takes none
        Unknown,          // `word` is no option of this program
        Ambiguous,        // `word` abbreviates more than one option
    };
    Kind kind = Operand;
    const OptionSpec* option = nullptr;
    const char* value = nullptr;
    std::string_view word;
};

// Walks argv with getopt_long, in order (operands and options mixed, as
// "list --json" and "--json list" both are): --name=VALUE, "--" and
// unambiguous abbreviations of long names are taken. Short options stand
// alone, as they always have: "-n5" and "-hn" are unknown. The walk is over
// after the first step that is not an Option or an Operand.
class OptionWalk {
public:
    // `numbersAreOperands`: "-5" is a negative number, not an option.
    OptionWalk(int argc, char** argv, std::span<const OptionSpec> options, bool numbersAreOperands = false);
    ~OptionWalk();
    OptionWalk(const OptionWalk&) = delete;
    OptionWalk& operator=(const OptionWalk&) = delete;

    // The next step, or nothing at the end of argv.
    std::optional<OptionStep> next();

private:
    int argc_;
    char** argv_;
    std::span<const OptionSpec> options_;
    bool numbersAreOperands_;
    bool optionsEnded_ = false;
    std::string letters_;
    std::vector<::option> longOptions_;
};

// What an option's handler made of it.
enum class OptionUse {
    Taken,
    Invalid,  // refused; the handler said why on std::cerr
};

// Brenvo's version, as every program tells it with --version.
const char* programVersion();

// Walks argv's options for a program that takes no operands: -h/--help
// prints the usage to std::cout, --version the program's name and version
// ("brenvo-board 1.2.0"), an unknown option or an operand is reported with
// the usage on std::cerr. `take` gets each of `options` by its long name
// ("--port") and its value: nullptr for a flag, or for an option that takes
// a value but came last. Returns the exit status the program should end with
// now, or nothing to carry on.
std::optional<int> parseOptions(int argc, char** argv, const char* program, std::span<const OptionSpec> options,
                                const std::function<void(std::ostream&)>& printUsage,
                                const std::function<OptionUse(const std::string& option, const char* value)>& take);

// Installs `handler` for each of `signalNumbers`, without SA_RESTART: a blocked
// system call returns with EINTR.
void setSignalHandler(std::initializer_list<int> signalNumbers, void (*handler)(int));

}  // namespace brenvo

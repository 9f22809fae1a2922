#pragma once

// What the command-line programs share: the walk over their options, numbers
// in option values, and signal handlers.

#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo {

// A decimal number from 0 to `max`, nothing else (no sign, no space, no
// trailing text): the one reading of a number in an option or a setting.
std::optional<unsigned long> parseNumber(std::string_view text, unsigned long max);
// The same for an argument that may be missing (null).
std::optional<unsigned long> parseNumber(const char* text, unsigned long max);
// Whether `text` is decimal digits only, as parseNumber takes whatever the
// maximum: a number it refused is then only too large.
bool isDecimal(std::string_view text);

// What an option's handler made of it.
enum class OptionUse {
    Flag,       // taken alone
    Value,      // taken with the next argument
    Invalid,    // refused; the handler said why on std::cerr
    Unknown,    // not an option of this program
};

// Brenvo's version, as every program tells it with --version.
const char* programVersion();

// Walks argv's options: -h/--help prints the usage to std::cout, --version
// the program's name and version ("brenvo-board 1.2.0"), an unknown
// option is reported with the usage on std::cerr. `take` gets each option and
// the argument after it (nullptr at the end). Returns the exit status the
// program should end with now, or nothing to carry on.
std::optional<int> parseOptions(int argc, char** argv, const char* program,
                                const std::function<void(std::ostream&)>& printUsage,
                                const std::function<OptionUse(const std::string& option, const char* value)>& take);

// Installs `handler` for each of `signalNumbers`, without SA_RESTART: a blocked
// system call returns with EINTR.
void setSignalHandler(std::initializer_list<int> signalNumbers, void (*handler)(int));

}  // namespace brenvo

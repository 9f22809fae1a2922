/*
 * Turns words of argv into typed steps, and reads numbers and installs signal handlers for
 * command-line programs. The constructor of OptionWalk translates the option table into
 * getopt_long's short and long forms, and each next() call turns getopt's answer back into an
 * entry of that table. The position in argv lives in getopt's process-wide optind, so two walks
 * must not be interleaved.
 */
#include "CommandLine.h"

#include "Ascii.h"

#include <algorithm>
#include <charconv>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

namespace brenvo {

std::optional<unsigned long> parseNumber(std::string_view text, unsigned long max)
{
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports an empty text or an overflow through ec, and takes no minus sign for an
    // unsigned type. The end test refuses trailing text: "12x" stops at 'x'. With a max of 255,
    // "300" parses and fails only the last test.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

bool isDecimal(std::string_view text)
{
    // all_of holds for an empty range, so emptiness is tested separately.
    return !text.empty() && std::all_of(text.begin(), text.end(), ascii::isDigit);
}

std::optional<unsigned long> parseNumber(const char* text, unsigned long max)
{
    // A string_view must not be built from a null pointer.
    if (text == nullptr)
        return std::nullopt;
    return parseNumber(std::string_view(text), max);
}

const char* programVersion()
{
    return BRENVO_VERSION;
}

namespace {

// getopt_long's value for the long option at `index`: above any letter, so
// that optopt tells which option lacked or was given a value.
constexpr int kLongBase = 0x100;

bool looksNegative(std::string_view word)
{
    return word.size() > 1 && word[0] == '-' && ascii::isDigit(word[1]);
}

}  // namespace

// The table is held as a span, and steps point into it, so the caller's options must outlive both
// the walk and its steps.
OptionWalk::OptionWalk(int argc, char** argv, std::span<const OptionSpec> options, bool numbersAreOperands)
    : argc_(argc), argv_(argv), options_(options), numbersAreOperands_(numbersAreOperands)
{
    // '-': operands come back in order, as option 1; ':': a missing value
    // is told apart from an unknown option, and getopt itself says nothing.
    letters_ = "-:";
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].letter != 0) {
            letters_ += options[i].letter;
            if (options[i].takesValue)
                letters_ += ':';
        }
        longOptions_.push_back({options[i].name, options[i].takesValue ? required_argument : no_argument, nullptr,
                                kLongBase + static_cast<int>(i)});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longOptions_.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 0;  // 0, not 1: getopt starts afresh, forgetting any earlier walk
}

OptionWalk::~OptionWalk() = default;

std::optional<OptionStep> OptionWalk::next()
{
    // While optind is still 0, the first word to read is argv[1], after the program's name.
    const int at = optind == 0 ? 1 : optind;
    if (at >= argc_)
        return std::nullopt;
    // These words bypass getopt, which would take "-5" for an option, so optind is moved on by
    // hand.
    if (optionsEnded_ || (numbersAreOperands_ && looksNegative(argv_[at]))) {
        optind = at + 1;
        return OptionStep{OptionStep::Operand, nullptr, argv_[at], {}};
    }
    // The word getopt is in: in order, it does not move words around.
    const std::string_view word = argv_[at];
    // Codes from kLongBase up are table positions, so 0x102 is options_[2]; lower ones are
    // letters.
    const auto byCode = [&](int code) -> const OptionSpec* {
        if (code >= kLongBase)
            return &options_[static_cast<std::size_t>(code - kLongBase)];
        for (const auto& spec : options_)
            if (spec.letter == code)
                return &spec;
        return nullptr;
    };
    const bool shortWord = !word.starts_with("--");
    const int code = getopt_long(argc_, argv_, letters_.c_str(), longOptions_.data(), nullptr);
    switch (code) {
    case -1:
        // Only "--" ends the walk before argv does.
        if (optind >= argc_)
            return std::nullopt;
        optionsEnded_ = true;
        // With optionsEnded_ set, this call returns the word after "--" as an operand, even if it
        // starts with '-'.
        return next();
    case 1:
        return OptionStep{OptionStep::Operand, nullptr, optarg, {}};
    case ':':
        return OptionStep{OptionStep::MissingValue, byCode(optopt), nullptr, word};
    case '?': {
        if (optopt >= kLongBase)
            return OptionStep{OptionStep::UnexpectedValue, byCode(optopt), nullptr, word};
        if (shortWord)
            return OptionStep{OptionStep::Unknown, nullptr, nullptr, word};
        // For "--po=5" the name is "po"; without '=', the huge length is clipped to the word's
        // end.
        const std::string_view name = word.substr(2, word.find('=') - 2);
        std::size_t matches = 0;
        for (const auto& spec : options_)
            matches += std::string_view(spec.name).starts_with(name) ? 1 : 0;
        return OptionStep{matches > 1 ? OptionStep::Ambiguous : OptionStep::Unknown, nullptr, nullptr, word};
    }
    default:
        // getopt would accept "-n5" as -n with the value 5; the length test refuses it.
        if (shortWord && word.size() != 2)
            return OptionStep{OptionStep::Unknown, nullptr, nullptr, word};
        const OptionSpec* spec = byCode(code);
        return OptionStep{OptionStep::Option, spec, spec->takesValue ? optarg : nullptr, word};
    }
}

void setSignalHandler(std::initializer_list<int> signalNumbers, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal : signalNumbers)
        ::sigaction(signal, &action, nullptr);
}

}  // namespace brenvo

// The one walk over the programs' options: each shape of argv, step by step.
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvo {
namespace {

// A small option table is walked with many argument lists, and the steps that come back, turned
// into text, are compared with the expected ones. The names are chosen to collide: threads and
// tls-cert both begin with t, so --t is ambiguous while --th and --tl each settle on one. window
// is the flag without a value, so --win=1 is refused.
constexpr OptionSpec kOptions[] = {
    {"port", 'p', true},
    {"threads", 't', true},
    {"tls-cert", 0, true},
    {"window", 'w'},
};

// Each step as text: "option NAME=VALUE", "operand VALUE", or the kind and
// the word for the ones that end the walk.
std::vector<std::string> walk(std::vector<std::string> words, bool numbersAreOperands)
{
    // The walk passes over the first word, so the cases list only what follows the program's name.
    words.insert(words.begin(), "program");
    // These pointers lead into the strings of words, so words must not grow or change while the
    // walk runs. No null pointer ends the array: the count alone bounds it.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    std::vector<std::string> steps;
    OptionWalk walk(static_cast<int>(argv.size()), argv.data(), kOptions, numbersAreOperands);
    while (const auto step = walk.next()) {
        // A null value and an empty one give the same text, so "option window=" and "option port="
        // do not tell the two apart.
        const std::string value = step->value != nullptr ? step->value : "";
        switch (step->kind) {
        case OptionStep::Option:
            steps.push_back(std::string("option ") + step->option->name + "=" + value);
            break;
        case OptionStep::Operand:
            steps.push_back("operand " + value);
            break;
        // From here on each kind ends the walk, so later words leave no step: --t 4 gives
        // "ambiguous --t" and no operand 4.
        case OptionStep::MissingValue:
            steps.push_back(std::string("missing ") + step->option->name);
            return steps;
        case OptionStep::UnexpectedValue:
            steps.push_back(std::string("unexpected ") + step->option->name);
            return steps;
        case OptionStep::Unknown:
            steps.push_back("unknown " + std::string(step->word));
            return steps;
        case OptionStep::Ambiguous:
            steps.push_back("ambiguous " + std::string(step->word));
            return steps;
        }
    }
    return steps;
}

TEST(OptionWalk, TakesEachShapeInOrder)
{
    struct Case {
        const char* name;
        std::vector<std::string> words;
        // When true, a dash followed by a digit makes an operand, even for -1x, which is no whole
        // number; when false, -5 is an unknown option.
        bool numbersAreOperands;
        std::vector<std::string> steps;
    };
    // The first -- yields no step itself and turns all that follows into operands, a second --
    // included. An option that needs a value takes the next word whatever it looks like, so --port
    // --window sets port.
    const Case cases[] = {
        {"mixed, in order", {"a", "-p", "1", "b", "--window", "c"}, false,
         {"operand a", "option port=1", "operand b", "option window=", "operand c"}},
        {"inline value", {"--port=7", "--tls-cert=a=b"}, false, {"option port=7", "option tls-cert=a=b"}},
        {"empty inline value", {"--port="}, false, {"option port="}},
        {"a value that looks like an option", {"--port", "--window"}, false, {"option port=--window"}},
        {"abbreviation", {"--th", "4", "--tl", "c"}, false, {"option threads=4", "option tls-cert=c"}},
        {"ambiguous", {"--t", "4"}, false, {"ambiguous --t"}},
        {"ambiguous inline", {"--t=4"}, false, {"ambiguous --t=4"}},
        {"after --", {"-w", "--", "-p", "--", "x"}, false,
         {"option window=", "operand -p", "operand --", "operand x"}},
        {"lone dash", {"-"}, false, {"operand -"}},
        {"missing, long", {"-w", "--threads"}, false, {"option window=", "missing threads"}},
        {"missing, short", {"-t"}, false, {"missing threads"}},
        {"flag with a value", {"--win=1"}, false, {"unexpected window"}},
        {"unknown long", {"--bogus=1"}, false, {"unknown --bogus=1"}},
        {"unknown short", {"-x"}, false, {"unknown -x"}},
        {"short value attached", {"-p1"}, false, {"unknown -p1"}},
        {"short cluster", {"-wp", "1"}, false, {"unknown -wp"}},
        {"negative number as an option", {"-5"}, false, {"unknown -5"}},
        {"negative number as an operand", {"-5", "-w", "-1x"}, true,
         {"operand -5", "option window=", "operand -1x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.words, c.numbersAreOperands), c.steps);
    }
    // Each walk starts afresh, whatever the last one left behind.
    EXPECT_EQ(walk({"-wp"}, false), std::vector<std::string>{"unknown -wp"});
    // A place inside -wp kept from the walk before would change this result.
    EXPECT_EQ(walk({"-w"}, false), std::vector<std::string>{"option window="});
}

}  // namespace
}  // namespace brenvo

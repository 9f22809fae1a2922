// parseOptions(), apart from the rest of the command-line walk: it prints
// through the iostreams, whose set-up at start (the C++ runtime's locale)
// a program that walks its own options and writes with stdio need not link.
#include "CommandLine.h"

#include <iostream>
#include <vector>

namespace brenvo {

std::optional<int> parseOptions(int argc, char** argv, const char* program, std::span<const OptionSpec> options,
                                const std::function<void(std::ostream&)>& printUsage,
                                const std::function<OptionUse(const std::string& option, const char* value)>& take)
{
    std::vector<OptionSpec> all(options.begin(), options.end());
    all.push_back({"help", 'h'});
    all.push_back({"version"});
    OptionWalk walk(argc, argv, all);
    const auto refuse = [&](std::string_view what, std::string_view word) {
        std::cerr << program << ": " << what << " " << word << "\n";
        printUsage(std::cerr);
        return 2;
    };
    while (const auto step = walk.next()) {
        switch (step->kind) {
        case OptionStep::Option:
        case OptionStep::MissingValue: {
            const std::string name = std::string("--") + step->option->name;
            if (name == "--help") {
                printUsage(std::cout);
                return 0;
            }
            if (name == "--version") {
                std::cout << program << " " << programVersion() << "\n";
                return 0;
            }
            if (take(name, step->value) == OptionUse::Invalid)
                return 2;
            break;
        }
        case OptionStep::UnexpectedValue:
            std::cerr << program << ": --" << step->option->name << " takes no value\n";
            return 2;
        case OptionStep::Operand:
            return refuse("unknown option", step->value);
        case OptionStep::Unknown:
            return refuse("unknown option", step->word);
        case OptionStep::Ambiguous:
            return refuse("ambiguous option", step->word);
        }
    }
    return std::nullopt;
}

}  // namespace brenvo

#include "CommandLine.h"

#include "Ascii.h"

#include <algorithm>
#include <charconv>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace brenvo {

std::optional<unsigned long> parseNumber(std::string_view text, unsigned long max)
{
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

bool isDecimal(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), ascii::isDigit);
}

std::optional<unsigned long> parseNumber(const char* text, unsigned long max)
{
    if (text == nullptr)
        return std::nullopt;
    return parseNumber(std::string_view(text), max);
}

const char* programVersion()
{
    return BRENVO_VERSION;
}

std::optional<int> parseOptions(int argc, char** argv, const char* program,
                                const std::function<void(std::ostream&)>& printUsage,
                                const std::function<OptionUse(const std::string& option, const char* value)>& take)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            printUsage(std::cout);
            return 0;
        }
        if (arg == "--version") {
            std::cout << program << " " << programVersion() << "\n";
            return 0;
        }
        switch (take(arg, i + 1 < argc ? argv[i + 1] : nullptr)) {
        case OptionUse::Flag:
            break;
        case OptionUse::Value:
            ++i;
            break;
        case OptionUse::Invalid:
            return 2;
        case OptionUse::Unknown:
            std::cerr << program << ": unknown option " << arg << "\n";
            printUsage(std::cerr);
            return 2;
        }
    }
    return std::nullopt;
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

#pragma once

// Character classes in plain ASCII, whatever the locale: selectors, pipe names
// and the BRENVO_BOARDS setting are ASCII, and the C library's versions are
// calls that follow the locale.

#include <string_view>

namespace brenvo::ascii {

constexpr char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr bool isHexDigit(char c)
{
    return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
}

constexpr bool isAlnum(char c)
{
    return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'z');
}

// A printable character: space to '~'.
constexpr bool isPrint(char c)
{
    return c >= ' ' && c <= '~';
}

// The white space of the C locale: space, \t, \n, \v, \f, \r.
constexpr bool isSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Whether `text` is `lowerWord` in either case.
constexpr bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    if (text.size() != lowerWord.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != lowerWord[i])
            return false;
    return true;
}

constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view lowerWord)
{
    return text.size() >= lowerWord.size() && equalsIgnoringCase(text.substr(0, lowerWord.size()), lowerWord);
}

}  // namespace brenvo::ascii

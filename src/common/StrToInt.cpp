/*
 * Turns text into a signed 32-bit integer or throws. The helpers work in 64 bits and report
 * failure as an empty optional; only the outermost function raises the exception. The view is
 * passed by value, so the message quotes the text with its leading spaces.
 */
#include "StrToInt.h"

#include <optional>

namespace brenvo {

namespace {

std::optional<unsigned> digitValue(char c, unsigned base)
{
    unsigned value;
    if (c >= '0' && c <= '9')
        value = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        value = static_cast<unsigned>(c - 'A' + 10);
    else
        return std::nullopt;
    // Refuses a hexadecimal letter in a decimal number: 'a' gives 10, which is not below base 10.
    if (value >= base)
        return std::nullopt;
    return value;
}

// Reads the whole of `digits` in `base`; fails on an empty text, a stray
// character or a value above `limit`.
std::optional<std::uint64_t> parseDigits(std::string_view digits, unsigned base,
                                         std::uint64_t limit)
{
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = digitValue(c, base);
        if (!digit)
            return std::nullopt;
        // Cannot overflow: the value so far is at most the limit, here no more than 32 bits, so
        // another digit fits in 64.
        value = value * base + *digit;
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

std::optional<std::int32_t> convert(std::string_view text)
{
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(start);

    // A prefix settles the base: "$" alone fails and is not tried as decimal. "$FFFFFFFF" gives
    // -1.
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (text.starts_with(prefix)) {
            const auto pattern = parseDigits(text.substr(prefix.size()), 16, 0xFFFFFFFFu);
            if (!pattern)
                return std::nullopt;
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(*pattern));
        }
    }

    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+'))
        text.remove_prefix(1);
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    const auto magnitude = parseDigits(text, 10, limit);
    if (!magnitude)
        return std::nullopt;
    // Negated in 64 bits, since 2147483648 does not fit in 32 signed ones.
    const auto value = static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

std::int32_t StrToInt(std::string_view text)
{
    if (const auto value = convert(text))
        return *value;
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace brenvo

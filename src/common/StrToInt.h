#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenvo {

// Raised when a text is not an integer. The message is the user's text in
// "'%s' is not a valid integer value".
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

// Converts text to a signed 32-bit integer. Leading spaces are skipped; then
// either an optional sign and decimal digits within the signed 32-bit range,
// or, with no sign, a hexadecimal number after "$", "x", "X", "0x" or "0X",
// taken as a 32-bit pattern up to FFFFFFFF. Anything else, trailing blanks
// included, raises EConvertError.
std::int32_t StrToInt(std::string_view text);

}  // namespace brenvo

/*
 * Rewrites text byte by byte in one pass, each byte becoming one, two or four characters.
 */
#include "RemoteText.h"

#include "Ascii.h"

namespace brenvo::usbip {

std::string escapedText(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, 0xc3 would be negative and index before kHex.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (ascii::isPrint(c)) {
            out += c;
        } else {
            out += "\\x";
            // High digit first: 0x1b gives kHex[1], then kHex[11], so "\x1b".
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

}  // namespace brenvo::usbip

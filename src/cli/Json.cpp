#include "Json.h"

#include <cstdint>
#include <cstdio>

namespace brenvo::cli {

namespace {

// Length of the valid UTF-8 sequence at `text[i]`, or 0 if there is none.
std::size_t utf8Length(std::string_view text, std::size_t i)
{
    // Through unsigned char, as a plain char may be negative and would spoil the comparisons and
    // shifts.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if (lead < 0x80)
        return 1;
    // The lead byte gives the length, the smallest code that needs that length, and the first bits
    // of the code. E2 82 AC starts with 2 and ends as 20AC; C0 AF comes to 2F, below 80, and is
    // refused as overlong.
    if ((lead & 0xe0) == 0xc0) {
        length = 2, min = 0x80, code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, min = 0x800, code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

void write(const Json& value, std::string& out)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        const char* separator = "";
        for (const auto& [key, member] : value.items()) {
            out += separator;
            out += jsonString(key);
            out += ": ";
            write(member, out);
            separator = ", ";
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        const char* separator = "";
        for (const auto& element : value) {
            out += separator;
            write(element, out);
            separator = ", ";
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::string:
        out += jsonString(value.get_ref<const std::string&>());
        return;
    default:
        // Numbers, true, false and null are written as nlohmann writes them.
        out += value.dump();
        return;
    }
}

}  // namespace

std::string jsonText(const Json& value)
{
    std::string out;
    write(value, out);
    return out;
}

std::string jsonString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each `continue` goes on with the for loop, so a character handled here is not looked at
        // again.
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
            continue;
        }
        const std::size_t length = utf8Length(text, i);
        if (length == 0) {
            out += "\\ufffd";
            // Moves on by one byte only, so that good text after a broken sequence survives: F0 9F
            // 41 gives two replacements and then A.
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    out.push_back('"');
    return out;
}

}  // namespace brenvo::cli

/*
 * One table of texts, each paired with the number it converts to or with no value, drives a single
 * parameterised test of StrToInt. A row with a value is compared with the result; a row without
 * one must raise EConvertError with the exact message. Each row's text also gives its test name. A
 * separate test checks the low byte that a few results leave when narrowed.
 */
#include "StrToInt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>

namespace {

struct Case {
    std::string text;
    std::optional<std::int32_t> value;  // nullopt: the conversion fails
};

// googletest finds this by argument lookup and prints the text instead of the raw bytes of the
// struct. The quotes make leading and trailing blanks visible, as in '5 '.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << "'" << c.text << "'";
}

// A case's name for ctest -R and --gtest_filter: its text spelt out in
// identifier characters, "Minus2147483648", "Dollar1F", "Space5Tab".
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name;
    // The characters are taken as unsigned because isalnum is undefined for negative values, which
    // a plain char above 0x7f can be.
    for (const unsigned char c : info.param.text) {
        if (std::isalnum(c) != 0 && c < 0x80) {
            name += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '$': name += "Dollar"; break;
        case '-': name += "Minus"; break;
        case '+': name += "Plus"; break;
        case ' ': name += "Space"; break;
        case '\t': name += "Tab"; break;
        case '.': name += "Dot"; break;
        case ',': name += "Comma"; break;
        default: {
            // Other bytes become x and two hex digits, high half first: the bytes d9 a3 give
            // "xd9xa3".
            static const char hex[] = "0123456789abcdef";
            name += std::string("x") + hex[c >> 4] + hex[c & 0xf];
        }
        }
    }
    // An empty text still needs a name, so it becomes "Empty_Fails". Names must be distinct within
    // the suite, so a new row must not repeat a text.
    return (name.empty() ? std::string("Empty") : name) + (info.param.value ? "_Converts" : "_Fails");
}

class StrToIntTest : public ::testing::TestWithParam<Case> {};

TEST_P(StrToIntTest, ConvertsOrRaises)
{
    const Case& c = GetParam();
    if (c.value) {
        EXPECT_EQ(brenvo::StrToInt(c.text), *c.value);
        return;
    }
    try {
        brenvo::StrToInt(c.text);
        // FAIL leaves the test here, so a conversion that wrongly succeeds is reported with its
        // text.
        FAIL() << "no error for '" << c.text << "'";
    } catch (const brenvo::EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "'" + c.text + "' is not a valid integer value");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrToIntTest,
    ::testing::Values(
        // Decimal, with an optional sign and leading spaces.
        Case{"0", 0}, Case{"2", 2}, Case{"300", 300}, Case{"-1", -1}, Case{"+7", 7},
        Case{"007", 7}, Case{"-0", 0}, Case{"   42", 42}, Case{" -5", -5},
        Case{"2147483647", 2147483647}, Case{"-2147483648", INT32_MIN},
        Case{"00000000002147483647", 2147483647},
        Case{"2147483648", std::nullopt}, Case{"-2147483649", std::nullopt},
        Case{"99999999999999999999", std::nullopt},
        // Hexadecimal after each prefix, a 32-bit pattern.
        Case{"$1F", 31}, Case{"0x1F", 31}, Case{"0X1F", 31}, Case{"x1F", 31}, Case{"X1f", 31},
        Case{"$ff", 255}, Case{"  $10", 16}, Case{"$7FFFFFFF", 2147483647},
        Case{"$80000000", INT32_MIN}, Case{"$FFFFFFFF", -1}, Case{"0xffffffff", -1},
        Case{"$0000000000FF", 255}, Case{"$100000000", std::nullopt},
        Case{"-$1F", std::nullopt}, Case{"+$1F", std::nullopt}, Case{"-0x1F", std::nullopt},
        Case{"$", std::nullopt}, Case{"0x", std::nullopt}, Case{"x", std::nullopt},
        Case{"$1G", std::nullopt}, Case{"0x-1", std::nullopt}, Case{"$ 1", std::nullopt},
        // Everything else.
        Case{"", std::nullopt}, Case{" ", std::nullopt}, Case{"abc", std::nullopt},
        Case{"5 ", std::nullopt}, Case{"\t5", std::nullopt}, Case{"5\t", std::nullopt},
        Case{"-", std::nullopt}, Case{"+", std::nullopt}, Case{"--1", std::nullopt},
        Case{"1.0", std::nullopt}, Case{"1e3", std::nullopt}, Case{"1,000", std::nullopt},
        Case{"12abc", std::nullopt}, Case{"- 1", std::nullopt}, Case{"0b101", std::nullopt},
        Case{"\xd9\xa3", std::nullopt} /* Arabic-Indic three */),
    caseName);

// Narrowing keeps the value modulo 256: 300 is 256 + 44 and leaves 44, -1 has all bits set and
// leaves 255, and -2147483648 has just its top bit set and leaves 0.
TEST(StrToInt, LowByteOfExtremesAsTheAdditionSendsIt)
{
    EXPECT_EQ(static_cast<std::uint8_t>(brenvo::StrToInt("-2147483648")), 0);
    EXPECT_EQ(static_cast<std::uint8_t>(brenvo::StrToInt("$FFFFFFFF")), 255);
    EXPECT_EQ(static_cast<std::uint8_t>(brenvo::StrToInt("300")), 44);
    EXPECT_EQ(static_cast<std::uint8_t>(brenvo::StrToInt("-1")), 255);
}

}  // namespace

#include "support/parse_int.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <variant>

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Either the parsed number or the exact reason of the failure.
using Outcome = std::variant<std::int64_t, std::string>;

struct ParseIntCase {
  std::string name;
  std::string text;
  Outcome expected;

  friend void PrintTo(const ParseIntCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.text);
  }
};

const std::string kSyntax = "invalid syntax";
const std::string kRange = "value out of range";

const ParseIntCase kCases[] = {
    // Decimal and signs.
    {"Zero", "0", 0},
    {"Decimal", "42", 42},
    {"PlusSign", "+42", 42},
    {"MinusSign", "-17", -17},
    {"NegativeZero", "-0", 0},
    {"Max", "9223372036854775807", kMax},
    {"Min", "-9223372036854775808", kMin},
    {"AboveMax", "9223372036854775808", kRange},
    {"BelowMin", "-9223372036854775809", kRange},
    {"FarAboveMax", "99999999999999999999999", kRange},
    // Base prefixes.
    {"HexLower", "0x1f", 31},
    {"HexUpperPrefixAndDigits", "0X1F", 31},
    {"HexMixedDigits", "0xaBcD", 0xabcd},
    {"OctalPrefix", "0o17", 15},
    {"OctalUpperPrefix", "0O17", 15},
    {"BinaryPrefix", "0b101", 5},
    {"BinaryUpperPrefix", "0B101", 5},
    {"NegativeHex", "-0x10", -16},
    {"HexMax", "0x7fffffffffffffff", kMax},
    {"HexMin", "-0x8000000000000000", kMin},
    {"HexAboveMax", "0x8000000000000000", kRange},
    {"HexBelowMin", "-0x8000000000000001", kRange},
    {"BinaryAboveMax", "0b1" + std::string(63, '0'), kRange},
    // A leading 0 alone means octal.
    {"LeadingZeroOctal", "010", 8},
    {"DoubleZero", "00", 0},
    {"LeadingZeroRejectsEight", "08", kSyntax},
    {"OctalMax", "0" + std::string(21, '7'), kMax},
    {"OctalAboveMax", "01" + std::string(21, '0'), kRange},
    // A prefix needs a digit after it.
    {"HexPrefixAlone", "0x", kSyntax},
    {"OctalPrefixAlone", "0o", kSyntax},
    {"BinaryPrefixAlone", "0b", kSyntax},
    {"SignedPrefixAlone", "-0x", kSyntax},
    // Digits beyond the base.
    {"BinaryTwo", "0b102", kSyntax},
    {"OctalPrefixEight", "0o8", kSyntax},
    {"HexG", "0x1g", kSyntax},
    {"LetterInDecimal", "12a", kSyntax},
    // Underscores separate digits only.
    {"UnderscoreBetweenDigits", "1_000", 1000},
    {"UnderscoresRepeatedly", "1_000_000", 1000000},
    {"UnderscoreAfterHexPrefix", "0x_1F", 31},
    {"UnderscoreAfterOctalZero", "0_7", 7},
    {"UnderscoreAfterBinaryPrefix", "-0b_1_0", -2},
    {"UnderscoreLeading", "_1", kSyntax},
    {"UnderscoreTrailing", "1_", kSyntax},
    {"UnderscoreDoubled", "1__0", kSyntax},
    {"UnderscoreAfterSign", "+_1", kSyntax},
    {"UnderscoreAfterPrefixTwice", "0x__1", kSyntax},
    {"UnderscoreOnlyAfterPrefix", "0x_", kSyntax},
    {"UnderscoreAfterOctalZeroOnly", "0_", kSyntax},
    // Everything else that is not a number.
    {"Empty", "", kSyntax},
    {"PlusAlone", "+", kSyntax},
    {"MinusAlone", "-", kSyntax},
    {"DoubleSign", "--1", kSyntax},
    {"LeadingBlank", " 1", kSyntax},
    {"TrailingBlank", "1 ", kSyntax},
    {"Fraction", "1.5", kSyntax},
    {"NulInside",
     std::string("1\0"
                 "2",
                 3),
     kSyntax},
    // Syntax is judged on the whole text before the range.
    {"OverflowThenStrayCharacter", "99999999999999999999x", kSyntax},
    {"OverflowThenBadUnderscore", "99999999999999999999_", kSyntax},
};

class ParseIntTest : public testing::TestWithParam<ParseIntCase> {};

TEST_P(ParseIntTest, ParsesOrGivesReason) {
  const ParseIntCase& c = GetParam();
  const support::Result<std::int64_t> result = support::ParseInt64(c.text);
  if (const auto* value = std::get_if<std::int64_t>(&c.expected)) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, *value);
  } else {
    ASSERT_FALSE(result.has_value()) << "parsed as " << *result;
    EXPECT_EQ(result.error().message, std::get<std::string>(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(ParseInt64Cases, ParseIntTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ParseIntCase>& case_info) {
                           return case_info.param.name;
                         });

}  // namespace

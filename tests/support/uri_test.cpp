/*
 * Runs the URI helpers of `support` over tables of inputs and expected results: splitting a text
 * and its authority, naming faults, reading ports, decoding escapes and redacting user
 * information. The parameterized tests take one table row at a time, and the shorter checks loop
 * over pairs inside one test. Throughout, std::nullopt stands for a part that is absent and "" for
 * one that is present but empty, and the tests keep the two apart. A whole text goes through
 * SplitUri() first, and the authority it gives, if there is one, then goes to SplitAuthority().
 */
#include "support/uri.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace support {
namespace {

using Piece = std::optional<std::string>;

struct SplitCase {
  std::string name;
  std::string text;
  Piece scheme;
  Piece authority;
  std::string path;
  Piece query;
  Piece fragment;

  // GoogleTest finds this by argument-dependent lookup. Printing through PrintToString() quotes
  // and escapes the text, so that an empty or unprintable input can still be read in a failure.
  friend void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.text);
  }
};

// Copies a view into the type of the expected values, so that both sides of a comparison have the
// same type. A present "" stays present and does not become std::nullopt.
Piece Owned(std::optional<std::string_view> piece) {
  return piece ? Piece(std::string(*piece)) : std::nullopt;
}

const SplitCase kSplitCases[] = {
    {"EveryPart", "AMQPS://u:p@h:1/v/w?q=1#f", "AMQPS", "u:p@h:1", "/v/w", "q=1", "f"},
    {"AuthorityAlone", "http://h", "http", "h", "", std::nullopt, std::nullopt},
    {"EmptyAuthority", "amqp:///v", "amqp", "", "/v", std::nullopt, std::nullopt},
    {"SchemeAlone", "amqp:", "amqp", std::nullopt, "", std::nullopt, std::nullopt},
    {"RootlessPath", "amqp:u:p@h", "amqp", std::nullopt, "u:p@h", std::nullopt, std::nullopt},
    {"NetworkPathReference", "//h/p", std::nullopt, "h", "/p", std::nullopt, std::nullopt},
    {"RelativeReference", "g/../h?y#s", std::nullopt, std::nullopt, "g/../h", "y", "s"},
    {"Empty", "", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    // The delimiters that end a part.
    {"QueryEndsAuthority", "x://h?a/b", "x", "h", "", "a/b", std::nullopt},
    {"FragmentEndsAuthority", "x://h#a", "x", "h", "", std::nullopt, "a"},
    {"QuestionMarkInFragment", "x://h/p#a?b", "x", "h", "/p", std::nullopt, "a?b"},
    {"EmptyQueryAndFragment", "x:/p?#", "x", std::nullopt, "/p", "", ""},
    {"SlashesInQueryAreNoAuthority", "x:?//q", "x", std::nullopt, "", "//q", std::nullopt},
    // A ":" after a "/", "?" or "#" makes no scheme.
    {"ColonAfterSlash", "a/b:c", std::nullopt, std::nullopt, "a/b:c", std::nullopt, std::nullopt},
    {"ColonAfterQuestionMark", "a?b:c", std::nullopt, std::nullopt, "a", "b:c", std::nullopt},
    {"ColonAfterHash", "a#b:c", std::nullopt, std::nullopt, "a", std::nullopt, "b:c"},
    // A raw delimiter in a password ends the authority early.
    {"RawSlashInPassword", "x://u:p/q@h/v", "x", "u:p", "/q@h/v", std::nullopt, std::nullopt},
};

class SplitUriTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitUriTest, GivesTheParts) {
  const SplitCase& c = GetParam();
  const UriResult<UriParts> parts = SplitUri(c.text);
  // Must be an ASSERT, since the lines below dereference `parts`.
  ASSERT_TRUE(parts.has_value()) << ErrorOf(parts.error()).message;
  EXPECT_EQ(Owned(parts->scheme), c.scheme);
  EXPECT_EQ(Owned(parts->authority), c.authority);
  EXPECT_EQ(parts->path, c.path);
  EXPECT_EQ(Owned(parts->query), c.query);
  EXPECT_EQ(Owned(parts->fragment), c.fragment);
}

// With the prefix left empty, a test is called SplitUriTest.GivesTheParts/EveryPart. GoogleTest
// wants the names unique within a table and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(, SplitUriTest, testing::ValuesIn(kSplitCases),
                         [](const auto& test) { return test.param.name; });

struct AuthorityCase {
  std::string name;
  std::string authority;
  Piece user;  // absent: no user information
  // Absent when the user information has no ":", as in "u@h", but "" for "u:@h". It is compared
  // only where `user` is present.
  Piece password;
  std::string host;
  // True when the host stood in brackets, which `host` leaves out: "[::1]" gives "::1".
  bool ip_literal;
  // The raw text after the colon, valid or not; judging it is left to UriPortNumber().
  Piece port;

  friend void PrintTo(const AuthorityCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.authority);
  }
};

// The last "@" ends the user information, and the first ":" inside that splits it: "u@v:p@q@h"
// gives the host "h", the user "u@v" and the password "p@q". A bracket counts only where the host
// begins, so "[u:p]@h" has a plain host.
const AuthorityCase kAuthorityCases[] = {
    {"HostAlone", "h", std::nullopt, std::nullopt, "h", false, std::nullopt},
    {"Empty", "", std::nullopt, std::nullopt, "", false, std::nullopt},
    {"HostAndPort", "h:5672", std::nullopt, std::nullopt, "h", false, "5672"},
    {"BareColonIsAnEmptyPort", "h:", std::nullopt, std::nullopt, "h", false, ""},
    {"PortLeftUnjudged", "h:1:x", std::nullopt, std::nullopt, "h", false, "1:x"},
    {"PortAlone", ":1", std::nullopt, std::nullopt, "", false, "1"},
    // User information.
    {"UserAndPassword", "u:p@h", "u", "p", "h", false, std::nullopt},
    {"UserWithoutPassword", "u@h", "u", std::nullopt, "h", false, std::nullopt},
    {"EmptyPassword", "u:@h", "u", "", "h", false, std::nullopt},
    {"EmptyUserinfo", "@h", "", std::nullopt, "h", false, std::nullopt},
    {"PasswordKeepsLaterColons", "u:a:b@h:1", "u", "a:b", "h", false, "1"},
    {"LastAtEndsUserinfo", "u@v:p@q@h", "u@v", "p@q", "h", false, std::nullopt},
    {"BracketInUserinfo", "[u:p]@h", "[u", "p]", "h", false, std::nullopt},
    // IPv6 literals.
    {"Ipv6", "[::1]", std::nullopt, std::nullopt, "::1", true, std::nullopt},
    {"Ipv6AndPort", "u:p@[::1]:1", "u", "p", "::1", true, "1"},
    {"Ipv6AndBareColon", "[::1]:", std::nullopt, std::nullopt, "::1", true, ""},
    {"EmptyBrackets", "[]", std::nullopt, std::nullopt, "", true, std::nullopt},
    {"BracketLaterInPlainHost", "h]:[1", std::nullopt, std::nullopt, "h]", false, "[1"},
};

class SplitAuthorityTest : public testing::TestWithParam<AuthorityCase> {};

TEST_P(SplitAuthorityTest, GivesTheParts) {
  const AuthorityCase& c = GetParam();
  const UriResult<UriAuthority> split = SplitAuthority(c.authority);
  ASSERT_TRUE(split.has_value()) << ErrorOf(split.error()).message;
  // Stops on a mismatch, so that *c.user below is read only when it holds a value.
  ASSERT_EQ(split->userinfo.has_value(), c.user.has_value());
  if (split->userinfo) {
    EXPECT_EQ(split->userinfo->user, *c.user);
    EXPECT_EQ(Owned(split->userinfo->password), c.password);
  }
  EXPECT_EQ(split->host, c.host);
  EXPECT_EQ(split->ip_literal, c.ip_literal);
  EXPECT_EQ(Owned(split->port), c.port);
}

INSTANTIATE_TEST_SUITE_P(, SplitAuthorityTest, testing::ValuesIn(kAuthorityCases),
                         [](const auto& test) { return test.param.name; });

struct FaultCase {
  std::string name;
  std::string text;
  UriFault fault;

  friend void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.text);
  }
};

const FaultCase kFaultCases[] = {
    {"ColonFirst", "://h", UriFault::kMissingScheme},
    {"ColonAlone", ":", UriFault::kMissingScheme},
    {"DigitFirst", "1http://h", UriFault::kColonInFirstSegment},
    {"SpaceInScheme", "am qp://h", UriFault::kColonInFirstSegment},
    {"EscapeInScheme", "am%71p://h", UriFault::kColonInFirstSegment},
    {"UnclosedBracket", "x://u:p@[::1/v", UriFault::kUnclosedBracket},
    {"UnclosedBracketWithPort", "x://[::1:5672", UriFault::kUnclosedBracket},
    {"TextAfterBracket", "x://[::1]x", UriFault::kTextAfterBracket},
    {"SecondClosingBracket", "x://[::1]]", UriFault::kTextAfterBracket},
    {"TextBeforePort", "x://[::1]x:1", UriFault::kTextAfterBracket},
};

// The first fault of the whole text, authority included.
std::optional<UriFault> FaultOf(std::string_view text) {
  const UriResult<UriParts> parts = SplitUri(text);
  if (!parts) return parts.error();
  // Without an authority there are no brackets to check, so a text that has split has no fault
  // left to find.
  if (!parts->authority) return std::nullopt;
  const UriResult<UriAuthority> authority = SplitAuthority(*parts->authority);
  if (!authority) return authority.error();
  return std::nullopt;
}

class UriFaultTest : public testing::TestWithParam<FaultCase> {};

// A text without a fault gives std::nullopt, which equals no UriFault, so a fault that goes
// unnoticed fails here too.
TEST_P(UriFaultTest, NamesTheFault) { EXPECT_EQ(FaultOf(GetParam().text), GetParam().fault); }

INSTANTIATE_TEST_SUITE_P(, UriFaultTest, testing::ValuesIn(kFaultCases),
                         [](const auto& test) { return test.param.name; });

// Leading zeros do not count against the range: the twenty characters of "00000000000000000080"
// still give 80, so a limit on length would be wrong. "0" is a number, while "" is none. 65536
// would wrap to 0 in 16 bits.
TEST(UriPortNumberTest, DigitsOnlyUpTo65535) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},
      {"5672", 5672},
      {"65535", 65535},
      {"005673", 5673},
      {"000", 0},
      {"00000000000000000080", 80},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"100000", std::nullopt},
      {"4294967297", std::nullopt},  // 2^32 + 1, which wraps to 1 in 32 bits
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [digits, number] : cases) EXPECT_EQ(UriPortNumber(digits), number) << digits;
}

// The bytes from 0x80 up must pass. Where char is signed they are negative, so a plain comparison
// with the space would take them for control characters. 0x1f and 0x7f are the edges that must be
// caught.
TEST(HasControlCharacterTest, BelowSpaceAndDeleteOnly) {
  // The row with a NUL gives its length, five characters and the NUL, because a string built from
  // the bare literal would end before it.
  const std::pair<std::string, bool> cases[] = {
      {"x://h/v", false}, {"x://h/a b", false}, {"x://\xC3\xA9\xFF", false},       {"", false},
      {"x://h/\n", true}, {"\tx://h", true},    {std::string("x://h\0", 6), true}, {"x\x7f", true},
      {"x\x1f", true},
  };
  for (const auto& [text, control] : cases) {
    EXPECT_EQ(HasControlCharacter(text), control) << testing::PrintToString(text);
  }
}

struct EscapeCase {
  std::string name;
  std::string text;
  // The decoded text, or where the first bad escape stands.
  std::variant<std::string, std::size_t> expected;

  friend void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.text);
  }
};

// Positions count bytes of the encoded text and point at the "%": in "%41%4" the good escape takes
// 0 to 2, so the bad one stands at 3. Decoding is a single pass, so "%2541" becomes "%41" and not
// "A".
const EscapeCase kEscapeCases[] = {
    {"NoEscape", "a+b", std::string("a+b")},
    {"Empty", "", std::string()},
    {"EitherCase", "%2f%2F%aB", std::string("//\xAB")},
    {"Utf8", "%e2%82%AC", std::string("\xE2\x82\xAC")},
    {"NulKept", "a%00b", std::string("a\0b", 3)},
    {"DecodedPercentIsData", "%2541", std::string("%41")},
    {"LonePercent", "%", std::size_t{0}},
    {"CutShort", "ab%4", std::size_t{2}},
    {"NotHex", "a%zz", std::size_t{1}},
    {"OneDigitThenHex", "%4g%41", std::size_t{0}},
    {"PercentAsFirstDigit", "%%41", std::size_t{0}},
    {"BadAfterGood", "%41%4", std::size_t{3}},
};

class PercentEscapeTest : public testing::TestWithParam<EscapeCase> {};

// Holds the two functions to one another: PercentDecode() gives a text exactly where
// FindBadEscape() finds nothing. The alternative held by `expected` picks the branch.
TEST_P(PercentEscapeTest, DecodesOrFindsTheBadEscape) {
  const EscapeCase& c = GetParam();
  if (const auto* decoded = std::get_if<std::string>(&c.expected)) {
    EXPECT_EQ(PercentDecode(c.text), *decoded);
    EXPECT_EQ(FindBadEscape(c.text), std::nullopt);
  } else {
    EXPECT_EQ(PercentDecode(c.text), std::nullopt);
    EXPECT_EQ(FindBadEscape(c.text), std::get<std::size_t>(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(, PercentEscapeTest, testing::ValuesIn(kEscapeCases),
                         [](const auto& test) { return test.param.name; });

TEST(HasAtAfterAuthorityTest, OnlyAnAtOutsideTheAuthority) {
  const std::pair<std::string, bool> cases[] = {
      {"x://u:p@h/v", false}, {"x://u@v@h", false}, {"x://h/a@b", true},     {"x://h?a@b", true},
      {"x://h#a@b", true},    {"x:u:p@h", true},    {"x://u:1/2@h/v", true}, {"x://u:1?2@h", true},
  };
  for (const auto& [text, at_after] : cases) {
    const UriResult<UriParts> parts = SplitUri(text);
    ASSERT_TRUE(parts.has_value()) << text;
    EXPECT_EQ(HasAtAfterAuthority(*parts), at_after) << text;
  }
}

struct RedactCase {
  std::string name;
  std::string text;
  std::string redacted;  // with "<>" for what may be user information

  friend void PrintTo(const RedactCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.text);
  }
};

const RedactCase kRedactCases[] = {
    {"UserAndPassword", "x://u:p@h:1/v", "x://<>h:1/v"},
    {"NoUserinfo", "x://h:1/v?q#f", "x://h:1/v?q#f"},
    {"Empty", "", ""},
    {"RawSlashInPassword", "x://u:p/q@h/v", "x://<>h/v"},
    {"RawHashAndQuestionMark", "x://u:p#q?r@h", "x://<>h"},
    {"RawAt", "x://u:p@q@h", "x://<>h"},
    {"WithoutSlashes", "x:u:p@h", "x:<>h"},
    {"WithoutScheme", "//u:p@h", "//<>h"},
    // What stands before the first ":" reads as a scheme: only the user
    // name shows, which both protocols then refuse as their scheme.
    {"UserTakenForScheme", "u:p@h", "u:<>h"},
    {"NeitherSchemeNorSlashes", "u@h", "<>h"},
    // A text that does not split still has nothing of its password shown.
    {"NoValidScheme", "1x://u:p@h", "<>h"},
    {"UnclosedBracket", "x://u:p@[::1", "x://<>[::1"},
    {"AtInPathCostsDetailOnly", "x://h/a@b", "x://<>b"},
};

class RedactUserinfoTest : public testing::TestWithParam<RedactCase> {};

// No input contains "<>", so a result equal to its input means that nothing was replaced, and
// MayCarryUserinfo() must then say false.
TEST_P(RedactUserinfoTest, ReplacesUpToTheLastAt) {
  const RedactCase& c = GetParam();
  EXPECT_EQ(RedactUserinfo(c.text, "<>"), c.redacted);
  EXPECT_EQ(MayCarryUserinfo(c.text), c.redacted != c.text);
}

INSTANTIATE_TEST_SUITE_P(, RedactUserinfoTest, testing::ValuesIn(kRedactCases),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace support

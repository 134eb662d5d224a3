#include "rabbitmq/uri.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rabbitmq {
namespace {

// Every rejected URI carries this password, so that a message quoting any
// part of it shows up. The stem catches quotes of a password cut short by a
// raw delimiter.
constexpr std::string_view kSecret = "Sekr3tPw";
constexpr std::string_view kSecretStem = "Sekr";

const std::string kWhitespace = "URI must not contain whitespace";
const std::string kBadScheme = "AMQP scheme must be either 'amqp://' or 'amqps://'";
const std::string kBadPort = "AMQP URI: port is not a decimal number from 0 to 65535";
const std::string kEmptyHostInList = "AMQP URI: empty host in the list of brokers";
const std::string kAtAfterHost =
    "AMQP URI: '@' after the host; '@', '/', '?' and '#' in a user name or password must be "
    "percent-encoded";

std::string BadEscapeIn(std::string_view part) {
  return "AMQP URI: malformed percent escape in the " + std::string(part);
}

std::string NulIn(std::string_view part) {
  return "AMQP URI: the " + std::string(part) + " contains a NUL byte (%00)";
}

struct AcceptCase {
  std::string name;
  std::string text;
  Uri expected;

  friend void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.text);
  }
};

Uri Amqp(std::string host, int port, std::string vhost) {
  return {.tls = false,
          .host = std::move(host),
          .port = port,
          .vhost = std::move(vhost),
          .user = std::nullopt,
          .password = std::nullopt};
}

Uri Amqps(std::string host, int port, std::string vhost) {
  Uri uri = Amqp(std::move(host), port, std::move(vhost));
  uri.tls = true;
  return uri;
}

Uri WithCredentials(std::optional<std::string> user, std::optional<std::string> password) {
  Uri uri = Amqp("broker", 5672, "/");
  uri.user = std::move(user);
  uri.password = std::move(password);
  return uri;
}

const AcceptCase kAcceptCases[] = {
    // Scheme, host and port.
    {"EveryPartGiven",
     "amqp://kelbix:pw@broker.example:5673/box",
     {.tls = false,
      .host = "broker.example",
      .port = 5673,
      .vhost = "box",
      .user = "kelbix",
      .password = "pw"}},
    {"AmqpDefaults", "amqp://broker", Amqp("broker", 5672, "/")},
    {"AmqpsDefaultPort", "amqps://broker", Amqps("broker", 5671, "/")},
    {"SchemeInAnyCase", "AmQpS://broker/", Amqps("broker", 5671, "/")},
    {"ColonWithoutPortMeansDefault", "amqps://broker:/", Amqps("broker", 5671, "/")},
    {"LargestPort", "amqp://broker:65535", Amqp("broker", 65535, "/")},
    {"PortWithLeadingZeros", "amqp://broker:005673", Amqp("broker", 5673, "/")},
    {"EmptyHostIsLocalhost", "amqp://:5673/box", Amqp("localhost", 5673, "box")},
    {"EncodedHost", "amqp://bro%6Ber", Amqp("broker", 5672, "/")},
    {"Ipv6HostAndPort", "amqp://[::1]:5673/box", Amqp("::1", 5673, "box")},
    {"Ipv6HostDefaultPort", "amqp://[2001:db8::1]", Amqp("2001:db8::1", 5672, "/")},
    {"Ipv6ZoneIsDecoded", "amqp://[fe80::1%25eth0]/", Amqp("fe80::1%eth0", 5672, "/")},
    // Virtual host, including the slash runs after an empty authority.
    {"TrailingSlashIsDefaultVhost", "amqp://broker/", Amqp("broker", 5672, "/")},
    {"EncodedSlashVhost", "amqp://broker/%2f", Amqp("broker", 5672, "/")},
    {"RawAndEncodedSlashesInVhost", "amqp://broker/a/b%2Fc", Amqp("broker", 5672, "a/b/c")},
    {"DoubleSlashPathKeepsOne", "amqp://broker//", Amqp("broker", 5672, "/")},
    {"ThreeSlashRuleNeedsEmptyAuthority", "amqp://broker///box", Amqp("broker", 5672, "//box")},
    {"EmptyAuthority", "amqp:///", Amqp("localhost", 5672, "/")},
    {"EmptyAuthorityWithVhost", "amqp:///box", Amqp("localhost", 5672, "box")},
    {"EmptyAuthorityTwoSlashPath", "amqp:////box", Amqp("localhost", 5672, "/box")},
    {"EmptyAuthorityThreeSlashPath", "amqp://///box", Amqp("localhost", 5672, "box")},
    {"EmptyAuthorityThreeSlashesAlone", "amqp://///", Amqp("localhost", 5672, "/")},
    {"EmptyAuthorityFourSlashPath", "amqp://////box", Amqp("localhost", 5672, "/box")},
    {"SchemeAlone", "amqp:", Amqp("localhost", 5672, "/")},
    {"AbsolutePathWithoutAuthority", "amqp:/box", Amqp("localhost", 5672, "box")},
    {"RootlessPathWithoutAuthority", "amqp:box", Amqp("localhost", 5672, "box")},
    {"QueryAndFragmentIgnored", "amqp://broker/box?heartbeat=5#top", Amqp("broker", 5672, "box")},
    {"QueryIsNotChecked", "amqp://broker?x=%zz[", Amqp("broker", 5672, "/")},
    {"QuestionMarkInFragment", "amqp://broker/box#a?b", Amqp("broker", 5672, "box")},
    // User information.
    {"NoUserinfo", "amqp://broker", WithCredentials(std::nullopt, std::nullopt)},
    {"UserWithoutPassword", "amqp://kelbix@broker", WithCredentials("kelbix", std::nullopt)},
    {"EmptyPassword", "amqp://kelbix:@broker", WithCredentials("kelbix", "")},
    {"EmptyUserinfo", "amqp://@broker", WithCredentials("", std::nullopt)},
    {"EmptyUserAndPassword", "amqp://:@broker", WithCredentials("", "")},
    {"PasswordKeepsLaterColons", "amqp://kelbix:a:b@broker", WithCredentials("kelbix", "a:b")},
    {"LastAtEndsUserinfo", "amqp://ke@lbix:p@ss@broker", WithCredentials("ke@lbix", "p@ss")},
    {"EncodedDelimiters", "amqp://%3a:%40%3A%2F%3F%23%25@broker", WithCredentials(":", "@:/?#%")},
    {"PlusIsNotSpace", "amqp://a+b:c+d@broker", WithCredentials("a+b", "c+d")},
    {"Utf8Escapes", "amqp://%C3%A9:%e2%82%ac@broker", WithCredentials("\xC3\xA9", "\xE2\x82\xAC")},
    {"NonUtf8Escapes", "amqp://%FF:%01%80@broker", WithCredentials("\xFF", "\x01\x80")},
    {"RawNonAsciiBytes", "amqp://\xC3\xA9:\xFF@broker", WithCredentials("\xC3\xA9", "\xFF")},
    {"UserinfoWithIpv6Host",
     "amqps://kelbix:pw@[::1]:1/box",
     {.tls = true, .host = "::1", .port = 1, .vhost = "box", .user = "kelbix", .password = "pw"}},
    // Several brokers: each with its own port or the scheme's.
    {"SeveralHosts",
     "amqp://kelbix:pw@h1:5673,h2,[::1]:5674/box",
     {.tls = false,
      .host = "h1",
      .port = 5673,
      .vhost = "box",
      .user = "kelbix",
      .password = "pw",
      .more_hosts = {{"h2", 5672}, {"::1", 5674}}}},
    {"SeveralHostsTakeTheAmqpsPort",
     "amqps://h1,h2:",
     {.tls = true,
      .host = "h1",
      .port = 5671,
      .vhost = "/",
      .user = std::nullopt,
      .password = std::nullopt,
      .more_hosts = {{"h2", 5671}}}},
    {"CommaInPasswordStaysThere",
     "amqp://u:a,b@h1,h2",
     {.tls = false,
      .host = "h1",
      .port = 5672,
      .vhost = "/",
      .user = "u",
      .password = "a,b",
      .more_hosts = {{"h2", 5672}}}},
    {"ListedHostIsDecoded",
     "amqp://h1,bro%6Ber/",
     {.tls = false,
      .host = "h1",
      .port = 5672,
      .vhost = "/",
      .user = std::nullopt,
      .password = std::nullopt,
      .more_hosts = {{"broker", 5672}}}},
};

class ParseUriAcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(ParseUriAcceptTest, GivesConnectionSettings) {
  const AcceptCase& c = GetParam();
  const support::Result<Uri> uri = ParseUri(c.text);
  ASSERT_TRUE(uri.has_value()) << uri.error().message;
  EXPECT_EQ(uri->tls, c.expected.tls);
  EXPECT_EQ(uri->host, c.expected.host);
  EXPECT_EQ(uri->port, c.expected.port);
  EXPECT_EQ(uri->more_hosts, c.expected.more_hosts);
  EXPECT_EQ(uri->vhost, c.expected.vhost);
  EXPECT_EQ(uri->user, c.expected.user);
  EXPECT_EQ(uri->password, c.expected.password);
}

INSTANTIATE_TEST_SUITE_P(, ParseUriAcceptTest, testing::ValuesIn(kAcceptCases),
                         [](const auto& test) { return test.param.name; });

struct RejectCase {
  std::string name;
  std::string text;
  std::string message;

  friend void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.text);
  }
};

const RejectCase kRejectCases[] = {
    // Whitespace is judged before anything else, the scheme next.
    {"SpaceInPassword", "amqp://u:Sekr3t Pw@broker/", kWhitespace},
    {"LeadingSpace", " amqp://u:Sekr3tPw@broker", kWhitespace},
    {"TrailingNewline", "amqp://u:Sekr3tPw@broker\n", kWhitespace},
    {"TabInVhost", "amqp://u:Sekr3tPw@broker/a\tb", kWhitespace},
    {"SpaceBeforeSchemeCheck", "http://u:Sekr3tPw@bro ker", kWhitespace},
    {"HttpScheme", "http://u:Sekr3tPw@broker", kBadScheme},
    {"SchemeWithSuffix", "amqpx://u:Sekr3tPw@broker", kBadScheme},
    {"SchemeMissing", "//u:Sekr3tPw@broker", kBadScheme},
    {"HostTakenForScheme", "u:Sekr3tPw@broker", kBadScheme},
    {"NoColonAtAll", "Sekr3tPw", kBadScheme},
    {"Empty", "", kBadScheme},
    {"SchemeCheckedBeforeEscapes", "http://u:Sekr3tPw%zz@broker", kBadScheme},
    {"ControlCharacter", "amqp://u:Sekr3tPw@broker/\x01", "AMQP URI: contains a control character"},
    {"DeleteCharacter", "amqp://u:Sekr3tPw\x7f@broker", "AMQP URI: contains a control character"},
    // Port.
    {"PortNotANumber", "amqp://u:Sekr3tPw@broker:x/box", kBadPort},
    {"PortWithPlus", "amqp://u:Sekr3tPw@broker:+5672", kBadPort},
    {"PortNegative", "amqp://u:Sekr3tPw@broker:-1", kBadPort},
    {"PortJustAboveRange", "amqp://u:Sekr3tPw@broker:65536", kBadPort},
    {"PortAboveInt32", "amqp://u:Sekr3tPw@broker:2147483648", kBadPort},
    {"PortFarAboveRange", "amqp://u:Sekr3tPw@broker:99999999999999999999", kBadPort},
    {"PortWithTrailingText", "amqp://u:Sekr3tPw@broker:5672x", kBadPort},
    {"Ipv6WithoutBrackets", "amqp://u:Sekr3tPw@::1/", kBadPort},
    // Without "@host" the password stands where the port goes.
    {"ForgottenHostLeavesPasswordAsPort", "amqp://guest:Sekr3tPw/box", kBadPort},
    {"RawSlashCutsPasswordIntoPort", "amqp://u:Sekr/3tPw@broker/box", kBadPort},
    // An unescaped password of digits: "guest" would be dialled as the host.
    {"ForgottenHostLeavesDigitsAsPort", "amqp://guest:20240607", kBadPort},
    {"RawSlashCutsDigitsIntoPort", "amqp://u:1234/Sekr3tPw@broker/box", kAtAfterHost},
    {"RawQuestionMarkCutsDigitsIntoPort", "amqp://u:1234?Sekr3tPw@broker", kAtAfterHost},
    {"RawHashCutsDigitsIntoPort", "amqp://u:1234#Sekr3tPw@broker", kAtAfterHost},
    {"AtInVhost", "amqp://broker/Sekr3tPw@box", kAtAfterHost},
    {"AtInQuery", "amqp://broker?u:Sekr3tPw@other", kAtAfterHost},
    {"AtWithoutAuthority", "amqp:u:Sekr3tPw@broker", kAtAfterHost},
    // The client library takes C strings: a NUL would cut the value short.
    {"NulInPassword", "amqp://u:Sekr3tPw%00tail@broker", NulIn("password")},
    {"NulInUser", "amqp://Sekr3t%00Pw:x@broker", NulIn("user name")},
    {"NulInHost", "amqp://u:Sekr3tPw@broker%00.evil", NulIn("host")},
    {"NulInVhost", "amqp://u:Sekr3tPw@broker/box%00", NulIn("virtual host")},
    // Percent escapes.
    {"BadEscapeInPassword", "amqp://u:Sekr3tPw%G1@broker", BadEscapeIn("password")},
    {"LonePercentInPassword", "amqp://u:Sekr3t%Pw@broker", BadEscapeIn("password")},
    {"BadEscapeInUser", "amqp://%zz:Sekr3tPw@broker", BadEscapeIn("user name")},
    {"BadEscapeInHost", "amqp://u:Sekr3tPw@bro%kr", BadEscapeIn("host")},
    {"TruncatedEscapeInVhost", "amqp://u:Sekr3tPw@broker/box%4", BadEscapeIn("virtual host")},
    {"TrailingPercentInVhost", "amqp://u:Sekr3tPw@broker/box%", BadEscapeIn("virtual host")},
    // Brackets.
    {"UnclosedBracket", "amqp://u:Sekr3tPw@[::1/box", "AMQP URI: missing ']' after the IPv6 host"},
    {"TextAfterBracket", "amqp://u:Sekr3tPw@[::1]x",
     "AMQP URI: unexpected text after the IPv6 host"},
    {"BracketedName", "amqp://u:Sekr3tPw@[broker]",
     "AMQP URI: host in brackets is not an IPv6 address"},
    {"EmptyBrackets", "amqp://u:Sekr3tPw@[]:5672",
     "AMQP URI: host in brackets is not an IPv6 address"},
    {"StrayBracket", "amqp://u:Sekr3tPw@bro]ker",
     "AMQP URI: '[' or ']' in a host that is not in brackets"},
    // A list of brokers: every one is judged as the first is, and none may be empty.
    {"EmptyHostInList", "amqp://u:Sekr3tPw@h1,,h2", kEmptyHostInList},
    {"TrailingCommaInList", "amqp://u:Sekr3tPw@h1,/box", kEmptyHostInList},
    {"EmptyFirstHostInList", "amqp://u:Sekr3tPw@,h2", kEmptyHostInList},
    {"PortAloneInList", "amqp://u:Sekr3tPw@h1,:5673", kEmptyHostInList},
    {"BadPortInList", "amqp://u:Sekr3tPw@h1,h2:x", kBadPort},
    {"PortAboveRangeInList", "amqp://u:Sekr3tPw@h1,h2:65536", kBadPort},
    {"BadPortOfFirstInList", "amqp://u:Sekr3tPw@h1:x,h2", kBadPort},
    {"ForgottenHostBeforeList", "amqp://guest:Sekr3tPw,h2/box", kBadPort},
    {"BadEscapeInListedHost", "amqp://u:Sekr3tPw@h1,bro%kr", BadEscapeIn("host")},
    {"NulInListedHost", "amqp://u:Sekr3tPw@h1,broker%00.evil", NulIn("host")},
    {"StrayBracketInList", "amqp://u:Sekr3tPw@h1,bro]ker",
     "AMQP URI: '[' or ']' in a host that is not in brackets"},
    {"UnclosedBracketInList", "amqp://u:Sekr3tPw@h1,[::1/box",
     "AMQP URI: missing ']' after the IPv6 host"},
};

class ParseUriRejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(ParseUriRejectTest, GivesReasonWithoutPassword) {
  const RejectCase& c = GetParam();
  const support::Result<Uri> uri = ParseUri(c.text);
  ASSERT_FALSE(uri.has_value());
  EXPECT_EQ(uri.error().message, c.message);
  EXPECT_EQ(uri.error().message.find(kSecretStem), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, ParseUriRejectTest, testing::ValuesIn(kRejectCases),
                         [](const auto& test) { return test.param.name; });

struct RedactCase {
  std::string name;
  std::string text;
  std::string redacted;
};

const RedactCase kRedactCases[] = {
    {"DropsUserAndPassword", "amqp://u:Sekr3tPw@broker:x/box", "amqp://broker:x/box"},
    {"DropsUserAlone", "amqps://kelbix@broker/box", "amqps://broker/box"},
    {"KeepsUriWithoutUserinfo", "amqp://broker:5672/box?x#y", "amqp://broker:5672/box?x#y"},
    {"KeepsUserlessIpv6", "amqp://[::1]:5672/", "amqp://[::1]:5672/"},
    {"PasswordWithRawSlash", "amqp://u:Sekr/3tPw@broker/box", "amqp://broker/box"},
    {"PasswordWithRawHashAndQuestion", "amqp://u:Se#kr?3tPw@broker", "amqp://broker"},
    {"PasswordWithRawAt", "amqp://u:Sekr@3tPw@broker", "amqp://broker"},
    {"WithoutSlashes", "amqp:u:Sekr3tPw@broker", "amqp:broker"},
    {"WithoutScheme", "//u:Sekr3tPw@broker", "//broker"},
    {"AtInVhostCostsDetailOnly", "amqp://broker/a@b", "amqp://b"},
    {"KeepsEveryBroker", "amqp://u:Sekr3tPw@h1,h2:5673/box", "amqp://h1,h2:5673/box"},
};

class RedactUriTest : public testing::TestWithParam<RedactCase> {};

TEST_P(RedactUriTest, LeavesOutUserinfo) {
  EXPECT_EQ(RedactUri(GetParam().text), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(, RedactUriTest, testing::ValuesIn(kRedactCases),
                         [](const auto& test) { return test.param.name; });

// Delimiters and escape material, but no letter of the password, so that any
// occurrence of it in a message comes from the password itself. Half of the
// URIs draw on "@" and host characters alone, so that enough of them parse.
std::string RandomChunk(std::mt19937& random, std::string_view alphabet) {
  std::uniform_int_distribution<std::size_t> length(0, 8);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string chunk(length(random), ' ');
  for (char& c : chunk) c = alphabet[pick(random)];
  return chunk;
}

using Alphabets = std::array<std::string_view, 2>;
constexpr Alphabets kAlphabets = {"@:/%[]?#.af09A", "@.af09A"};
// With "," too, for lists of brokers.
constexpr Alphabets kListAlphabets = {"@:/%[]?#.,af09A", "@.,af09A"};

std::string RandomUriWithPassword(std::mt19937& random, const Alphabets& alphabets) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "amqp://", "amqps://", "AMQP:", "amqp:///", "", "http://"};
  std::uniform_int_distribution<std::size_t> pick(0, kPrefixes.size() - 1);
  const std::string_view alphabet = alphabets[std::bernoulli_distribution()(random) ? 1 : 0];
  std::string text(kPrefixes[pick(random)]);
  text += RandomChunk(random, alphabet);
  text += ':';
  text += RandomChunk(random, alphabet);
  text += kSecret;
  text += RandomChunk(random, alphabet);
  text += '@';
  text += RandomChunk(random, alphabet);
  return text;
}

// A parsed URI is dialled, and the dial's errors name its hosts: no piece of
// the password may end up there either. How many of the URIs parsed.
std::size_t ExpectPasswordNowhere(std::mt19937& random, const Alphabets& alphabets) {
  std::size_t parsed = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string text = RandomUriWithPassword(random, alphabets);
    SCOPED_TRACE(text);
    const support::Result<Uri> uri = ParseUri(text);
    if (uri) {
      ++parsed;
      EXPECT_EQ(uri->host.find(kSecretStem), std::string::npos);
      for (const UriHost& more : uri->more_hosts) {
        EXPECT_EQ(more.host.find(kSecretStem), std::string::npos);
      }
    } else {
      EXPECT_EQ(uri.error().message.find(kSecretStem), std::string::npos);
    }
    EXPECT_EQ(RedactUri(text).find(kSecretStem), std::string::npos);
  }
  return parsed;
}

TEST(UriFuzzTest, RandomUrisNeverShowThePassword) {
  std::mt19937 random(20240611);
  const std::size_t parsed = ExpectPasswordNowhere(random, kAlphabets);
  // Both outcomes must be well represented for the loop to prove anything.
  EXPECT_GT(parsed, 500u);
  EXPECT_LT(parsed, 4500u);
}

TEST(UriFuzzTest, RandomListsOfBrokersNeverShowThePassword) {
  std::mt19937 random(20270101);
  const std::size_t parsed = ExpectPasswordNowhere(random, kListAlphabets);
  EXPECT_GT(parsed, 500u);
  EXPECT_LT(parsed, 4500u);
}

}  // namespace
}  // namespace rabbitmq

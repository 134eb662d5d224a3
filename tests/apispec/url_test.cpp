#include "apispec/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace apispec {
namespace {

struct ResolveCase {
  std::string name;
  std::string reference;
  std::string expected;

  friend void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.reference; }
};

// The examples of RFC 3986 section 5.4, against its base URL.
const ResolveCase kResolveCases[] = {
    {"SiblingSegment", "g", "http://a/b/c/g"},
    {"DotSlash", "./g", "http://a/b/c/g"},
    {"TrailingSlashKept", "g/", "http://a/b/c/g/"},
    {"AbsolutePath", "/g", "http://a/g"},
    {"NetworkPath", "//g", "http://g"},
    {"QueryOnly", "?y", "http://a/b/c/d;p?y"},
    {"SegmentAndQuery", "g?y", "http://a/b/c/g?y"},
    {"FragmentOnly", "#s", "http://a/b/c/d;p?q#s"},
    {"SegmentAndFragment", "g#s", "http://a/b/c/g#s"},
    {"SemicolonSegment", ";x", "http://a/b/c/;x"},
    {"Empty", "", "http://a/b/c/d;p?q"},
    {"Dot", ".", "http://a/b/c/"},
    {"DotDot", "..", "http://a/b/"},
    {"DotDotSlash", "../", "http://a/b/"},
    {"DotDotSegment", "../g", "http://a/b/g"},
    {"TwoUp", "../..", "http://a/"},
    {"TwoUpSegment", "../../g", "http://a/g"},
    {"AboveTheRoot", "../../../g", "http://a/g"},
    {"DotInsideAbsolute", "/./g", "http://a/g"},
    {"DotDotInsideAbsolute", "/../g", "http://a/g"},
    {"DotsInsideRelative", "./g/.", "http://a/b/c/g/"},
    {"UpAndDown", "g/../h", "http://a/b/c/h"},
    {"OtherScheme", "https://x/y/../z", "https://x/z"},
};

class UrlResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(UrlResolveTest, FollowsRfc3986) {
  auto base = ParseUrl("http://a/b/c/d;p?q");
  auto reference = ParseUrl(GetParam().reference);
  ASSERT_TRUE(base.has_value()) << base.error().message;
  ASSERT_TRUE(reference.has_value()) << reference.error().message;
  EXPECT_EQ(ResolveReference(*base, *reference).String(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Examples, UrlResolveTest, ::testing::ValuesIn(kResolveCases),
                         [](const auto& test) { return test.param.name; });

TEST(UrlParseTest, SplitsEveryPart) {
  auto url = ParseUrl("HTTPS://user:pw@Cloud.Example:8443/api/v1?x=1&y=2#top");
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(url->Scheme, "https");
  EXPECT_EQ(url->Authority, "user:pw@Cloud.Example:8443");
  EXPECT_EQ(url->Host(), "Cloud.Example");
  EXPECT_EQ(url->Path, "/api/v1");
  EXPECT_EQ(url->Query, "x=1&y=2");
  EXPECT_EQ(url->Fragment, "top");
  EXPECT_EQ(url->Redacted(), "https://xxxxx@Cloud.Example:8443/api/v1?x=1&y=2#top");
}

TEST(UrlParseTest, KeepsIpv6HostsAndRelativeReferences) {
  auto ipv6 = ParseUrl("http://[::1]:8080/x");
  ASSERT_TRUE(ipv6.has_value()) << ipv6.error().message;
  EXPECT_EQ(ipv6->Host(), "::1");
  EXPECT_EQ(ipv6->String(), "http://[::1]:8080/x");

  // What an empty base URL becomes: no scheme, no host.
  auto relative = ParseUrl("/");
  ASSERT_TRUE(relative.has_value()) << relative.error().message;
  EXPECT_EQ(relative->Scheme, "");
  EXPECT_EQ(relative->Authority, std::nullopt);
  EXPECT_EQ(relative->Host(), "");
  EXPECT_EQ(relative->String(), "/");
}

TEST(UrlParseTest, WritesCharactersAPathCannotCarryAsEscapes) {
  auto url = ParseUrl("http://h/a b/%41\"c\"");
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(url->String(), "http://h/a%20b/%41%22c%22");
}

struct ParseErrorCase {
  std::string name;
  std::string text;
  std::string expected;

  friend void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.text; }
};

const ParseErrorCase kParseErrorCases[] = {
    {"PortNotNumeric", "http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
    {"BadEscapeInPath", "http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
    {"EscapeCutShort", "http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
    {"BadEscapeInQuery", "http://h/?q=%", R"(parse "http://h/?q=%": invalid URL escape "%")"},
    {"MissingScheme", "://h/", R"(parse "://h/": missing protocol scheme)"},
    {"ColonInFirstSegment", "1http://h/",
     R"(parse "1http://h/": first path segment in URL cannot contain colon)"},
    {"ControlCharacter", "http://h/\n",
     R"(parse "http://h/\n": invalid control character in URL)"},
    {"SpaceInHost", "http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
    {"UnclosedIpv6", "http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
    // Only ":port" may follow the IPv6 literal, as for broker URIs: the
    // host was once taken up to a later ']' ("::1]").
    {"TextAfterIpv6", "http://[::1]x/", R"(parse "http://[::1]x/": missing ']' in host)"},
    {"SecondBracketAfterIpv6", "http://[::1]]/", R"(parse "http://[::1]]/": missing ']' in host)"},
    {"PortAboveRange", "http://h:65536/",
     R"(parse "http://h:65536/": invalid port ":65536" after host)"},
    // With user information in the text, nothing of it is quoted: neither in
    // the URL nor in the reason, even when a raw delimiter in the password
    // ends the authority early and leaves its pieces where the port goes.
    {"BadEscapeInPassword", "https://box:pa%ss@api.example.com/v1",
     R"(parse "https://xxxxx@api.example.com/v1": invalid URL escape)"},
    {"SlashInPassword", "https://box:pa/ss@api.example.com/v1",
     R"(parse "https://xxxxx@api.example.com/v1": invalid port after host)"},
    {"HashInPassword", "https://box:pa#ss@api.example.com/",
     R"(parse "https://xxxxx@api.example.com/": invalid port after host)"},
    {"ControlCharacterInPassword", "https://box:pa\nss@h/",
     R"(parse "https://xxxxx@h/": invalid control character in URL)"},
};

class UrlParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(UrlParseErrorTest, NamesTheProblem) {
  auto url = ParseUrl(GetParam().text);
  ASSERT_FALSE(url.has_value()) << url->String();
  EXPECT_EQ(url.error().message, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, UrlParseErrorTest, ::testing::ValuesIn(kParseErrorCases),
                         [](const auto& test) { return test.param.name; });

TEST(RedactUrlTextTest, MasksEverythingUpToTheLastAt) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://box:pa%ss@api.example.com/v1", "https://xxxxx@api.example.com/v1"},
      {"https://user@h/", "https://xxxxx@h/"},
      {"https://box:12/ss@h/v1", "https://xxxxx@h/v1"},
      {"https:box:pw@h", "https:xxxxx@h"},
      {"//box:pw@h/", "//xxxxx@h/"},
      {"https://h/v1", "https://h/v1"},
      {"", ""},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(RedactUrlText(text), redacted) << text;
}

TEST(IsLoopbackHostTest, OnlyLoopbackAddressesAndLocalhost) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"localhost", true},
      {"LocalHost", true},
      {"127.evil.example", false},
      {"127.0.0.1.example", false},
      {"127.0.0.1x", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"api.example.com", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
}

TEST(EscapePathSegmentTest, LeavesUnreservedAloneAndEscapesTheRest) {
  EXPECT_EQ(EscapePathSegment("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(EscapePathSegment("a.b_c~d"), "a.b_c~d");
  EXPECT_EQ(EscapePathSegment("a/b c?%"), "a%2Fb%20c%3F%25");
}

}  // namespace
}  // namespace apispec

// The event filter: rule text, unanchored Perl-like patterns, and the rules'
// and-within, or-between logic.
#include "udev/matcher.hpp"

#include <gtest/gtest.h>

namespace udev {
namespace {

// Two rules that differ only in device type; matching either one is enough.
constexpr std::string_view kRules =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}}]})";

// The device path is the same for every event, so only the action and the properties can decide a
// case.
Event With(std::string action, std::map<std::string, std::string, std::less<>> properties) {
  return Event{std::move(action), "/devices/x", std::move(properties)};
}

TEST(Matcher, AdmitsWhatSomeRuleMatchesAnywhereInTheText) {
  auto matcher = Matcher::Parse(kRules);
  ASSERT_TRUE(matcher) << matcher.error().message;
  // The second rule lets "HELP" in because LP occurs at its end, while "lp" differs in case and
  // matches neither rule.
  const struct {
    Event event;
    bool admitted;
  } cases[] = {
      {With("add", {{"DEVICETYPE", "LP"}}), true},
      {With("add", {{"DEVICETYPE", "HID"}}), true},
      {With("add", {{"DEVICETYPE", "HIDRAW"}}), true},  // unanchored
      {With("add", {{"DEVICETYPE", "HELP"}}), true},
      {With("add", {{"DEVICETYPE", "lp"}}), false},  // case counts
      {With("add", {{"DEVICETYPE", ""}}), false},
      {With("add", {{"OTHER", "LP"}}), false},  // a missing property fails the rule
      {With("remove", {{"DEVICETYPE", "LP"}}), false},
      {With("change", {{"DEVICETYPE", "HID"}}), false},
      {With("ADD", {{"DEVICETYPE", "LP"}}), false},
      {With("readd", {{"DEVICETYPE", "LP"}}), true},  // "add" occurs in it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matcher->Admits(c.event), c.admitted)
        << c.event.action << " " << c.event.Property("DEVICETYPE");
  }
}

// Anchors make the patterns exact, and each refused event misses in one place: "04B8" has a
// capital outside [0-9a-f], the next lacks VENDORID, and "LPX" runs past the end anchor.
TEST(Matcher, EveryPropertyOfARuleMustMatch) {
  auto matcher = Matcher::Parse(
      R"({"rules": [{"action": "^add$", "env": {"DEVICETYPE": "^LP$", "VENDORID": "^[0-9a-f]{4}$"}}]})");
  ASSERT_TRUE(matcher) << matcher.error().message;
  EXPECT_TRUE(matcher->Admits(With("add", {{"DEVICETYPE", "LP"}, {"VENDORID", "04b8"}})));
  EXPECT_FALSE(matcher->Admits(With("add", {{"DEVICETYPE", "LP"}, {"VENDORID", "04B8"}})));
  EXPECT_FALSE(matcher->Admits(With("add", {{"DEVICETYPE", "LP"}})));
  EXPECT_FALSE(matcher->Admits(With("add", {{"DEVICETYPE", "LPX"}, {"VENDORID", "04b8"}})));
}

// An absent condition counts as met, but an empty rule list has no rule that could match and so
// admits nothing.
TEST(Matcher, RulesWithoutActionOrEnvTakeAnything) {
  auto any_action = Matcher::Parse(R"({"rules": [{"env": {"DEVICETYPE": "LP"}}]})");
  ASSERT_TRUE(any_action);
  EXPECT_TRUE(any_action->Admits(With("remove", {{"DEVICETYPE", "LP"}})));
  auto none = Matcher::Parse(R"({"rules": []})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Admits(With("add", {{"DEVICETYPE", "LP"}})));
}

// Goes from text that is not JSON, through JSON of the wrong shape, to patterns that do not
// compile: an unclosed group and a reversed range.
TEST(Matcher, RefusesRuleTextsThatDoNotParse) {
  for (const char* text :
       {"", "{", "[]", R"({"rules": {}})", R"({"rules": [1]})", R"({"rules": [{"action": 5}]})",
        R"({"rules": [{"env": []}]})", R"({"rules": [{"env": {"A": null}}]})",
        R"({"rules": [{"action": "("}]})", R"({"rules": [{"env": {"A": "[z-a]"}}]})"}) {
    auto matcher = Matcher::Parse(text);
    EXPECT_FALSE(matcher) << text;
    // The error may be read only when there is one; on a parsed matcher that access would be
    // undefined behaviour.
    if (!matcher) {
      EXPECT_FALSE(matcher.error().message.empty()) << text;
    }
  }
}

TEST(Matcher, LongAndHostileValuesNeitherCrashNorHang) {
  // A backtracking-heavy pattern against a long property value: the match
  // limit ends it as no match instead of exhausting the stack or the CPU.
  auto matcher = Matcher::Parse(R"({"rules": [{"env": {"V": "(a+)+b"}}]})");
  ASSERT_TRUE(matcher);
  // With no b in the text the match must fail, yet the nested repeats can split 100000 letters in
  // exponentially many ways.
  EXPECT_FALSE(matcher->Admits(With("add", {{"V", std::string(100000, 'a')}})));
  auto simple = Matcher::Parse(R"({"rules": [{"env": {"V": "LP"}}]})");
  ASSERT_TRUE(simple);
  // Length alone must not count as a failed match: here LP follows 1048576 other characters and
  // still has to be found.
  EXPECT_TRUE(simple->Admits(With("add", {{"V", std::string(1 << 20, 'x') + "LP"}})));
}

}  // namespace
}  // namespace udev

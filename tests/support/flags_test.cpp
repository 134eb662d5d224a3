#include "support/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

constexpr std::string_view kUsage = "Usage of ./kelbix:\n  -v\toutput log to stdout\n";

std::string WithUsage(std::string_view complaint) {
  return std::string(complaint) + "\n" + std::string(kUsage);
}

struct FlagCase {
  std::string name;
  std::vector<std::string> args;
  FlagOutcome outcome = FlagOutcome::kParsed;
  bool verbose = false;
  std::string diagnostics;
  std::vector<std::string> rest;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

FlagCase Parsed(std::string name, std::vector<std::string> args, bool verbose,
                std::vector<std::string> rest = {}) {
  return {std::move(name), std::move(args), FlagOutcome::kParsed, verbose, "", std::move(rest)};
}

FlagCase Help(std::string name, std::vector<std::string> args) {
  return {std::move(name), std::move(args), FlagOutcome::kHelp, false, std::string(kUsage), {}};
}

FlagCase Rejected(std::string name, std::vector<std::string> args, std::string_view complaint) {
  return {std::move(name), std::move(args), FlagOutcome::kError, false, WithUsage(complaint), {}};
}

std::vector<FlagCase> SpellingCases() {
  std::vector<FlagCase> cases;
  const std::vector<std::pair<std::string, std::string>> on = {
      {"1", "One"},     {"t", "LowerT"},       {"T", "UpperT"},
      {"TRUE", "TRUE"}, {"true", "LowerTrue"}, {"True", "CapitalTrue"}};
  const std::vector<std::pair<std::string, std::string>> off = {
      {"0", "Zero"},      {"f", "LowerF"},         {"F", "UpperF"},
      {"FALSE", "FALSE"}, {"false", "LowerFalse"}, {"False", "CapitalFalse"}};
  for (const auto& [value, label] : on) {
    cases.push_back(Parsed("On" + label, {"-v=" + value}, true));
  }
  // Switched on first, so that each spelling visibly switches it off again.
  for (const auto& [value, label] : off) {
    cases.push_back(Parsed("Off" + label, {"-v", "--v=" + value}, false));
  }
  return cases;
}

std::vector<FlagCase> AllCases() {
  std::vector<FlagCase> cases = {
      Parsed("NoArguments", {}, false),
      Parsed("SingleDash", {"-v"}, true),
      Parsed("DoubleDash", {"--v"}, true),
      Parsed("SeparateWordIsNeverTheValue", {"-v", "false"}, true, {"false"}),
      Parsed("StopsAtFirstNonFlag", {"-v", "extra", "-x"}, true, {"extra", "-x"}),
      Parsed("FlagAfterNonFlagIsIgnored", {"extra", "-v"}, false, {"extra", "-v"}),
      Parsed("LoneDashIsNonFlag", {"-", "-v"}, false, {"-", "-v"}),
      Parsed("EmptyArgumentIsNonFlag", {"", "-v"}, false, {"", "-v"}),
      Parsed("TerminatorIsConsumed", {"--", "-v"}, false, {"-v"}),
      Parsed("FlagBeforeTerminator", {"-v", "--", "--", "x"}, true, {"--", "x"}),
      Parsed("HelpAfterNonFlagIsIgnored", {"extra", "-h"}, false, {"extra", "-h"}),
      Help("H", {"-h"}),
      Help("HelpWord", {"-help"}),
      Help("DoubleDashH", {"--h"}),
      Help("DoubleDashHelpWord", {"--help"}),
      Help("HelpWithValue", {"-h=x"}),
      Help("HelpAfterFlag", {"-v", "-help"}),
      Rejected("UndefinedFlag", {"-x"}, "flag provided but not defined: -x"),
      Rejected("UndefinedFlagNamedWithoutValue", {"--verbose=1"},
               "flag provided but not defined: -verbose"),
      Rejected("UndefinedFlagStopsBeforeHelp", {"-x", "-h"}, "flag provided but not defined: -x"),
      Rejected("ThreeDashes", {"---v"}, "bad flag syntax: ---v"),
      Rejected("DashEquals", {"-=x"}, "bad flag syntax: -=x"),
      Rejected("DoubleDashEquals", {"--=x"}, "bad flag syntax: --=x"),
      Rejected("BadBoolValue", {"-v=x"}, R"(invalid boolean value "x" for -v: parse error)"),
      Rejected("EmptyBoolValue", {"-v="}, R"(invalid boolean value "" for -v: parse error)"),
      Rejected("MixedCaseBoolValue", {"--v=tRUE"},
               R"(invalid boolean value "tRUE" for -v: parse error)"),
      Rejected("YesIsNotABoolValue", {"-v=yes"},
               R"(invalid boolean value "yes" for -v: parse error)"),
  };
  std::vector<FlagCase> spellings = SpellingCases();
  cases.insert(cases.end(), spellings.begin(), spellings.end());
  return cases;
}

class FlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, ParsesCommandLine) {
  const FlagCase& c = GetParam();
  std::vector<BoolFlag> flags = {{"v", "output log to stdout", false}};

  FlagParse parse = ParseFlags("./kelbix", c.args, flags);

  EXPECT_EQ(parse.outcome, c.outcome);
  EXPECT_EQ(parse.diagnostics, c.diagnostics);
  EXPECT_EQ(parse.rest, c.rest);
  if (c.outcome == FlagOutcome::kParsed) {
    EXPECT_EQ(flags[0].value, c.verbose);
  }
}

INSTANTIATE_TEST_SUITE_P(, FlagsTest, ::testing::ValuesIn(AllCases()),
                         [](const auto& test) { return test.param.name; });

TEST(FlagsUsageTest, ListsEveryFlagInOrderUnderTheProgramAsInvoked) {
  std::vector<BoolFlag> flags = {{"v", "output log to stdout", false},
                                 {"quiet", "say less", false}};
  std::vector<std::string> args = {"-help"};

  FlagParse parse = ParseFlags("/usr/local/bin/kelbix", args, flags);

  EXPECT_EQ(parse.outcome, FlagOutcome::kHelp);
  EXPECT_EQ(parse.diagnostics,
            "Usage of /usr/local/bin/kelbix:\n  -v\toutput log to stdout\n  -quiet\tsay less\n");
}

TEST(FlagsUsageTest, EachDefinedFlagIsSetByItsOwnName) {
  std::vector<BoolFlag> flags = {{"v", "", false}, {"quiet", "", false}, {"x", "", false}};
  std::vector<std::string> args = {"--quiet", "-x=1"};

  FlagParse parse = ParseFlags("kelbix", args, flags);

  EXPECT_EQ(parse.outcome, FlagOutcome::kParsed);
  EXPECT_FALSE(flags[0].value);
  EXPECT_TRUE(flags[1].value);
  EXPECT_TRUE(flags[2].value);
}

}  // namespace
}  // namespace support

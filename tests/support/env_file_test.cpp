#include "support/env_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace {

using support::envfile::Entries;
using support::envfile::kMaxFileBytes;
using support::envfile::kMaxLineBytes;
using support::envfile::kMaxValueBytes;

// Puts the named variables back as they were, set or unset, when it goes away.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::optional<std::string> GetEnv(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A line "K=xxx...<line_end>" that is exactly `raw_bytes` long.
std::string LineOfBytes(std::size_t raw_bytes, std::string_view line_end) {
  return "K=" + std::string(raw_bytes - 2 - line_end.size(), 'x') + std::string(line_end);
}

Entries ValueOfBytes(std::size_t raw_bytes, std::string_view line_end) {
  return {{"K", std::string(raw_bytes - 2 - line_end.size(), 'x')}};
}

struct ParseCase {
  std::string name;
  std::string content;
  std::optional<Entries> expected;  // nullopt: the whole content is unreadable

  // The generated long lines would flood a failure message.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

const ParseCase kParseCases[] = {
    // Lines and their ends.
    {"EmptyContent", "", Entries{}},
    {"LastLineWithoutNewline", "A=1\nB=2", Entries{{"A", "1"}, {"B", "2"}}},
    {"CrlfLineEnds", "A=1\r\nB=2\r\n", Entries{{"A", "1"}, {"B", "2"}}},
    {"CarriageReturnInsideLineKept", "A=x\ry\n", Entries{{"A", "x\ry"}}},
    {"CarriageReturnAtEndOfFileKept", "A=x\r", Entries{{"A", "x\r"}}},
    {"LineOneByteUnderLimit", LineOfBytes(kMaxLineBytes - 1, "\n"),
     ValueOfBytes(kMaxLineBytes - 1, "\n")},
    {"LineAtLimit", "A=1\n" + LineOfBytes(kMaxLineBytes, "\n"), std::nullopt},
    {"CrlfLineOneByteUnderLimit", LineOfBytes(kMaxLineBytes - 1, "\r\n"),
     ValueOfBytes(kMaxLineBytes - 1, "\r\n")},
    {"CrlfLineAtLimitCountsBothEndBytes", LineOfBytes(kMaxLineBytes, "\r\n"), std::nullopt},
    {"UnendedLastLineAtLimit", LineOfBytes(kMaxLineBytes, ""), std::nullopt},
    {"CommentLineAtLimit", "#" + std::string(kMaxLineBytes - 2, 'x') + "\n", std::nullopt},
    // Skipped lines.
    {"BlankAndCommentLinesSkipped", "\n   \n\t \r\n# A=0\n   # indented: no separator\nA=1\n",
     Entries{{"A", "1"}}},
    // Separators.
    {"NoSeparatorMakesAllUnreadable", "A=1\njust words\nB=2\n", std::nullopt},
    {"ColonSeparator", "KELBIX_IDENTIFIER: abc\n", Entries{{"KELBIX_IDENTIFIER", "abc"}}},
    {"ColonBeforeEqualsSeparates", "A: b=c\n", Entries{{"A", "b=c"}}},
    {"ColonAfterEqualsStaysInValue", "URL=amqps://user:pw@host:5671/vhost\n",
     Entries{{"URL", "amqps://user:pw@host:5671/vhost"}}},
    {"EqualsInValue", "A==b=c\n", Entries{{"A", "=b=c"}}},
    {"EmptyValue", "A=\n", Entries{{"A", ""}}},
    {"EmptyKeyKept", "=x\n", Entries{{"", "x"}}},
    // Keys.
    {"ExportPrefix", "export KELBIX_IDENTIFIER=abc\n", Entries{{"KELBIX_IDENTIFIER", "abc"}}},
    {"ExportPrefixAnyWhiteSpace", " \texport \t A = 1\n", Entries{{"A", "1"}}},
    {"ExportWithoutWhiteSpaceIsTheKey", "exportA=1\nexport=2\n",
     Entries{{"exportA", "1"}, {"export", "2"}}},
    {"KeyKeepsInnerBlank", "\tMY KEY\t=1\n", Entries{{"MY KEY", "1"}}},
    // Comments.
    {"TrailingComment", "KELBIX_IDENTIFIER=abc # comment\n", Entries{{"KELBIX_IDENTIFIER", "abc"}}},
    {"CommentWithoutBlank", "A=abc#def\n", Entries{{"A", "abc"}}},
    {"SingleQuotedHashKept", "A='abc # def'\n", Entries{{"A", "abc # def"}}},
    {"DoubleQuotedHashKeptCommentAfterDropped", "A=\"a#b\" # note\n", Entries{{"A", "a#b"}}},
    {"LoneQuoteAfterHashRetainsSegment", "A=x # it's\n", Entries{{"A", "x # it's"}}},
    {"BalancedQuotesDoNotProtectHash", "A='a'#b\n", Entries{{"A", "a"}}},
    {"CommentRemovingSeparatorMakesAllUnreadable", "A=1\nB#=2\n", std::nullopt},
    // Values.
    {"BlanksTrimmed", "A=  x y  \n", Entries{{"A", "x y"}}},
    {"OnlyBlanksTrimmed", "A= \tx\t \n", Entries{{"A", "\tx\t"}}},
    {"QuotesKeepInnerBlanks", "A=' x '\nB=\" y \"\n", Entries{{"A", " x "}, {"B", " y "}}},
    {"ShortValuesTakenAsIs", "A=y\nB= $ \nC='\n", Entries{{"A", "y"}, {"B", "$"}, {"C", "'"}}},
    {"EmptyQuotes", "A=''\nB=\"\"\n", Entries{{"A", ""}, {"B", ""}}},
    {"MismatchedQuotesArePlain", "A='x\"\n", Entries{{"A", "'x\""}}},
    {"SingleQuotedIsLiteral", "A=y\nB='$A\\n\\\\'\n", Entries{{"A", "y"}, {"B", "$A\\n\\\\"}}},
    {"DoubleQuotedNewlineAndCarriageReturn", "A=\"a\\nb\\rc\"\n", Entries{{"A", "a\nb\rc"}}},
    {"DoubleQuotedOtherEscapesLoseBackslash", "A=\"a\\tb\\\"c\"\n", Entries{{"A", "atb\"c"}}},
    {"DoubleQuotedEscapedBackslashBeforeN", "A=\"a\\\\nb\"\n", Entries{{"A", "a\\nb"}}},
    {"PlainBackslashesKept", "A=a\\tb\\\\\n", Entries{{"A", "a\\tb\\\\"}}},
    // References.
    {"BraceReferenceToEarlierLine", "A=y\nB=${A}x\n", Entries{{"A", "y"}, {"B", "yx"}}},
    {"BareReference", "A=y\nB=$A-$A\n", Entries{{"A", "y"}, {"B", "y-y"}}},
    {"ParenthesisRemovedWithReference", "A=y\nB=$(A)\n", Entries{{"A", "y"}, {"B", "y)"}}},
    {"UnpairedBracesRemovedWithReference", "A=y\nB=${A\nC=$A}\n",
     Entries{{"A", "y"}, {"B", "y"}, {"C", "y"}}},
    {"ReferenceNameIsLongestRun", "A=1\nAB_2=2\nC=$AB_2.\n",
     Entries{{"A", "1"}, {"AB_2", "2"}, {"C", "2."}}},
    {"ReferenceInDoubleQuotes", "A=y\nB=\"<$A>\"\n", Entries{{"A", "y"}, {"B", "<y>"}}},
    {"UnknownReferenceEmpty", "B=${NOPE}x\n", Entries{{"B", "x"}}},
    {"LaterLineNotVisible", "B=<$A>\nA=y\n", Entries{{"B", "<>"}, {"A", "y"}}},
    {"ReferenceSeesLatestEarlierValue", "A=1\nA=2\nB=$A\n", Entries{{"A", "2"}, {"B", "2"}}},
    {"SelfReference", "A=x\nA=$A$A\n", Entries{{"A", "xx"}}},
    {"EscapedDollarKept", "A=y\nB=\\$A\\${A}\n", Entries{{"A", "y"}, {"B", "$A${A}"}}},
    {"EscapedDollarInDoubleQuotes", "A=y\nB=\"\\$A\"\n", Entries{{"A", "y"}, {"B", "$A"}}},
    {"DollarWithoutNameKept", "B=$lower $ ${ $( $-1 a$\n", Entries{{"B", "$lower $ ${ $( $-1 a$"}}},
    // Repeated keys.
    {"LaterLineReplacesInPlace", "A=1\nB=2\nA=3\n", Entries{{"A", "3"}, {"B", "2"}}},
};

class EnvFileParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(EnvFileParseTest, ParsesContent) {
  const ParseCase& c = GetParam();
  const support::Result<Entries> result = support::envfile::Parse(c.content);
  if (c.expected) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, *c.expected);
  } else {
    EXPECT_FALSE(result.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(EnvFileRules, EnvFileParseTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& case_info) {
                           return case_info.param.name;
                         });

TEST(EnvFileParse, ReferenceNeverReadsProcessEnvironment) {
  EnvironmentGuard guard({"KELBIX_TEST_REFERENCED"});
  ::setenv("KELBIX_TEST_REFERENCED", "from-environment", 1);

  const auto result = support::envfile::Parse("B=${KELBIX_TEST_REFERENCED}x\n");

  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (Entries{{"B", "x"}}));
}

TEST(EnvFileParse, ErrorNamesLineButNotItsContent) {
  const auto result = support::envfile::Parse("A=1\nsecret-token-1234\n");

  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("line 2"), std::string::npos) << result.error().message;
  EXPECT_EQ(result.error().message.find("secret"), std::string::npos) << result.error().message;
}

// "A=<32 KiB>" followed by lines that each name A `references` times.
std::string ReferencingContent(std::initializer_list<std::size_t> references) {
  std::string content = "A=" + std::string(32 * 1024, 'a') + "\n";
  char key = 'B';
  for (std::size_t count : references) {
    content += std::string(1, key++) + "=";
    for (std::size_t i = 0; i < count; ++i) content += "$A";
    content += "\n";
  }
  return content;
}

TEST(EnvFileParse, BoundsWhatReferencesExpandTo) {
  constexpr std::size_t kReferencesPerMiB = 32;
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"value of exactly the limit", ReferencingContent({kReferencesPerMiB}), ""},
      {"value one reference over", ReferencingContent({kReferencesPerMiB + 1}),
       "line 2 has a value that expands to over 1 MiB"},
      {"file of exactly the limit",
       ReferencingContent(
           {kReferencesPerMiB, kReferencesPerMiB, kReferencesPerMiB, kReferencesPerMiB - 1}),
       ""},
      {"file one reference over",
       ReferencingContent(
           {kReferencesPerMiB, kReferencesPerMiB, kReferencesPerMiB, kReferencesPerMiB}),
       "line 5 brings the file's values over 4 MiB"},
      // 110 KB that would expand to about 1 GB, and more with every line.
      {"value named thousands of times",
       "A=" + std::string(55000, 's') + "\nB=" +
           [] {
             std::string refs;
             for (int i = 0; i < 18000; ++i) refs += "$A";
             return refs;
           }() +
           "\n",
       "line 2 has a value that expands to over 1 MiB"},
  };
  ASSERT_EQ(kMaxValueBytes, kReferencesPerMiB * 32 * 1024);
  ASSERT_EQ(kMaxFileBytes, 4 * kMaxValueBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = support::envfile::Parse(c.content);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->back().second.size() % (32 * 1024), 0u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(EnvFileReadFile, ReadsAndParsesWholeFile) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "kelbix.conf", "A=1\r\nexport B='x # y'\n");

  const auto result = support::envfile::ReadFile(dir / "kelbix.conf");

  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (Entries{{"A", "1"}, {"B", "x # y"}}));
}

TEST(EnvFileReadFile, FailuresNameTheFile) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "bad.env", "A=1\nno separator\n");
  const std::filesystem::path unreadable[] = {dir / "missing.env", dir.path(), dir / "bad.env"};

  for (const std::filesystem::path& file : unreadable) {
    SCOPED_TRACE(file.string());
    const auto result = support::envfile::ReadFile(file);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find(file.string()), std::string::npos)
        << result.error().message;
  }
}

TEST(EnvFileReadFile, StopsReadingPastTheFileLimit) {
  testing_support::TempDir dir;
  std::string big;
  while (big.size() <= kMaxFileBytes) big += "# " + std::string(1000, 'c') + "\n";
  testing_support::WriteFile(dir / "big.env", big);
  // An endless source, as a link planted under the file's name could be.
  const std::filesystem::path files[] = {dir / "big.env", "/dev/zero"};
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.string());
    const auto result = support::envfile::ReadFile(file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, file.string() + " is larger than 4 MiB");
  }
}

TEST(EnvFileApply, SkipsEntriesEnvironmentCannotHold) {
  EnvironmentGuard guard({"KELBIX_TEST_EQ", "KELBIX_TEST_NUL", "KELBIX_TEST_OK"});
  ::unsetenv("KELBIX_TEST_EQ");
  ::unsetenv("KELBIX_TEST_NUL");

  support::envfile::Apply({{"", "empty key"},
                           {"KELBIX_TEST_EQ=X", "key with equals"},
                           {"KELBIX_TEST_NUL", std::string("a\0b", 3)},
                           {"KELBIX_TEST_OK", "applied"}});

  EXPECT_EQ(GetEnv("KELBIX_TEST_EQ"), std::nullopt);
  EXPECT_EQ(GetEnv("KELBIX_TEST_NUL"), std::nullopt);
  EXPECT_EQ(GetEnv("KELBIX_TEST_OK"), "applied");
}

TEST(EnvFileApplyFiles, LaterFilesAndFilesOverEnvironmentWin) {
  EnvironmentGuard guard({"KELBIX_TEST_BOTH", "KELBIX_TEST_PRESET", "KELBIX_TEST_FIRST_ONLY"});
  ::setenv("KELBIX_TEST_PRESET", "from-environment", 1);
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / ".env",
                             "KELBIX_TEST_BOTH=first\nKELBIX_TEST_FIRST_ONLY=first\n");
  testing_support::WriteFile(dir / "kelbix.conf",
                             "KELBIX_TEST_BOTH=second\nKELBIX_TEST_PRESET=from-file\n");
  const std::filesystem::path files[] = {dir / ".env", dir / "kelbix.conf"};

  EXPECT_TRUE(support::envfile::ApplyFiles(files).has_value());

  EXPECT_EQ(GetEnv("KELBIX_TEST_BOTH"), "second");
  EXPECT_EQ(GetEnv("KELBIX_TEST_PRESET"), "from-file");
  EXPECT_EQ(GetEnv("KELBIX_TEST_FIRST_ONLY"), "first");
}

TEST(EnvFileApplyFiles, AFileOverTheLimitsIsLoggedAndNotApplied) {
  EnvironmentGuard guard({"A", "B", "KELBIX_TEST_AFTER"});
  ::unsetenv("A");
  ::unsetenv("B");
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "kelbix.conf", ReferencingContent({100}));
  testing_support::WriteFile(dir / "after.env", "KELBIX_TEST_AFTER=1\n");
  const std::filesystem::path files[] = {dir / "kelbix.conf", dir / "after.env"};

  const support::Status applied = support::envfile::ApplyFiles(files);

  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message,
            (dir / "kelbix.conf").string() + ": line 2 has a value that expands to over 1 MiB");
  EXPECT_EQ(GetEnv("A"), std::nullopt);
  EXPECT_EQ(GetEnv("B"), std::nullopt);
  EXPECT_EQ(GetEnv("KELBIX_TEST_AFTER"), std::nullopt);
  EXPECT_EQ(log.Count("Ignoring " + (dir / "kelbix.conf").string() +
                      ": line 2 has a value that expands to over 1 MiB\n"),
            1)
      << log.records();
}

// A missing file is an optional one left out; any other stop is reported by
// file and line, so that a load left short of a variable can name what hid it,
// and never with the line's content, which may be a credential.
TEST(EnvFileApplyFiles, FirstUnreadableFileStopsApplyingAndIsNamedWithoutItsContent) {
  EnvironmentGuard guard({"KELBIX_TEST_BEFORE", "KELBIX_TEST_BAD", "KELBIX_TEST_AFTER"});
  ::unsetenv("KELBIX_TEST_BEFORE");
  ::unsetenv("KELBIX_TEST_BAD");
  ::unsetenv("KELBIX_TEST_AFTER");
  constexpr std::string_view kSecret = "s3cret-token";
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "before.env", "KELBIX_TEST_BEFORE=1\n");
  testing_support::WriteFile(dir / "bad.env",
                             "KELBIX_TEST_BAD=1\n\n" + std::string(kSecret) + "\n");
  testing_support::WriteFile(dir / "long.env",
                             "KELBIX_TEST_BAD=1\nKELBIX_TOKEN=" + std::string(kSecret) +
                                 std::string(kMaxLineBytes, 'x') + "\n");
  testing_support::WriteFile(dir / "after.env", "KELBIX_TEST_AFTER=1\n");

  struct Sequence {
    std::string name;
    std::filesystem::path unreadable;
    std::optional<std::string> error;  // nullopt: stopped without an error
  };
  const Sequence sequences[] = {
      {"missing file", dir / "missing.env", std::nullopt},
      {"line without separator", dir / "bad.env",
       (dir / "bad.env").string() + ": line 3 has neither \"=\" nor \":\""},
      {"line too long", dir / "long.env",
       (dir / "long.env").string() + ": line 2 is 65536 bytes or longer"},
      {"directory", dir.path(), "read " + dir.path().string() + ": Is a directory"},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    const std::filesystem::path files[] = {dir / "before.env", sequence.unreadable,
                                           dir / "after.env"};

    const support::Status applied = support::envfile::ApplyFiles(files);

    if (sequence.error) {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().message, *sequence.error);
      EXPECT_EQ(applied.error().message.find(kSecret), std::string::npos);
    } else {
      EXPECT_TRUE(applied.has_value()) << applied.error().message;
    }
    EXPECT_EQ(GetEnv("KELBIX_TEST_BEFORE"), "1");
    EXPECT_EQ(GetEnv("KELBIX_TEST_BAD"), std::nullopt);
    EXPECT_EQ(GetEnv("KELBIX_TEST_AFTER"), std::nullopt);
  }
}

constexpr std::string_view kKey = "KELBIX_TOKEN";

std::string PlainLine(std::string_view value) {
  return std::string(kKey) + "=" + std::string(value) + "\n";
}

// Lines a configuration file holds before the one under test: values for
// the names a reference in that line could take, the key's own included.
constexpr std::string_view kEarlierLines =
    "KELBIX_IDENTIFIER=earlier-identifier\nKELBIX_TOKEN=earlier-token\nZ=earlier-z\n";

// Whether `line` is one line that the reader turns back into exactly key and
// value, alone and after other lines of the file.
testing::AssertionResult ReadsBack(const std::string& line, std::string_view value) {
  if (line.find('\n') != line.size() - 1) return testing::AssertionFailure() << "not one line";
  const auto parsed = support::envfile::Parse(line);
  if (!parsed) return testing::AssertionFailure() << "unreadable: " << parsed.error().message;
  const Entries expected{{std::string(kKey), std::string(value)}};
  if (*parsed != expected) return testing::AssertionFailure() << "reads back differently";
  const auto in_file = support::envfile::Parse(std::string(kEarlierLines) + line);
  if (!in_file || in_file->size() != 3 || in_file->at(1).second != value) {
    return testing::AssertionFailure() << "reads back differently after earlier lines";
  }
  return testing::AssertionSuccess();
}

TEST(EnvFileFormatLine, TypicalValuesStayPlain) {
  const std::string_view values[] = {"amqps://user:pw@host:5671/vhost",
                                     "04b80e15,0fe60811",
                                     "",
                                     "0",
                                     "-17",
                                     "two words",
                                     "a=b:c",
                                     "it's",
                                     "C:\\dir\\file",
                                     "cost: 5$",
                                     "p#ss'w#rd"};
  for (std::string_view value : values) {
    SCOPED_TRACE(value);
    const auto line = support::envfile::FormatLine(kKey, value);
    ASSERT_TRUE(line.has_value()) << line.error().message;
    EXPECT_EQ(*line, PlainLine(value));
  }
}

TEST(EnvFileFormatLine, QuotesWhatThePlainFormWouldChange) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  const Case cases[] = {
      {"a # b", "'a # b'"},
      {"#", "'#'"},
      {" padded ", "' padded '"},
      {"$HOME${PATH}", "'$HOME${PATH}'"},
      {"'x'", "''x''"},
      {"\"x\"", "'\"x\"'"},
      {"two\nlines", "\"two\\nlines\""},
      {"ends in CR\r", "'ends in CR\r'"},
      {"CR ends\nlines\r", "\"CR ends\\nlines\\r\""},
      {"it's \\$HOME\n", "\"it's \\\\\\$HOME\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto line = support::envfile::FormatLine(kKey, c.value);
    ASSERT_TRUE(line.has_value()) << line.error().message;
    EXPECT_EQ(*line, PlainLine(c.encoded));
    EXPECT_TRUE(ReadsBack(*line, c.value));
  }
}

// Values whose plain or single-quoted form spans two lines and reads back
// unchanged alone: the second line names the key itself (taking the first
// line's value) and KELBIX_IDENTIFIER (empty alone, set in the real file).
// Written so, the token read back as something else, and every rewrite of
// what was read back grew it further.
TEST(EnvFileFormatLine, ValuesThatWouldReadBackAloneAsTwoLinesAreKeptToOne) {
  const std::string q = "'\\nKELBIX_TOKEN=\\\"'\\$KELBIX_TOKEN";
  const std::string tail = "$KELBIX_TOKEN$KELBIX_IDENTIFIER";
  const std::string plain_quine =
      "'" + q + tail + "\"'\nKELBIX_TOKEN=\"'$KELBIX_TOKEN" + q + tail + "\"";
  const auto alone = support::envfile::Parse(PlainLine(plain_quine));
  ASSERT_TRUE(alone && *alone == (Entries{{std::string(kKey), plain_quine}}))
      << "the value is one that its two-line plain form gives back alone";

  const auto line = support::envfile::FormatLine(kKey, plain_quine);
  ASSERT_TRUE(line.has_value()) << line.error().message;
  EXPECT_TRUE(ReadsBack(*line, plain_quine)) << *line;
}

TEST(EnvFileFormatLine, RefusesValuesNoFormKeepsWithoutRevealingThem) {
  const std::size_t longest = kMaxLineBytes - kKey.size() - 3;  // "KEY=" + value + "\n"
  ASSERT_TRUE(support::envfile::FormatLine(kKey, std::string(longest, 'v')).has_value());

  const std::string refused[] = {
      std::string("sec\0ret", 7),
      std::string(longest + 1, 'v'),
      "##'##",
      "pw##\"##x",
      "''\"\"#''\"\"",
  };
  for (const std::string& value : refused) {
    SCOPED_TRACE(value.substr(0, 20));
    const auto line = support::envfile::FormatLine(kKey, value);
    ASSERT_FALSE(line.has_value()) << *line;
    EXPECT_EQ(line.error().message,
              "value of KELBIX_TOKEN cannot be stored in the configuration file");
  }
}

TEST(EnvFileFormatLine, RefusesKeysTheReaderOrEnvironmentCannotReturn) {
  const std::string keys[] = {
      "", " LEADING", "A=B", "A:B", "A#B", "#A", "export A", "A\nB", std::string("A\0B", 3)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const auto line = support::envfile::FormatLine(key, "value");
    ASSERT_FALSE(line.has_value()) << *line;
    EXPECT_TRUE(line.error().message.starts_with("key ")) << line.error().message;
  }
}

// A value the writer refuses must hold "#" and a quote character: without
// both, one of the forms always keeps every "#"-separated part.
bool RefusalIsExplained(std::string_view value) {
  return value.find('#') != std::string_view::npos &&
         value.find_first_of("'\"") != std::string_view::npos;
}

std::string RandomValue(std::mt19937& random) {
  static constexpr std::string_view kTroublemakers = " \t#${}('\"\\\n\r=:aZ9_";
  std::uniform_int_distribution<std::size_t> length_of(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, kTroublemakers.size() + 3);
  std::uniform_int_distribution<int> any_byte(1, 255);
  std::string value(length_of(random), ' ');
  for (char& c : value) {
    const std::size_t choice = pick(random);
    c = choice < kTroublemakers.size() ? kTroublemakers[choice]
                                       : static_cast<char>(any_byte(random));
  }
  return value;
}

TEST(EnvFileFormatLine, GeneratedValuesReadBackOrAreExplainablyRefused) {
  std::mt19937 random(20240611);
  int refusals = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string value = RandomValue(random);
    const auto line = support::envfile::FormatLine(kKey, value);
    if (line) {
      ASSERT_TRUE(ReadsBack(*line, value)) << testing::PrintToString(value);
    } else {
      ++refusals;
      ASSERT_TRUE(RefusalIsExplained(value)) << testing::PrintToString(value);
    }
  }
  // The alphabet is meant to reach the refusals too; most values still fit.
  EXPECT_GT(refusals, 0);
  EXPECT_LT(refusals, 500);
}

}  // namespace

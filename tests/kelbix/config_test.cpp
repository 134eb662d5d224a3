#include "kelbix/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <utility>

#include "support/env_file.hpp"
#include "testing/environment.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace kelbix {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The exact bytes CreateConfig has to write. The id starts as 0 and not empty, because an empty id
// does not convert and loading would fail.
constexpr std::string_view kTemplate =
    "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=0\n"
    "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n";

using Env = std::map<std::string, std::string>;

// Holds every variable the load requires. Tests change or remove entries of a copy, so a failure
// comes from that change alone.
Env FullEnv() {
  return {{"KELBIX_CONNECTION_STRING", "amqp://u:p@broker/"},
          {"KELBIX_KELBIX_ID", "17"},
          {"KELBIX_IDENTIFIER", "dev-1"},
          {"KELBIX_ACTIVATION_CODE", "ABC123"},
          {"KELBIX_PERIPHERALS", "04b80e15,0fe60811"},
          {"KELBIX_TOKEN", "tok"},
          {"KELBIX_CORE_API_URL", "http://127.0.0.1:1/api"}};
}

EnvLookup LookupIn(const Env& env) {
  // The map is captured by value, so the lookup does not depend on the caller's map staying alive
  // or unchanged. An absent name gives nullopt and a name set to nothing gives an empty string;
  // the load treats the two differently.
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

mode_t PermissionsOf(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  // Drops the file type bits and keeps the permissions with the set-id and sticky bits, so an
  // unexpected special bit fails a comparison as well.
  return info.st_mode & 07777;
}

TEST(ConfigFromEnvironment, FillsEveryFieldFromItsVariable) {
  auto config = ConfigFromEnvironment(LookupIn(FullEnv()));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->ConnectionString, "amqp://u:p@broker/");
  EXPECT_EQ(config->KelbixId, 17);
  EXPECT_EQ(config->Identifier, "dev-1");
  EXPECT_EQ(config->ActivationCode, "ABC123");
  EXPECT_EQ(config->Peripherals, (std::vector<std::string>{"04b80e15", "0fe60811"}));
  EXPECT_EQ(config->Token, "tok");
  EXPECT_EQ(config->CoreApiUrl, "http://127.0.0.1:1/api");
}

TEST(ConfigFromEnvironment, NamesTheFirstMissingVariableInRecordOrder) {
  EXPECT_EQ(ConfigFromEnvironment(LookupIn({})).error().message,
            "required key KELBIX_CONNECTION_STRING missing value");
  // With the last two variables gone only the token is named: the load stops at the first one
  // missing.
  Env env = FullEnv();
  env.erase("KELBIX_TOKEN");
  env.erase("KELBIX_CORE_API_URL");
  EXPECT_EQ(ConfigFromEnvironment(LookupIn(env)).error().message,
            "required key KELBIX_TOKEN missing value");
  // Starts again from the full set, so the empty token is the only difference.
  env = FullEnv();
  env["KELBIX_TOKEN"] = "";
  EXPECT_TRUE(ConfigFromEnvironment(LookupIn(env))) << "the empty text counts as set";
}

TEST(ConfigFromEnvironment, ConvertsTheId) {
  struct Case {
    std::string value;
    // Empty when the value has to be refused.
    std::optional<apispec::KelbixId> id;
  };
  // The prefix chooses the base: "010" is octal and gives 8, "0x1F" gives 31 and "0b101" gives 5.
  // Underscores may group digits. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // number can hold. Blanks are not trimmed, so " 1" is refused.
  const Case cases[] = {{"0", 0},        {"010", 8},  {"0x1F", 31}, {"-17", -17},
                        {"1_000", 1000}, {"", {}},    {"12a", {}},  {"9223372036854775808", {}},
                        {" 1", {}},      {"0b101", 5}};
  for (const auto& c : cases) {
    Env env = FullEnv();
    env["KELBIX_KELBIX_ID"] = c.value;
    auto config = ConfigFromEnvironment(LookupIn(env));
    if (c.id) {
      ASSERT_TRUE(config) << c.value;
      EXPECT_EQ(config->KelbixId, *c.id) << c.value;
    } else {
      ASSERT_FALSE(config) << c.value;
    }
  }
}

TEST(ConfigFromEnvironment, ConversionErrorNamesVariableFieldValueTypeAndReason) {
  Env env = FullEnv();
  env["KELBIX_KELBIX_ID"] = "12a";
  EXPECT_EQ(ConfigFromEnvironment(LookupIn(env)).error().message,
            "assigning KELBIX_KELBIX_ID to KelbixId: converting '12a' to type apispec::KelbixId: "
            "invalid syntax");
  // All digits here are valid, so the reason has to be the range and not the syntax.
  env["KELBIX_KELBIX_ID"] = "9223372036854775808";
  EXPECT_NE(ConfigFromEnvironment(LookupIn(env)).error().message.find("value out of range"),
            std::string::npos);
}

TEST(ConfigFromEnvironment, SplitsPeripheralsAtEveryComma) {
  struct Case {
    std::string value;
    std::vector<std::string> list;
  };
  // A value of nothing but blanks is an empty list. Any other value is split without trimming or
  // dropping: "a, b" keeps the blank in " b", and "," gives two empty keys.
  const Case cases[] = {{"", {}},
                        {"   ", {}},
                        {" \t ", {}},
                        {"a", {"a"}},
                        {"a,,b", {"a", "", "b"}},
                        {"a, b", {"a", " b"}},
                        {",", {"", ""}}};
  for (const auto& c : cases) {
    Env env = FullEnv();
    env["KELBIX_PERIPHERALS"] = c.value;
    auto config = ConfigFromEnvironment(LookupIn(env));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->Peripherals, c.list) << "'" << c.value << "'";
  }
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "kelbix.conf"; }

  // Every entry the reader gets from the file, as the load would apply it.
  std::map<std::string, std::string> ReadBack() const {
    auto entries = support::envfile::ReadFile(file());
    EXPECT_TRUE(entries) << entries.error().message;
    // The expectation above records the failure but does not leave the function, so this keeps a
    // failed result from being dereferenced.
    if (!entries) return {};
    return {entries->begin(), entries->end()};
  }

  // Nothing but kelbix.conf: no temporary files left behind.
  std::vector<std::string> DirectoryListing() const {
    // The order of directory entries is unspecified, so callers compare the names only when a
    // single file is expected, and otherwise just count them.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
};

TEST_F(ConfigFileTest, CreateWritesTheTemplateOwnerOnlyWhateverTheUmask) {
  // With no umask to help, the mode 0600 has to come from CreateConfig itself. The mask belongs to
  // the whole process, so it is put back before the first assertion, which may leave the test
  // early.
  mode_t old_mask = ::umask(0);
  auto created = CreateConfig(file());
  ::umask(old_mask);
  ASSERT_TRUE(created);
  EXPECT_EQ(ReadFile(file()), kTemplate);
  EXPECT_EQ(PermissionsOf(file()), 0600u);
}

TEST_F(ConfigFileTest, CreateFillsAnEmptyFileAndLeavesAFilledOneAlone) {
  WriteFile(file(), "");
  ASSERT_TRUE(CreateConfig(file()));
  EXPECT_EQ(ReadFile(file()), kTemplate);

  // The comment line and the missing final line feed would not survive a rewrite from parsed
  // values, so equal content means the file was not rewritten.
  const std::string filled = "KELBIX_IDENTIFIER=x\n# kept as it is\nKELBIX_TOKEN=t";
  WriteFile(file(), filled);
  ::chmod(file().c_str(), 0644);
  // Content and permissions are handled apart: the text stays as it is, while the mode goes from
  // 0644 to 0600.
  ASSERT_TRUE(CreateConfig(file()));
  EXPECT_EQ(ReadFile(file()), filled);
  EXPECT_EQ(PermissionsOf(file()), 0600u) << "a file holding credentials is not left readable";
}

// A file-size limit of 40 bytes (SIGXFSZ ignored, so writes fail with EFBIG)
// used to leave "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_COD" behind, reported
// as success and fatal at every later start.
TEST_F(ConfigFileTest, CreateFailsWholeWhenTheTemplateCannotBeWritten) {
  {
    const testing_support::ScopedFileSizeLimit limit(40);
    auto created = CreateConfig(file());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, "write template of " + file().string() + ": write " +
                                           (dir_ / ".kelbix.conf.tmp").string() +
                                           ": File too large");
  }
  EXPECT_EQ(ReadFile(file()), "") << "no torn template";
  EXPECT_EQ(DirectoryListing(), std::vector<std::string>{"kelbix.conf"});

  ASSERT_TRUE(CreateConfig(file())) << "the next start fills the empty file";
  EXPECT_EQ(ReadFile(file()), kTemplate);
}

// Something planted under the file's name in the working directory must not
// turn the agent's writes or chmod elsewhere.
TEST_F(ConfigFileTest, ALinkOrSpecialFileInPlaceOfTheFileIsRefused) {
  const std::filesystem::path victim = dir_ / "victim";
  // Shaped like a real configuration, so a link to it cannot be refused merely because the content
  // does not parse.
  const std::string victim_content = "KELBIX_IDENTIFIER=someone else's\n";
  using Operation = std::function<support::Status(const std::filesystem::path&)>;
  // The lambdas give both functions the same signature, so each planted object is tried against
  // creating and against writing.
  const Operation create = [](const std::filesystem::path& f) { return CreateConfig(f); };
  const Operation write = [](const std::filesystem::path& f) {
    return WriteConfig("dev", "code", "1", "", {}, "secret", f);
  };
  struct Case {
    std::string name;
    // Puts the object in place. It runs anew for each operation, after the remains of the previous
    // case are gone.
    std::function<void()> plant;
    std::string error;
  };
  const std::string link_error = file().string() + " is a symbolic link; refusing to follow it";
  const Case cases[] = {
      {"link to a file with content",
       [&] {
         WriteFile(victim, victim_content);
         ::chmod(victim.c_str(), 0644);
         std::filesystem::create_symlink(victim, file());
       },
       link_error},
      {"link to an empty file",
       [&] {
         WriteFile(victim, "");
         std::filesystem::create_symlink(victim, file());
       },
       link_error},
      {"dangling link", [&] { std::filesystem::create_symlink(victim, file()); }, link_error},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); },
       file().string() + " is not a regular file"},
  };
  for (const auto& [operation_name, operation] :
       {std::pair{"create", create}, std::pair{"write", write}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(operation_name) + ": " + c.name);
      // remove() deletes a link and not what it points to, so the victim has to be removed
      // separately.
      std::filesystem::remove(file());
      std::filesystem::remove(victim);
      c.plant();
      // Taken after planting, since some cases create the victim and others do not. For the
      // dangling link it is false, and the victim must still be absent afterwards: opening the
      // link for writing with creation would have made it.
      const bool had_victim = std::filesystem::exists(victim);
      const std::string before = had_victim ? ReadFile(victim) : "";
      const mode_t mode_before = had_victim ? PermissionsOf(victim) : 0;

      auto result = operation(file());

      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(std::filesystem::exists(victim), had_victim);
      if (had_victim) {
        // Content and mode are checked separately, because following the link with chmod alone
        // would leave the content intact.
        EXPECT_EQ(ReadFile(victim), before);
        EXPECT_EQ(PermissionsOf(victim), mode_before);
      }
      EXPECT_FALSE(std::filesystem::exists(dir_ / ".kelbix.conf.tmp"));
    }
  }
}

TEST_F(ConfigFileTest, ALinkPlantedUnderTheTemporaryNameIsReplacedNotWrittenThrough) {
  const std::filesystem::path victim = dir_ / "victim";
  // Content that WriteConfig would not produce, so a write through the link would show.
  WriteFile(victim, "untouched");
  WriteFile(file(), kTemplate);
  std::filesystem::create_symlink(victim, dir_ / ".kelbix.conf.tmp");
  ASSERT_TRUE(WriteConfig("dev", "code", "1", "", {}, "secret", file()));
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(ReadBack()["KELBIX_TOKEN"], "secret");
  // The name has to be free or an ordinary file after the write; a link left there would meet the
  // next write again.
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / ".kelbix.conf.tmp"));
}

TEST_F(ConfigFileTest, CreateFailsWhenTheFileCannotBeOpened) {
  // The parent directory is missing, and CreateConfig reports that instead of making it.
  auto created = CreateConfig(dir_ / "missing-dir" / "kelbix.conf");
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message.find("No such file or directory"), std::string::npos);
}

TEST_F(ConfigFileTest, WriteReplacesTheWholeContentWithTheSixLines) {
  // The old content is longer than one template by a whole line, so writing over it in place
  // without cutting the rest would leave that line behind.
  WriteFile(file(), std::string(kTemplate) + "KELBIX_EXTRA=a very long line that must go away\n");
  ASSERT_TRUE(WriteConfig("dev-1", "ABC", "42", "amqps://u:p@h:5671/v", {"04b80e15", "0fe60811"},
                          "tok", file()));
  // None of these values needs quoting, so they are stored plain, and the peripherals are joined
  // by commas without blanks.
  EXPECT_EQ(ReadFile(file()),
            "KELBIX_IDENTIFIER=dev-1\nKELBIX_ACTIVATION_CODE=ABC\nKELBIX_KELBIX_ID=42\n"
            "KELBIX_CONNECTION_STRING=amqps://u:p@h:5671/v\nKELBIX_PERIPHERALS=04b80e15,0fe60811\n"
            "KELBIX_TOKEN=tok\n");
  EXPECT_EQ(PermissionsOf(file()), 0600u);
  EXPECT_EQ(DirectoryListing(), std::vector<std::string>{"kelbix.conf"});
}

TEST_F(ConfigFileTest, WriteNeverCreatesTheFile) {
  // Writing needs an existing file, so CreateConfig has to come first; the failed call must not
  // leave one behind either.
  auto written = WriteConfig("dev-1", "ABC", "42", "", {}, "", file());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ConfigFileTest, WriteQuotesValuesThatWouldNotReadBackPlainly) {
  WriteFile(file(), kTemplate);
  // Unquoted, the "#" could begin a comment and $HOME could be expanded. The quotes and the
  // backslash followed by n check that quoting escapes its own special characters.
  const std::string token = "a#b$HOME 'q' \"d\"\\n";
  // The outer blanks would be lost if the value were stored plain and trimmed on reading.
  const std::string connection = "  amqp://x/#frag  ";
  ASSERT_TRUE(WriteConfig("line\nbreak", "$(X", "7", connection, {"04b80e15"}, token, file()));
  auto entries = ReadBack();
  EXPECT_EQ(entries["KELBIX_IDENTIFIER"], "line\nbreak");
  EXPECT_EQ(entries["KELBIX_ACTIVATION_CODE"], "$(X");
  EXPECT_EQ(entries["KELBIX_CONNECTION_STRING"], connection);
  EXPECT_EQ(entries["KELBIX_TOKEN"], token);
  EXPECT_EQ(entries["KELBIX_PERIPHERALS"], "04b80e15");
}

// A token whose two-line plain form reads back unchanged alone, but in the
// file takes KELBIX_IDENTIFIER's value in: stored so, every rewrite of what
// was read back made it longer (a 113 KB file came back as 121 MB).
TEST_F(ConfigFileTest, WhatWriteStoresReadsBackUnchangedInTheWholeFileRewriteAfterRewrite) {
  const std::string q = "'\\nKELBIX_TOKEN=\\\"'\\$KELBIX_TOKEN";
  const std::string tail = "$KELBIX_TOKEN$KELBIX_IDENTIFIER";
  const std::string token = "'" + q + tail + "\"'\nKELBIX_TOKEN=\"'$KELBIX_TOKEN" + q + tail + "\"";
  WriteFile(file(), kTemplate);
  std::string stored_token = token;
  for (int rewrite = 0; rewrite < 3; ++rewrite) {
    // The identifier is set to a visible value, so a token whose reference to it were expanded on
    // reading would contain "ID" and differ from the original.
    ASSERT_TRUE(WriteConfig("ID", "code", "1", "", {}, stored_token, file()));
    // What was read goes into the next write, as in a real load and store, so even a small change
    // would add up. The comparison stays with the first token, not with the previous round.
    stored_token = ReadBack()["KELBIX_TOKEN"];
    EXPECT_EQ(stored_token, token) << "rewrite " << rewrite;
  }
}

TEST_F(ConfigFileTest, WriteRefusesWhatCannotBeReadBackAndLeavesTheFileUntouched) {
  const std::string before = std::string(kTemplate);
  WriteFile(file(), before);
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> peripherals;
  };
  // The length 12 is given because the string would otherwise end at its NUL. "secret" opens both
  // refused tokens so that a leak into the error can be found. The peripheral lists are refused
  // because they would load as something else: "04b8,0e15" as two keys, and a single blank or
  // empty key as no keys at all.
  const Case cases[] = {
      {"NUL in a value", std::string("secret\0value", 12), {}},
      {"line over the reader's limit", "secret" + std::string(70000, 'x'), {}},
      {"comma inside a peripheral key", "t", {"04b8,0e15"}},
      {"blank-only peripheral list", "t", {" "}},
      {"single empty peripheral key", "t", {""}},
  };
  for (const auto& c : cases) {
    auto written = WriteConfig("dev", "code", "1", "", c.peripherals, c.token, file());
    ASSERT_FALSE(written) << c.name;
    // Checked after each case, so a refusal has to come before the file is replaced.
    EXPECT_EQ(ReadFile(file()), before) << c.name;
    EXPECT_EQ(written.error().message.find("secret"), std::string::npos)
        << "a refused value, maybe a credential, never appears in the error";
  }
  EXPECT_EQ(DirectoryListing(), std::vector<std::string>{"kelbix.conf"});
}

// Values drawn from an alphabet rich in what the reader treats specially.
std::string RandomValue(std::mt19937& rng) {
  static const std::string kAlphabet = " \t#$'\"\\{}()=:,\n\rAZaz09_-./@";
  // Both ends are included, so empty values are drawn as well.
  std::uniform_int_distribution<std::size_t> length(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string value;
  for (std::size_t n = length(rng); n > 0; --n) value += kAlphabet[pick(rng)];
  return value;
}

TEST_F(ConfigFileTest, WhatWriteStoresLoadsBackIdentical) {
  // The fixed seed gives the same values on each run with the same standard library, so a failing
  // round can be repeated.
  std::mt19937 rng(20261214);
  int refused = 0;
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    WriteFile(file(), kTemplate);
    // Declarators in one declaration are evaluated from left to right, which keeps the order of
    // the draws fixed. Drawn as function arguments, the values could come in any order.
    const std::string identifier = RandomValue(rng), code = RandomValue(rng),
                      connection = RandomValue(rng), token = RandomValue(rng);
    // A 32-bit draw less 2^31 gives ids from -2147483648 to 2147483647, so negative ones are tried
    // too.
    const std::string id = std::to_string(static_cast<std::int64_t>(rng()) - (1LL << 31));
    const std::vector<std::string> peripherals{"04b80e15", "0fe6" + std::to_string(round)};
    auto written = WriteConfig(identifier, code, id, connection, peripherals, token, file());
    // A refusal is allowed as long as it is reported and the file stays as it was; storing a value
    // that loads differently is not.
    if (!written) {
      ++refused;
      EXPECT_EQ(ReadFile(file()), kTemplate);
      continue;
    }
    auto entries = ReadBack();
    Env env(entries.begin(), entries.end());
    // WriteConfig does not store this variable, but the load requires it.
    env["KELBIX_CORE_API_URL"] = "http://127.0.0.1/";
    auto config = ConfigFromEnvironment(LookupIn(env));
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->Identifier, identifier);
    EXPECT_EQ(config->ActivationCode, code);
    EXPECT_EQ(std::to_string(config->KelbixId), id);
    EXPECT_EQ(config->ConnectionString, connection);
    EXPECT_EQ(config->Peripherals, peripherals);
    EXPECT_EQ(config->Token, token);
  }
  // Only values mixing "#" with quote characters in unlucky ways are refused.
  EXPECT_LT(refused, kRounds / 20);
}

// A writer killed at any moment leaves the old content or the new one. The
// writer (config_rewriter.cpp) writes what the two WriteConfig calls here do.
TEST_F(ConfigFileTest, KillDuringWriteNeverLeavesATornFile) {
  const std::string big_a(40000, 'a'), big_b(40000, 'b');
  WriteFile(file(), kTemplate);
  ASSERT_TRUE(WriteConfig("a", "a", "1", "", {}, big_a, file()));
  const std::string content_a = ReadFile(file());
  ASSERT_TRUE(WriteConfig("b", "b", "2", "", {}, big_b, file()));
  const std::string content_b = ReadFile(file());

  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    testing_support::ChildProcess writer({.program = KELBIX_CONFIG_REWRITER,
                                          .args = {file().string(), big_a, big_b},
                                          .env = testing_support::CurrentEnvironment()});
    ASSERT_TRUE(writer.WaitUntil([&] { return writer.out() == "rewriting\n"; }))
        << "the writer did not start: " << writer.err();
    ::usleep(std::uniform_int_distribution<useconds_t>(100, 5000)(rng));
    writer.Signal(SIGKILL);
    writer.Wait();
    const std::string content = ReadFile(file());
    ASSERT_TRUE(content == content_a || content == content_b) << "round " << round;
    EXPECT_LE(DirectoryListing().size(), 2u) << "at most the one temporary file being written";
  }
}

}  // namespace
}  // namespace kelbix

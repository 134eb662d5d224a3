#include "support/process.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace support {
namespace {

using Variables = std::vector<std::string>;

TEST(ChildEnvironmentTest, KeepsOnlyWhatAChildNeeds) {
  const char* const environment[] = {
      "PATH=/usr/bin:/bin",
      "KELBIX_TOKEN=t0ken",
      "HOME=/root",
      "KELBIX_CONNECTION_STRING=amqp://kelbix:pw@broker/",
      "LANG=C.UTF-8",
      "LC_ALL=C",
      "LC_TIME=en_DK.UTF-8",
      "TZ=Europe/Copenhagen",
      "CUPS_SERVER=/run/cups.sock",
      "CUPS_USER=kelbix",
      "PATHOLOGY=x",  // a longer name is another variable
      "XLC_ALL=x",
      "LANGUAGE=da",
      "no separator",
      nullptr,
  };
  const Variables base = {"PATH=/usr/bin:/bin", "HOME=/root",          "LANG=C.UTF-8",
                          "LC_ALL=C",           "LC_TIME=en_DK.UTF-8", "TZ=Europe/Copenhagen"};
  EXPECT_EQ(ChildEnvironment(environment, {}), base);

  Variables with_cups = base;
  with_cups.insert(with_cups.end(), {"CUPS_SERVER=/run/cups.sock", "CUPS_USER=kelbix"});
  std::ranges::sort(with_cups);
  Variables kept = ChildEnvironment(environment, {"CUPS_*"});
  std::ranges::sort(kept);
  EXPECT_EQ(kept, with_cups);

  const char* const empty[] = {nullptr};
  EXPECT_EQ(ChildEnvironment(empty, {"CUPS_*"}), Variables{});
}

// The agent's environment holds its credentials; a child that prints its
// own environment shows none of them.
TEST(RunCommandTest, ChildSeesNoCredentials) {
  ::setenv("KELBIX_TOKEN", "t0ken-never-shown", 1);
  ::setenv("KELBIX_CONNECTION_STRING", "amqp://kelbix:S3cretPass@broker/", 1);
  ::setenv("CUPS_SERVER", "/run/test-cups.sock", 1);
  ::setenv("TZ", "UTC", 1);

  auto plain = RunCommand("env", {}, true);
  auto with_cups = RunCommand("env", {}, true, {"CUPS_*"});

  ::unsetenv("KELBIX_TOKEN");
  ::unsetenv("KELBIX_CONNECTION_STRING");
  ::unsetenv("CUPS_SERVER");
  ::unsetenv("TZ");
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  ASSERT_TRUE(with_cups.has_value()) << with_cups.error().message;
  EXPECT_EQ(plain->exit_status, 0);
  for (const auto* output : {&plain->output, &with_cups->output}) {
    EXPECT_EQ(output->find("KELBIX_"), std::string::npos) << *output;
    EXPECT_NE(("\n" + *output).find("\nTZ=UTC\n"), std::string::npos) << *output;
    EXPECT_NE(output->find("PATH="), std::string::npos) << *output;
  }
  EXPECT_EQ(plain->output.find("CUPS_SERVER"), std::string::npos) << plain->output;
  EXPECT_NE(with_cups->output.find("CUPS_SERVER=/run/test-cups.sock\n"), std::string::npos)
      << with_cups->output;
}

}  // namespace
}  // namespace support

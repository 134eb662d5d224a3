#include "support/process.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace support {
namespace {

using Variables = std::vector<std::string>;

TEST(ChildEnvironmentTest, KeepsOnlyWhatAChildNeeds) {
  const support::Environment environment({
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
  });
  const Variables base = {"PATH=/usr/bin:/bin", "HOME=/root",          "LANG=C.UTF-8",
                          "LC_ALL=C",           "LC_TIME=en_DK.UTF-8", "TZ=Europe/Copenhagen"};
  EXPECT_EQ(ChildEnvironment(environment, {}), base);

  Variables with_cups = base;
  with_cups.insert(with_cups.end(), {"CUPS_SERVER=/run/cups.sock", "CUPS_USER=kelbix"});
  std::ranges::sort(with_cups);
  Variables kept = ChildEnvironment(environment, {"CUPS_*"});
  std::ranges::sort(kept);
  EXPECT_EQ(kept, with_cups);

  EXPECT_EQ(ChildEnvironment(support::Environment(), {"CUPS_*"}), Variables{});
}

// A child's environment and the search for its program come from the value
// handed in, not from the process's: the agent makes that value once, at
// start.
TEST(RunCommandTest, TheChildsEnvironmentAndItsProgramComeFromTheValueGiven) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "shown", "#!/bin/sh\necho \"$TZ from $0\"\n");
  std::filesystem::permissions(dir / "shown", std::filesystem::perms::owner_all);
  const support::Environment given(
      {"PATH=/nowhere:" + dir.path().string(), "TZ=Given/Zone", "KELBIX_TOKEN=t0ken"});
  CommandOptions options;
  options.capture_output = true;
  options.environment = &given;
  auto shown = RunCommand("shown", {}, options);
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  EXPECT_EQ(shown->output, "Given/Zone from " + (dir / "shown").string() + "\n");

  auto env = RunCommand("env", {}, options);
  ASSERT_FALSE(env.has_value()) << "env is not on the given PATH";
  EXPECT_EQ(env.error().message, "exec env: No such file or directory");
}

// The agent's environment holds its credentials; a child that prints its
// own environment shows none of them.
TEST(RunCommandTest, ChildSeesNoCredentials) {
  ::setenv("KELBIX_TOKEN", "t0ken-never-shown", 1);
  ::setenv("KELBIX_CONNECTION_STRING", "amqp://kelbix:S3cretPass@broker/", 1);
  ::setenv("CUPS_SERVER", "/run/test-cups.sock", 1);
  ::setenv("TZ", "UTC", 1);

  CommandOptions options;
  options.capture_output = true;
  auto plain = RunCommand("env", {}, options);
  options.also_keep = {"CUPS_*"};
  auto with_cups = RunCommand("env", {}, options);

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

// A program past its time limit is ended and reaped, whatever it does about
// SIGTERM; one that ends in time is not touched. Each waits at most its
// limit and the grace: a case that is not ended shows as a normal exit
// (sleep's 0) and a slow test.
TEST(RunCommandTest, ATimeLimitEndsWhatRunsPastIt) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    bool timed_out;
    int exit_status;
    std::string output;
  };
  const Case cases[] = {
      {"ends in time", "sh", {"-c", "echo done; exit 3"}, 20s, false, 3, "done\n"},
      {"goes at SIGTERM", "sleep", {"30"}, 300ms, true, -1, ""},
      {"ignores SIGTERM, so gets SIGKILL; what it wrote is kept",
       "sh",
       {"-c", "trap '' TERM; echo started; exec sleep 30"},
       300ms,
       true,
       -1,
       "started\n"},
      {"ends in time, but leaves a child that holds the pipe",
       "sh",
       {"-c", "sleep 3 & echo parent"},
       300ms,
       false,
       0,
       "parent\n"},
  };
  for (const auto& c : cases) {
    CommandOptions options;
    options.capture_output = true;
    options.time_limit = c.limit;
    auto result = RunCommand(c.program, c.args, options);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ(result->timed_out, c.timed_out) << c.name;
    EXPECT_EQ(result->exit_status, c.exit_status) << c.name;
    EXPECT_EQ(result->output, c.output) << c.name;
    // Reaped: no child of this process is left, running or not.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
    EXPECT_EQ(errno, ECHILD) << c.name;
  }
}

}  // namespace
}  // namespace support

// The sandbox's command lines and the quoting of what it prints, which a
// shell script evaluates: a value that came back changed would point the
// demo at the wrong socket.
#include "testing/sandbox.hpp"

#include <gtest/gtest.h>

#include "testing/process.hpp"

namespace {

using testing_support::ParseSandboxCommand;
using testing_support::SandboxCommand;

TEST(SandboxCommand, ParsesEachCommandAndRefusesMalformedOnes) {
  auto plug = ParseSandboxCommand("plug DEVICETYPE=LP VENDORID=04b8");
  ASSERT_TRUE(plug) << plug.error().message;
  EXPECT_EQ(plug->kind, SandboxCommand::Kind::kPlug);
  const std::vector<std::pair<std::string, std::string>> properties{{"DEVICETYPE", "LP"},
                                                                    {"VENDORID", "04b8"}};
  EXPECT_EQ(plug->properties, properties);

  auto ready = ParseSandboxCommand("await-ready 4242 30");
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(ready->kind, SandboxCommand::Kind::kAwaitReady);
  EXPECT_EQ(ready->pid, 4242);
  EXPECT_EQ(ready->seconds, 30);

  EXPECT_EQ(ParseSandboxCommand("stop")->kind, SandboxCommand::Kind::kStop);
  EXPECT_EQ(ParseSandboxCommand("detach")->kind, SandboxCommand::Kind::kDetach);

  for (const char* bad :
       {"", "plug", "plug LP", "await-ready 12", "await-ready x 3", "await-ready 12 0",
        "await-ready 12 3s", "await-ready -1 3", "stop now", "start"}) {
    EXPECT_FALSE(ParseSandboxCommand(bad)) << bad;
  }
}

// What the sandbox prints goes through `eval` in the demo's shell.
TEST(SandboxCommand, ShellQuotedValuesComeBackUnchanged) {
  for (const std::string value : {"", "/tmp/plain", "it's", "''", "$HOME `id` \"x\"", "a b\tc"}) {
    testing_support::ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "eval \"v=$0\"; printf %s \"$v\"", testing_support::ShellQuote(value)};
    auto result = testing_support::RunProcess(options);
    EXPECT_EQ(result.exit_status, 0) << value;
    EXPECT_EQ(result.out, value);
  }
}

}  // namespace

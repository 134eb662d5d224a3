// The sandbox's command lines and the quoting of what it prints, which a
// shell script evaluates: a value that came back changed would point the
// demo at the wrong socket.
#include "testing/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/netns.hpp"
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

namespace {

// The value of KEY in the sandbox's description, unquoted (the test's
// values hold no quote).
std::string Described(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "='");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return out.substr(start, out.find('\'', start) - start);
}

// The tool as the demo runs it, in a network namespace of its own, with its
// commands coming in all at once and its input ending after them: each is
// answered in order, and once it has stopped nothing of its services is
// left, neither processes nor files.
TEST(SandboxTool, AnswersEachCommandInOrderAndLeavesNothingBehind) {
  KELBIX_REQUIRE_ROOT();
  const std::string commands =
      "printf '%s\\n' 'plug DEVICETYPE=LP VENDORID=04b8' 'plug DEVICETYPE=L-P' "
      "'await-ready 1 1' bogus stop 'plug DEVICETYPE=LP'";
  testing_support::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", commands + " | exec unshare --net " + std::string(KELBIX_SANDBOX) +
                            " --raw-queue kelbix-sandbox-test=socket://127.0.0.1:9"};
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  options.timeout = std::chrono::seconds(120);
  auto result = testing_support::RunProcess(options);
  ASSERT_EQ(result.exit_status, 0) << result.err << result.out;

  const auto ready = result.out.find("KELBIX_SANDBOX_READY=1\n");
  ASSERT_NE(ready, std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(ready),
            "KELBIX_SANDBOX_READY=1\n"
            "ok plugged\n"
            "error: synthetic uevent argument \"DEVICETYPE=L-P\": the kernel takes only ASCII "
            "letters and digits, both sides non-empty\n"
            "error: no READY=1 from process 1 within 1000 ms\n"
            "error: unknown command \"bogus\" (plug KEY=VALUE..., await-ready PID SECONDS, "
            "detach, stop)\n"
            "ok stopped\n");
  // Each a file in a temporary directory of its own, but the stand-in
  // ping's directory.
  const std::pair<const char*, bool> paths[] = {{"CUPS_SERVER", true},
                                                {"NOTIFY_SOCKET", true},
                                                {"KELBIX_SANDBOX_UDEV_RULES", true},
                                                {"KELBIX_SANDBOX_BIN", false}};
  for (const auto& [key, in_own_directory] : paths) {
    std::filesystem::path path = Described(result.out, key);
    ASSERT_FALSE(path.empty()) << key << " missing: " << result.out;
    if (in_own_directory) path = path.parent_path();
    EXPECT_FALSE(std::filesystem::exists(path)) << key << ": " << path;
  }
  const std::string udevd = Described(result.out, "KELBIX_SANDBOX_UDEVD_PID");
  ASSERT_FALSE(udevd.empty()) << result.out;
  EXPECT_FALSE(std::filesystem::exists("/proc/" + udevd)) << "udevd " << udevd << " still runs";
}

}  // namespace

// The connectivity check with a stand-in ping first on PATH, so that no
// packet leaves the machine.
#include "kelbix/connectivity.hpp"

#include <gtest/gtest.h>

#include "testing/environment.hpp"
#include "testing/temp_dir.hpp"

namespace kelbix {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

class CanPhoneHomeTest : public ::testing::Test {
 protected:
  // A ping that records its arguments, one per line, and its environment,
  // prints `output` and exits with `status`.
  void StandInPing(const std::string& output, int status = 0) {
    WriteFile(dir_ / "ping", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" +
                                 (dir_ / "args").string() + "'\n/usr/bin/env > '" +
                                 (dir_ / "env").string() + "'\nprintf '%s' '" + output +
                                 "'\nexit " + std::to_string(status) + "\n");
    std::filesystem::permissions(dir_ / "ping", std::filesystem::perms::owner_all);
  }

  TempDir dir_;
  testing_support::ScopedEnv path_{"PATH", testing_support::PathWithFirst(dir_.path())};
};

TEST_F(CanPhoneHomeTest, OnlineOnlyWhenTheFirstEchoRequestWasAnswered) {
  struct Case {
    const char* name;
    std::string output;
    int status;
    bool online;
  };
  const Case cases[] = {
      {"answered", "--- x ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss\n",
       0, true},
      {"answered, odd exit status", "1 packets transmitted, 1 received\n", 3, true},
      {"unanswered", "1 packets transmitted, 0 received, 100% packet loss\n", 1, false},
      {"answered only on a retry", "2 packets transmitted, 1 received, 50% packet loss\n", 0,
       false},
      {"no summary", "ping: unknown host\n", 2, false},
  };
  for (const auto& c : cases) {
    StandInPing(c.output, c.status);
    EXPECT_EQ(CanPhoneHome(), c.online) << c.name;
  }
}

TEST_F(CanPhoneHomeTest, RunsPingWithExactlyThreeArguments) {
  StandInPing("");
  CanPhoneHome();
  EXPECT_EQ(ReadFile(dir_ / "args"), "[" KELBIX_PING_HOST "]\n[-c 1]\n[-w 3]\n");
}

// The agent's environment holds the API token and the broker connection
// string; ping needs neither.
TEST_F(CanPhoneHomeTest, PingGetsNoCredentials) {
  const testing_support::ScopedEnv token("KELBIX_TOKEN", "t0ken-never-shown");
  const testing_support::ScopedEnv connection("KELBIX_CONNECTION_STRING",
                                              "amqp://kelbix:S3cretPass@broker/");
  StandInPing("1 packets transmitted, 1 received\n");
  EXPECT_TRUE(CanPhoneHome());
  const std::string env = ReadFile(dir_ / "env");
  EXPECT_EQ(env.find("KELBIX_"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=" + dir_.path().string() + ":"), std::string::npos) << env;
}

TEST_F(CanPhoneHomeTest, NoPingMeansOffline) {
  const testing_support::ScopedEnv path("PATH", dir_.path().string());
  EXPECT_FALSE(CanPhoneHome());
}

}  // namespace
}  // namespace kelbix

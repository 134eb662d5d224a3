// The connectivity check with a stand-in ping, so that no packet leaves the
// machine, run from an environment of the test's.
#include "kelbix/connectivity.hpp"

#include <gtest/gtest.h>

#include "support/environment.hpp"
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

  bool Check() const { return CanPhoneHome(probe_); }

  TempDir dir_;
  // The agent's environment holds the API token and the broker connection
  // string.
  const support::Environment environment_{
      {"PATH=" + dir_.path().string() + ":/usr/bin:/bin", "KELBIX_TOKEN=t0ken-never-shown",
       "KELBIX_CONNECTION_STRING=amqp://kelbix:S3cretPass@broker/"}};
  const ConnectivityProbe probe_{"ping", &environment_};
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
    EXPECT_EQ(Check(), c.online) << c.name;
  }
}

TEST_F(CanPhoneHomeTest, RunsPingWithExactlyThreeArguments) {
  StandInPing("");
  Check();
  EXPECT_EQ(ReadFile(dir_ / "args"), "[" KELBIX_PING_HOST "]\n[-c 1]\n[-w 3]\n");
}

// Ping needs none of the agent's credentials.
TEST_F(CanPhoneHomeTest, PingGetsNoCredentials) {
  StandInPing("1 packets transmitted, 1 received\n");
  EXPECT_TRUE(Check());
  const std::string env = ReadFile(dir_ / "env");
  EXPECT_EQ(env.find("KELBIX_"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=" + dir_.path().string() + ":"), std::string::npos) << env;
}

TEST_F(CanPhoneHomeTest, NoPingMeansOffline) {
  const support::Environment nowhere({"PATH=" + dir_.path().string()});
  EXPECT_FALSE(CanPhoneHome({"ping", &nowhere}));
}

}  // namespace
}  // namespace kelbix

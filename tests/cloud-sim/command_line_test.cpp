#include "cloud-sim/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cloudsim::ParseCommandLine;

const std::string kUri = "amqp://kelbix:s3cret@127.0.0.1:5672/store";

struct AcceptedCase {
  const char* name;
  std::vector<std::string> args;
  int port;
};

TEST(CloudSimCommandLineTest, AcceptsBothOptionForms) {
  const AcceptedCase cases[] = {
      {"separate values", {"--port", "8080", "--connection-string", kUri}, 8080},
      {"joined values", {"--port=0", "--connection-string=" + kUri}, 0},
      {"port left out", {"--connection-string", kUri}, 0},
      {"highest port", {"--connection-string", kUri, "--port", "65535"}, 65535},
      {"later value wins", {"--port=1", "--connection-string", kUri, "--port=2"}, 2},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCommandLine(c.args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_FALSE(parsed->help);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->connection_string, kUri);
  }
}

TEST(CloudSimCommandLineTest, HelpIsAnsweredBeforeLaterArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"-h", "--bogus"},
                                        {"--port", "1", "--help", "--port=x"}}) {
    auto parsed = ParseCommandLine(args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_TRUE(parsed->help);
  }
}

struct RejectedCase {
  const char* name;
  std::vector<std::string> args;
  std::string complaint;
};

TEST(CloudSimCommandLineTest, RejectsBadArgumentsWithoutRepeatingSecrets) {
  const RejectedCase cases[] = {
      {"nothing", {}, "--connection-string is required"},
      {"port only", {"--port", "0"}, "--connection-string is required"},
      {"empty connection string",
       {"--connection-string="},
       "--connection-string must not be empty"},
      {"value missing at the end", {"--connection-string"}, "--connection-string needs a value"},
      {"port missing at the end", {"--connection-string", kUri, "--port"}, "--port needs a value"},
      {"port not a number",
       {"--port", "http", "--connection-string", kUri},
       "--port needs a number from 0 to 65535, not \"http\""},
      {"port too high",
       {"--port=65536", "--connection-string", kUri},
       "--port needs a number from 0 to 65535, not \"65536\""},
      {"negative port",
       {"--port=-1", "--connection-string", kUri},
       "--port needs a number from 0 to 65535, not \"-1\""},
      {"port with trailing text",
       {"--port=80x", "--connection-string", kUri},
       "--port needs a number from 0 to 65535, not \"80x\""},
      {"misspelt option carrying the URI",
       {"--conection-string=" + kUri},
       "unknown option --conection-string"},
      {"URI without its option", {kUri}, "unexpected argument 1"},
      {"single dash option", {"-port", "1"}, "unknown option -port"},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCommandLine(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.complaint);
    EXPECT_EQ(parsed.error().message.find("s3cret"), std::string::npos);
  }
}

}  // namespace

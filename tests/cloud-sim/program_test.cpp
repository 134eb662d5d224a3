// Runs the built kelbix-cloud-sim as a developer or a test script does.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "cloud-sim/cloud_simulator.hpp"
#include "cloud-sim/command_line.hpp"
#include "http_test_util.hpp"
#include "json_test_util.hpp"
#include "testing/process.hpp"

namespace {

using cloudsim_test::Json;
using cloudsim_test::Send;
using cloudsim_test::TextAt;
using testing_support::ChildProcess;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;

const std::string kBinary = KELBIX_CLOUD_SIM_BINARY;
const std::string kUri = "amqp://box:broker-s3cret@127.0.0.1:5672/shop";

ProcessOptions Options(std::vector<std::string> args) {
  ProcessOptions options;
  options.program = kBinary;
  options.args = std::move(args);
  return options;
}

// The port from the first line, or 0 when the line is not the address.
int AnnouncedPort(const std::string& out) {
  std::smatch match;
  const std::string first_line = out.substr(0, out.find('\n'));
  if (!std::regex_match(first_line, match, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(match[1].str());
}

TEST(CloudSimProgramTest, ServesABoxUntilATerminationSignal) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ChildProcess child(Options({"--port", "0", "--connection-string", kUri}));
    ASSERT_TRUE(child.WaitUntil([&] { return child.out().find('\n') != std::string::npos; }))
        << child.err();
    const std::string announced = child.out();
    const int port = AnnouncedPort(announced);
    ASSERT_NE(port, 0) << announced;

    // A box's provisioning, with the back office in between.
    auto registered = Json(Send(port, "POST", "/kelbixes", "{}").body);
    const std::string poll_path =
        "/kelbixes/" + std::to_string(cloudsim_test::IntAt(registered, "kelbixId"));
    const std::string poll_body =
        nlohmann::json{{"deviceIdentifier", TextAt(registered, "deviceIdentifier")}}.dump();
    EXPECT_EQ(Send(port, "POST", poll_path, poll_body).status, 400);
    const std::string attach_body =
        nlohmann::json{{"activationCode", TextAt(registered, "activationCode")}}.dump();
    EXPECT_EQ(Send(port, "POST", "/backoffice/attach", attach_body).status, 200);
    auto credentials = Json(Send(port, "POST", poll_path, poll_body).body);
    EXPECT_EQ(TextAt(credentials, "connectionString"), kUri);
    const std::string token = TextAt(credentials, "kelbixToken");
    ASSERT_FALSE(token.empty());

    child.Signal(signal_number);
    ProcessResult result = child.Wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, announced);  // the address is all it prints there
    for (const char* logged : {"POST /kelbixes 200\n", "POST /kelbixes/1 400\n",
                               "POST /backoffice/attach 200\n", "POST /kelbixes/1 200\n"}) {
      EXPECT_NE(result.err.find(logged), std::string::npos) << logged << " in " << result.err;
    }
    EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(token), std::string::npos) << result.err;
  }
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int exit_status;
  std::string out;
  std::string err;
};

TEST(CloudSimProgramTest, CommandLineProblemsEndItBeforeListening) {
  const std::string usage = cloudsim::Usage();
  const CommandLineCase cases[] = {
      {"help", {"--help"}, 0, usage, ""},
      {"short help", {"-h"}, 0, usage, ""},
      {"no connection string",
       {"--port", "0"},
       2,
       "",
       "kelbix-cloud-sim: --connection-string is required\n\n" + usage},
      {"bad port",
       {"--port", "x", "--connection-string", kUri},
       2,
       "",
       "kelbix-cloud-sim: --port needs a number from 0 to 65535, not \"x\"\n\n" + usage},
      {"misspelt option",
       {"--conection-string=" + kUri},
       2,
       "",
       "kelbix-cloud-sim: unknown option --conection-string\n\n" + usage},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = testing_support::RunProcess(Options(c.args));
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(CloudSimProgramTest, TakenPortEndsItWithStatusOne) {
  cloudsim::CloudSimulator occupant(kUri);
  ASSERT_TRUE(occupant.Start(0));
  const std::string port = std::to_string(occupant.port());
  ProcessResult result =
      testing_support::RunProcess(Options({"--port", port, "--connection-string", kUri}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "kelbix-cloud-sim: cannot listen on 127.0.0.1:" + port + "\n");
}

}  // namespace

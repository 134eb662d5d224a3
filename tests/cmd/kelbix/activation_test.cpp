// The activation flow against the cloud simulator over real HTTP, in a box
// directory of the test's own, with a stand-in ping (online). The
// test takes the main thread's passes itself and reads the pause each one
// asks for, so that the flow runs in milliseconds; queues are recorded
// instead of served.
#include "cmd/kelbix/activation.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "cloud-sim/cloud_simulator.hpp"
#include "cmd/kelbix/box_directory.hpp"
#include "cmd/kelbix/program.hpp"
#include "support/logger.hpp"
#include "testing/log_capture.hpp"
#include "testing/netns.hpp"
#include "testing/printer.hpp"
#include "testing/temp_dir.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr std::string_view kTemplate =
    "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=0\n"
    "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n";
constexpr std::string_view kBroker = "amqp://kelbix:pw@127.0.0.1:5672/";
const ActivationPauses kPauses;

// A cloud on loopback whose poll answers are the test's: for the faults the
// simulator does not make. Everything else is the API's 404.
class ScriptedCloud {
 public:
  using Handler = std::function<void(httplib::Response&)>;

  explicit ScriptedCloud(Handler answer) : answer_(std::move(answer)) {
    server_.Post(R"(/kelbixes/\d+)", [this](const httplib::Request&, httplib::Response& res) {
      ++polls_;
      std::lock_guard lock(mutex_);
      answer_(res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound and listening: connections wait in the backlog until it accepts.
  }
  ~ScriptedCloud() {
    server_.stop();
    thread_.join();
  }
  void Answer(Handler answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int polls() const { return polls_; }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  Handler answer_;
  std::atomic<int> polls_ = 0;
  int port_ = 0;
  std::thread thread_;
};

ScriptedCloud::Handler Reply(int status, std::string body) {
  return [status, body](httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start(0));
    WriteFile(dir_.conf(), kTemplate);
    UseCloud(cloud_.url());
  }

  // Points the box at another cloud: in .env, and in the run's
  // configuration as if it had been loaded again.
  void UseCloud(const std::string& url) {
    WriteFile(dir_ / ".env", "KELBIX_CORE_API_URL=" + url + "\n");
    Reload();
  }
  // The run's configuration loaded again from the files, as a restart
  // would load it; the run's other state stays.
  void Reload() {
    if (program_) program_->store = dir_.Load();
  }
  const kelbix::Config& config() { return program().config(); }

  // The run, made on first use from the configuration as it is then.
  Program& program() {
    if (!program_) {
      ProgramHooks hooks = dir_.Hooks();
      hooks.serve = [this](const std::string& host, const std::string& queue, kelbix::ActionHandler,
                           kelbix::StatusHandler) { served_.push_back(host + " " + queue); };
      program_.emplace(dir_.Load(), std::move(hooks));
    }
    return *program_;
  }
  std::optional<Pause> Pass() { return checkState(program()); }

  // A printer that can print but that no spooler takes jobs for (the box
  // directory's CUPS_SERVER leads nowhere): its jobs fail quietly.
  void PlugAbsentPrinter() {
    peripheral::Peripheral printer;
    printer.SetDeviceLP(0, "ffff", "fff0", "");
    program().activation.PrinterPluggedIn(printer);
  }
  void StoreRegistered(const std::string& id) {
    ASSERT_TRUE(kelbix::WriteConfig("dev-1", "CODE", id, "", {}, "", dir_.conf()));
    Reload();
  }

  std::string NoConfFile() const {
    return "open " + dir_.conf().string() + ": No such file or directory\n";
  }

  long Lines() const {
    const std::string records = log_.records();
    return std::ranges::count(records, '\n');
  }

  BoxDirectory dir_;
  testing_support::LogCapture log_;
  cloudsim::CloudSimulator cloud_{std::string(kBroker)};
  std::optional<Program> program_;
  std::vector<std::string> served_;
};

TEST_F(ActivationTest, NewBoxRegistersAndWaitsForAPrinter) {
  EXPECT_EQ(Pass(), std::nullopt) << "nothing due until a printer comes";
  const auto state = cloud_.State();
  ASSERT_EQ(state.boxes.size(), 1u);
  const auto& box = state.boxes.front();
  EXPECT_EQ(config().Identifier, box.device_identifier);
  EXPECT_EQ(config().ActivationCode, box.activation_code);
  EXPECT_EQ(config().KelbixId, box.kelbix_id);
  EXPECT_EQ(config().ConnectionString, "");
  EXPECT_EQ(ReadFile(dir_.conf()),
            "KELBIX_IDENTIFIER=" + box.device_identifier + "\nKELBIX_ACTIVATION_CODE=" +
                box.activation_code + "\nKELBIX_KELBIX_ID=" + std::to_string(box.kelbix_id) +
                "\nKELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n");
  EXPECT_EQ(state.requests.post_kelbixes_token, 0) << "no poll without a printer";
  EXPECT_EQ(program().activation.state.Phase(), ActivationPhase::kRegistered);

  program_.reset();  // a restart as registered: nothing more happens
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 1);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes_token, 0);
  EXPECT_EQ(served_, std::vector<std::string>{});
}

// The main queue used to be served only by the next start of the process:
// a box attached while it ran answered nothing on it until then.
TEST_F(ActivationTest, WithAPrinterTheBoxPollsUntilAttachedThenServesItsMainQueueInTheSameRun) {
  ASSERT_EQ(Pass(), std::nullopt);
  PlugAbsentPrinter();
  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(Pass(), kPauses.poll);
  EXPECT_EQ(log_.Count("no connection string found, continuing polling\n"), 3);
  ASSERT_TRUE(cloud_.Attach(config().ActivationCode));
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_EQ(config().ConnectionString, kBroker);
  EXPECT_EQ(config().Token, cloud_.TokenOf(config().KelbixId).value_or("?"));
  EXPECT_FALSE(config().Token.empty());
  EXPECT_EQ(program().activation.state.Phase(), ActivationPhase::kAuthorised);
  // The token poll is a second request after the one that gave the connection string.
  EXPECT_EQ(cloud_.State().requests.post_kelbixes_token, 5);
  EXPECT_EQ(served_, std::vector<std::string>{std::string(kBroker) + " " +
                                              std::to_string(config().KelbixId) + "-main"});

  EXPECT_EQ(Pass(), std::nullopt) << "nothing more to do";
  EXPECT_EQ(cloud_.State().requests.post_kelbixes_token, 5);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 1);
  EXPECT_EQ(served_.size(), 1u) << "the main queue is served once";
}

TEST_F(ActivationTest, ConnectedBoxFetchesItsTokenAtStart) {
  ASSERT_EQ(Pass(), std::nullopt);
  ASSERT_TRUE(cloud_.Attach(config().ActivationCode));
  ASSERT_TRUE(kelbix::WriteConfig(config().Identifier, config().ActivationCode,
                                  std::to_string(config().KelbixId), "amqp://x/", {}, "",
                                  dir_.conf()));
  Reload();
  program_.reset();
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_EQ(config().Token, cloud_.TokenOf(config().KelbixId).value_or("?"));
  EXPECT_EQ(config().ConnectionString, "amqp://x/") << "the stored connection string stays";
}

TEST_F(ActivationTest, AnOfflineBoxChecksAgainAfterThreeSecondsAndDoesNothingElse) {
  dir_.SetOnline(false);
  EXPECT_EQ(Pass(), kPauses.offline);
  EXPECT_EQ(Pass(), kPauses.offline);
  EXPECT_EQ(log_.Count("No internet connection\n"), 2);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 0);
  dir_.SetOnline(true);
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_FALSE(config().Identifier.empty()) << "registered once online";
}

// A first registration that failed once used to be tried again only by the
// next printer or the next start: with the cloud back, the box sat there.
TEST_F(ActivationTest, AFailedRegistrationIsTriedAgainAfterThePauseUntilTheCloudIsBack) {
  const std::string cloud = cloud_.url();
  UseCloud("http://127.0.0.1:1/");
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(Pass(), kPauses.retry);
  EXPECT_EQ(ReadFile(dir_.conf()), kTemplate) << "nothing written";
  EXPECT_EQ(Lines(), 1) << "one line for the one failure: " << log_.records();
  UseCloud(cloud);
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_FALSE(config().Identifier.empty());
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 1);
}

TEST_F(ActivationTest, ARegistrationReplyWithoutActivationCodeWritesNothing) {
  httplib::Server cloud;
  cloud.Post("/kelbixes", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"deviceIdentifier":"d-1","kelbixId":5})", "application/json");
  });
  const int port = cloud.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { cloud.listen_after_bind(); });
  UseCloud("http://127.0.0.1:" + std::to_string(port));
  auto code = activateKelbix(program());
  cloud.stop();
  serving.join();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, "unable to fetch new auth token");
  EXPECT_EQ(ReadFile(dir_.conf()), kTemplate);
}

// Storing used to be ignored here: the activation code was reported as a
// success while kelbix.conf still held the template, and the box sat idle.
TEST_F(ActivationTest, StepsWhoseResultCannotBeStoredFailAndAreTakenUpAgain) {
  (void)program();  // started with the template
  std::filesystem::remove(dir_.conf());
  EXPECT_EQ(Pass(), kPauses.retry);
  EXPECT_EQ(log_.Count("configuration not stored in kelbix.conf\n"), 1);
  EXPECT_EQ(log_.Count(NoConfFile()), 1);
  EXPECT_EQ(config().Identifier, "");

  WriteFile(dir_.conf(), kTemplate);
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_FALSE(config().Identifier.empty()) << "the next pass registers again";
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 2);

  ASSERT_TRUE(cloud_.Attach(config().ActivationCode));
  ASSERT_TRUE(kelbix::WriteConfig(config().Identifier, config().ActivationCode,
                                  std::to_string(config().KelbixId), "amqp://x/", {}, "",
                                  dir_.conf()));
  Reload();
  std::filesystem::remove(dir_.conf());
  const auto fetched = fetchToken(program());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "configuration not stored in kelbix.conf");
  EXPECT_EQ(config().Token, "");
}

// A store that failed while the box waited for attachment was retried at
// once: 352 polls and log records in 3 seconds.
TEST_F(ActivationTest, AFailedStoreOfTheConnectionStringWaitsLikeAFailedPoll) {
  ScriptedCloud cloud(Reply(200, R"({"connectionString":"amqp://x/","kelbixId":5})"));
  UseCloud(cloud.url());
  StoreRegistered("5");
  const std::string registered = ReadFile(dir_.conf());
  PlugAbsentPrinter();
  std::filesystem::remove(dir_.conf());
  EXPECT_EQ(Pass(), kPauses.poll);
  EXPECT_EQ(Pass(), kPauses.poll);
  WriteFile(dir_.conf(), registered);  // the disk heals
  EXPECT_EQ(Pass(), kPauses.retry) << "attached; the token is empty and asked for again";
  EXPECT_EQ(cloud.polls(), 4);
  EXPECT_EQ(log_.Count(NoConfFile()), 2);
  EXPECT_EQ(config().ConnectionString, "amqp://x/");
}

// A poll that failed in transport, or whose reply did not decode, ended the
// process: under the unit that is a restart, and a new slip, every few
// seconds while the cloud is away. Now each is "not attached yet".
TEST_F(ActivationTest, APollThatFailsIsNotYetAndTheBoxGoesOnWaiting) {
  const struct {
    const char* name;
    ScriptedCloud::Handler answer;
  } faults[] = {
      {"server error, not JSON", Reply(500, "<html>Internal Server Error</html>")},
      {"success, not JSON", Reply(200, "connectionString=amqp://x/")},
      {"empty success", Reply(200, "")},
      {"wrong type", Reply(200, R"({"connectionString":7})")},
      {"server error with a JSON body", Reply(503, R"({"error":"unavailable"})")},
  };
  ScriptedCloud cloud(Reply(400, R"({"error":"authorization_pending"})"));
  UseCloud(cloud.url());
  StoreRegistered("5");
  PlugAbsentPrinter();
  for (const auto& fault : faults) {
    cloud.Answer(fault.answer);
    EXPECT_EQ(Pass(), kPauses.poll) << fault.name;
    EXPECT_EQ(Pass(), kPauses.poll) << fault.name;
  }
  // The cloud itself away.
  UseCloud("http://127.0.0.1:1/");
  EXPECT_EQ(Pass(), kPauses.poll);
  EXPECT_EQ(Pass(), kPauses.poll);
  EXPECT_EQ(program().activation.state.Phase(), ActivationPhase::kRegistered);
  // Each distinct failure once, not once per poll.
  EXPECT_EQ(log_.Count("no connection string found, continuing polling\n"), 2)
      << "the JSON error bodies are not attached yet: " << log_.records();

  UseCloud(cloud.url());
  cloud.Answer(Reply(200, R"({"connectionString":"amqp://x/","kelbixId":5,"kelbixToken":"t"})"));
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_EQ(config().ConnectionString, "amqp://x/");
  EXPECT_EQ(config().Token, "t");
  EXPECT_EQ(log_.Count("Failed to print the activation slip: lpr: exit status 1\n"), 1)
      << "the slip is tried at every poll and its failure logged once";
}

TEST_F(ActivationTest, EachDistinctPollFailureIsLoggedOnce) {
  ScriptedCloud cloud(Reply(200, "not json"));
  UseCloud(cloud.url());
  StoreRegistered("5");
  PlugAbsentPrinter();
  for (int poll = 0; poll < 3; ++poll) (void)Pass();
  // The slip's failure and the poll's.
  EXPECT_EQ(Lines(), 2) << log_.records();
  cloud.Answer(Reply(200, R"({"connectionString":7})"));
  for (int poll = 0; poll < 3; ++poll) (void)Pass();
  cloud.Answer(Reply(200, "not json"));
  (void)Pass();
  // Then one line per change of fault.
  EXPECT_EQ(Lines(), 4) << log_.records();
}

// A box the cloud does not know (its 404 with an empty body) ended the
// process at every poll: a restart and a slip every 5 s until the paper ran
// out. It now registers anew, once, and prints the new code once.
TEST_F(ActivationTest, ABoxTheCloudForgotRegistersAnewAndPrintsTheNewCodeOnce) {
  StoreRegistered("999");  // the simulator knows no box 999
  PlugAbsentPrinter();
  EXPECT_EQ(Pass(), kPauses.poll);
  EXPECT_EQ(log_.Count("The cloud does not know this box (HTTP 404): registering it anew\n"), 1);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 1);
  EXPECT_NE(config().Identifier, "dev-1");
  EXPECT_NE(config().KelbixId, 999);
  const std::string code = config().ActivationCode;
  EXPECT_EQ(cloud_.State().boxes.front().activation_code, code);
  EXPECT_TRUE(program().activation.state.SlipDue())
      << "the new code's slip, due until it comes out (this printer has no spooler queue)";
  EXPECT_EQ(Pass(), kPauses.poll);
  ASSERT_TRUE(cloud_.Attach(code));
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_EQ(config().ConnectionString, kBroker);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 1) << "registered anew once";
}

// A cloud that answers 404 even for the box it has just registered must not
// make the box register (and print) in a loop.
TEST_F(ActivationTest, ACloudThatForgetsAFreshRegistrationIsPolledOnNotLooped) {
  ScriptedCloud cloud(Reply(404, ""));
  UseCloud(cloud_.url());
  ASSERT_EQ(Pass(), std::nullopt);  // registered with the simulator
  PlugAbsentPrinter();
  // The poll goes to a cloud that knows nothing.
  UseCloud(cloud.url());
  for (int poll = 0; poll < 4; ++poll) EXPECT_EQ(Pass(), kPauses.poll);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 1);
  EXPECT_EQ(log_.Count("the cloud does not know this box (HTTP 404) right after its "
                       "registration; polling on\n"),
            1);
}

TEST_F(ActivationTest, AFailedTokenFetchIsTriedAgainAfterThePause) {
  ScriptedCloud cloud(Reply(200, R"({"connectionString":"amqp://x/","kelbixId":5})"));
  UseCloud(cloud.url());
  ASSERT_TRUE(kelbix::WriteConfig("dev-1", "CODE", "5", "amqp://x/", {}, "", dir_.conf()));
  Reload();
  cloud.Answer(Reply(502, "bad gateway"));
  EXPECT_EQ(Pass(), kPauses.retry);
  EXPECT_EQ(Pass(), kPauses.retry);
  EXPECT_EQ(program().activation.state.Phase(), ActivationPhase::kAttached);
  cloud.Answer(Reply(200, R"({"connectionString":"amqp://x/","kelbixId":5,"kelbixToken":"t"})"));
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_EQ(config().Token, "t");
  EXPECT_EQ(cloud.polls(), 3);
}

// On the box the printer's spooler queue is made a moment after its add
// event, by a helper that the same event starts: the slip must not be lost
// (the staff would never see the code, and the box would poll for ever).
TEST_F(ActivationTest, TheSlipIsPrintedOnceThePrintersQueueIsThere) {
  KELBIX_REQUIRE_ROOT();
  auto own = testing_support::OwnSpooler::Start();
  ASSERT_TRUE(own) << own.error().message;
  ASSERT_EQ(Pass(), std::nullopt);
  const std::string code = config().ActivationCode;
  char product[5];
  std::snprintf(product, sizeof product, "%04x", static_cast<unsigned>(::getpid()) & 0xffff);
  peripheral::Peripheral printer;
  printer.SetDeviceLP(0, "fffd", product, "");
  program().activation.PrinterPluggedIn(printer);
  EXPECT_EQ(Pass(), kPauses.poll);
  EXPECT_EQ(Pass(), kPauses.poll);
  auto made = (*own)->AddPrinter(printer.PrintQueueName());
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(Pass(), kPauses.poll);
  EXPECT_EQ(Pass(), kPauses.poll);
  ASSERT_TRUE(cloud_.Attach(code));
  EXPECT_EQ(Pass(), std::nullopt);
  EXPECT_FALSE(config().ConnectionString.empty());
  ASSERT_TRUE((*made)->WaitUntilIdle(std::chrono::seconds(20)));
  ASSERT_EQ((*made)->Jobs().size(), 1u) << "one job";
  const std::string paper = (*made)->Jobs().front();
  EXPECT_EQ(paper,
            "\x1b@\x1b"
            "d\x05\x1d!\x10"
            "Aktiveringskode\x1b"
            "d\x01\x1d!0" +
                code +
                "\x1b"
                "d\x01\x1b"
                "d\x08\n\x1bi")
      << "the whole slip, once";
  EXPECT_EQ(log_.Count("Failed to print the activation slip: lpr: exit status 1\n"), 1)
      << log_.records();
  EXPECT_EQ(log_.Count("Printed the activation slip\n"), 1);
}

}  // namespace
}  // namespace app

// The activation flow against the cloud simulator over real HTTP, in a
// working directory of the test's own, with a stand-in ping (online) and the
// flow's waits recorded instead of slept so that it runs in milliseconds.
#include "cmd/kelbix/activation.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cloud-sim/cloud_simulator.hpp"
#include "cmd/kelbix/box_directory.hpp"
#include "cmd/kelbix/env_config.hpp"
#include "support/logger.hpp"
#include "testing/log_capture.hpp"
#include "testing/printer.hpp"
#include "testing/temp_dir.hpp"

namespace app {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr std::string_view kTemplate =
    "KELBIX_IDENTIFIER=\nKELBIX_ACTIVATION_CODE=\nKELBIX_KELBIX_ID=0\n"
    "KELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n";

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start(0));
    WriteFile(".env", "KELBIX_CORE_API_URL=" + cloud_.url() + "\n");
    WriteFile("kelbix.conf", kTemplate);
    loadEnvConfig();
  }
  void TearDown() override { lineprint = {}; }

  // A printer that can print but has no spooler queue: its jobs fail quietly.
  static peripheral::Peripheral AbsentPrinter() {
    peripheral::Peripheral printer;
    printer.SetDeviceLP(0, "ffff", "fff0", "");
    return printer;
  }

  BoxDirectory dir_;
  testing_support::LogCapture log_;
  cloudsim::CloudSimulator cloud_{"amqp://kelbix:pw@127.0.0.1:5672/"};
  std::vector<std::chrono::seconds> waits_;
  // The flow's waits; a test that acts at a given pause puts its own here.
  WaitFunction wait_ = [this](std::chrono::seconds pause) { waits_.push_back(pause); };
};

TEST_F(ActivationTest, NewBoxRegistersAndWaitsForAPrinter) {
  checkState(wait_);
  const auto state = cloud_.State();
  ASSERT_EQ(state.boxes.size(), 1u);
  const auto& box = state.boxes.front();
  EXPECT_EQ(config.Identifier, box.device_identifier);
  EXPECT_EQ(config.ActivationCode, box.activation_code);
  EXPECT_EQ(config.KelbixId, box.kelbix_id);
  EXPECT_EQ(config.ConnectionString, "");
  EXPECT_EQ(ReadFile("kelbix.conf"),
            "KELBIX_IDENTIFIER=" + box.device_identifier + "\nKELBIX_ACTIVATION_CODE=" +
                box.activation_code + "\nKELBIX_KELBIX_ID=" + std::to_string(box.kelbix_id) +
                "\nKELBIX_CONNECTION_STRING=\nKELBIX_PERIPHERALS=\nKELBIX_TOKEN=\n");
  EXPECT_EQ(state.requests.post_kelbixes_token, 0) << "no poll without a printer";

  checkState(wait_);  // a restart as activated: nothing more happens
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 1);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes_token, 0);
}

TEST_F(ActivationTest, WithAPrinterTheBoxPollsUntilAttachedThenFetchesItsToken) {
  checkState(wait_);
  lineprint = AbsentPrinter();
  const std::string code = config.ActivationCode;
  wait_ = [&](std::chrono::seconds pause) {
    waits_.push_back(pause);
    if (waits_.size() == 3) {
      ASSERT_TRUE(cloud_.Attach(code));
    }
  };
  checkState(wait_);
  EXPECT_EQ(waits_, std::vector<std::chrono::seconds>(3, std::chrono::seconds(10)));
  EXPECT_EQ(log_.Count("no connection string found, continuing polling\n"), 3);
  EXPECT_EQ(config.ConnectionString, "amqp://kelbix:pw@127.0.0.1:5672/");
  EXPECT_EQ(config.Token, cloud_.TokenOf(config.KelbixId).value_or("?"));
  EXPECT_FALSE(config.Token.empty());
  // The token poll is a second request after the one that gave the connection string.
  EXPECT_EQ(cloud_.State().requests.post_kelbixes_token, 5);

  checkState(wait_);  // a restart as authed: nothing more to do
  EXPECT_EQ(cloud_.State().requests.post_kelbixes_token, 5);
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 1);
}

TEST_F(ActivationTest, ConnectedBoxFetchesItsTokenAtStart) {
  checkState(wait_);
  ASSERT_TRUE(cloud_.Attach(config.ActivationCode));
  ASSERT_TRUE(kelbix::WriteConfig(config.Identifier, config.ActivationCode,
                                  std::to_string(config.KelbixId), "amqp://x/", {}, ""));
  loadEnvConfig();
  checkState(wait_);
  EXPECT_EQ(config.Token, cloud_.TokenOf(config.KelbixId).value_or("?"));
  EXPECT_EQ(config.ConnectionString, "amqp://x/") << "the stored connection string stays";
}

TEST_F(ActivationTest, OfflineBoxWaitsThreeSecondsBetweenChecks) {
  BoxDirectory::SetOnline(false);
  int checks = 0;
  wait_ = [&](std::chrono::seconds pause) {
    waits_.push_back(pause);
    if (++checks == 2) BoxDirectory::SetOnline(true);
  };
  checkState(wait_);
  EXPECT_EQ(waits_, std::vector<std::chrono::seconds>(2, std::chrono::seconds(3)));
  EXPECT_EQ(log_.Count("No internet connection\n"), 2);
  EXPECT_FALSE(config.Identifier.empty()) << "registered once online";
}

TEST_F(ActivationTest, RegistrationFailuresWriteNothing) {
  WriteFile(".env", "KELBIX_CORE_API_URL=http://127.0.0.1:1/\n");
  loadEnvConfig();
  EXPECT_FALSE(activateKelbix());
  EXPECT_EQ(ReadFile("kelbix.conf"), kTemplate);
  EXPECT_EQ(config.Identifier, "");
}

TEST_F(ActivationTest, ARegistrationReplyWithoutActivationCodeWritesNothing) {
  httplib::Server cloud;
  cloud.Post("/kelbixes", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"deviceIdentifier":"d-1","kelbixId":5})", "application/json");
  });
  const int port = cloud.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { cloud.listen_after_bind(); });
  WriteFile(".env", "KELBIX_CORE_API_URL=http://127.0.0.1:" + std::to_string(port) + "\n");
  loadEnvConfig();
  auto code = activateKelbix();
  cloud.stop();
  serving.join();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, "unable to fetch new auth token");
  EXPECT_EQ(ReadFile("kelbix.conf"), kTemplate);
}

// Storing used to be ignored here: the activation code was reported as a
// success while kelbix.conf still held the template, and the box sat idle.
TEST_F(ActivationTest, StepsWhoseResultCannotBeStoredFailAndAreTakenUpAgain) {
  std::filesystem::remove("kelbix.conf");
  const auto code = activateKelbix();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, "configuration not stored in kelbix.conf");
  EXPECT_EQ(log_.Count("open kelbix.conf: No such file or directory\n"), 1);
  EXPECT_EQ(config.Identifier, "");

  WriteFile("kelbix.conf", kTemplate);
  checkState(wait_);
  EXPECT_FALSE(config.Identifier.empty()) << "the next run registers again";
  EXPECT_EQ(cloud_.State().requests.post_kelbixes, 2);

  ASSERT_TRUE(cloud_.Attach(config.ActivationCode));
  ASSERT_TRUE(kelbix::WriteConfig(config.Identifier, config.ActivationCode,
                                  std::to_string(config.KelbixId), "amqp://x/", {}, ""));
  loadEnvConfig();
  std::filesystem::remove("kelbix.conf");
  const auto fetched = fetchToken();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "configuration not stored in kelbix.conf");
  EXPECT_EQ(config.Token, "");
}

// A store that failed while the box waited for attachment was retried at
// once: 352 polls and log records in 3 seconds.
TEST_F(ActivationTest, AFailedStoreOfTheConnectionStringWaitsLikeAFailedPoll) {
  ASSERT_TRUE(kelbix::WriteConfig("dev-1", "CODE", "5", "", {}, ""));
  const std::string activated = ReadFile("kelbix.conf");
  httplib::Server cloud;
  std::atomic<int> polls = 0;
  cloud.Post("/kelbixes/5", [&](const httplib::Request&, httplib::Response& response) {
    if (++polls == 3) WriteFile("kelbix.conf", activated);  // the disk heals
    response.set_content(R"({"connectionString":"amqp://x/","kelbixId":5})", "application/json");
  });
  const int port = cloud.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { cloud.listen_after_bind(); });
  WriteFile(".env", "KELBIX_CORE_API_URL=http://127.0.0.1:" + std::to_string(port) + "\n");
  loadEnvConfig();
  std::filesystem::remove("kelbix.conf");

  awaitConnection(wait_);
  cloud.stop();
  serving.join();

  EXPECT_EQ(polls, 3);
  EXPECT_EQ(waits_, std::vector<std::chrono::seconds>(2, std::chrono::seconds(10)));
  EXPECT_EQ(log_.Count("open kelbix.conf: No such file or directory\n"), 2);
  EXPECT_EQ(config.ConnectionString, "amqp://x/");
}

// On the box the printer's spooler queue is made a moment after its add
// event, by a helper that the same event starts: the slip must not be lost
// (the staff would never see the code, and the box would poll for ever).
TEST_F(ActivationTest, TheSlipIsPrintedOnceThePrintersQueueIsThere) {
  KELBIX_REQUIRE_SPOOLER();
  checkState(wait_);
  const std::string code = config.ActivationCode;
  char product[5];
  std::snprintf(product, sizeof product, "%04x", static_cast<unsigned>(::getpid()) & 0xffff);
  lineprint.SetDeviceLP(0, "fffd", product, "");
  std::unique_ptr<testing_support::CapturePrinter> printer;
  int polls = 0;
  wait_ = [&](std::chrono::seconds) {
    ++polls;
    if (polls == 2) {
      auto made = testing_support::CapturePrinter::Create(lineprint.PrintQueueName());
      ASSERT_TRUE(made) << made.error().message;
      printer = std::move(*made);
    }
    if (polls == 4) {
      ASSERT_TRUE(cloud_.Attach(code));
    }
  };
  checkState(wait_);
  EXPECT_EQ(polls, 4);
  EXPECT_FALSE(config.ConnectionString.empty());
  ASSERT_TRUE(printer);
  ASSERT_TRUE(printer->WaitUntilIdle(std::chrono::seconds(20)));
  std::string paper;
  for (const auto& job : printer->Jobs()) paper += job;
  EXPECT_EQ(paper, "\x1b@\x1b" "d\x05\x1d!\x10" "Aktiveringskode\x1b" "d\x01\x1d!0" + code +
                       "\x1b" "d\x01\x1b" "d\x08\n\x1bi")
      << "the whole slip, once";
  EXPECT_EQ(log_.Count("Failed to print the activation slip: lpr: exit status 1\n"), 1)
      << log_.records();
  EXPECT_EQ(log_.Count("Printed the activation slip\n"), 1);
}

using ActivationDeathTest = ActivationTest;

TEST_F(ActivationDeathTest, AnUndecodablePollReplyEndsTheProcess) {
  // The simulator answers 404 with an empty body for a box it does not know.
  ASSERT_TRUE(kelbix::WriteConfig("unknown-box", "CODE", "999", "", {}, ""));
  loadEnvConfig();
  lineprint = AbsentPrinter();
  EXPECT_EXIT(checkState(wait_), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace app

// Printing through the real CUPS spooler into a capture printer: what
// reaches the "printer" is compared byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "peripheral/peripheral.hpp"
#include "testing/environment.hpp"
#include "testing/log_capture.hpp"
#include "testing/printer.hpp"
#include "testing/silent_server.hpp"
#include "testing/temp_dir.hpp"

namespace peripheral {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturePrinter;

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

class PrintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::RequireSpooler()) return;
    auto printer = CapturePrinter::Create();
    ASSERT_TRUE(printer) << printer.error().message;
    printer_ = std::move(*printer);
    // The queue's name is "<vendor>-<product>" of the record.
    const std::string& name = printer_->name();
    const auto dash = name.find('-');
    ASSERT_NE(dash, std::string::npos) << name;
    record_.SetDeviceLP(17, name.substr(0, dash), name.substr(dash + 1), "");
    record_.SpoolDirectory = spool_.path().string();
  }

  // Everything the printer received once the queue has nothing left to do.
  std::vector<std::string> Printed() {
    EXPECT_TRUE(printer_->WaitUntilIdle(20s));
    return printer_->Jobs();
  }

  bool SpoolIsEmpty() const { return std::filesystem::is_empty(spool_.path()); }

  std::unique_ptr<CapturePrinter> printer_;
  Peripheral record_;
  testing_support::TempDir spool_;
};

TEST_F(PrintingTest, PayloadsReachThePrinterUnchanged) {
  std::string all_bytes;
  for (int value = 0; value < 256; ++value) all_bytes += static_cast<char>(value);
  const std::string escpos = Bytes({0x1B, 0x40, 'H', 'i', 0x0A, 0x1D, 0x56, 0x00});
  for (const auto& payload : {all_bytes, escpos}) {
    auto [reply, error] = record_.Print(payload);
    EXPECT_EQ(reply, "OK");
    EXPECT_TRUE(error);
  }
  EXPECT_EQ(Printed(), (std::vector<std::string>{all_bytes, escpos}));
  EXPECT_TRUE(SpoolIsEmpty());
}

TEST_F(PrintingTest, AnEmptyPayloadIsWhatTheSpoolerMakesOfIt) {
  // CUPS refuses an empty document, so lpr fails and nothing is printed.
  EXPECT_EQ(record_.Print("").first, "ERROR");
  EXPECT_EQ(Printed(), std::vector<std::string>{});
  EXPECT_TRUE(SpoolIsEmpty());
}

TEST_F(PrintingTest, FailuresAnswerErrorAndLeaveNothingBehind) {
  Peripheral unknown_queue = record_;
  unknown_queue.VendorId = "no-such";
  auto [reply, error] = unknown_queue.Print("x");
  EXPECT_EQ(reply, "ERROR");
  EXPECT_FALSE(error);

  {
    const testing_support::ScopedEnv path("PATH", spool_.path().string());  // no lpr there
    reply = record_.Print("y").first;
  }
  EXPECT_EQ(reply, "ERROR");
  EXPECT_TRUE(SpoolIsEmpty());

  Peripheral drawer;
  drawer.VendorId = record_.VendorId;
  drawer.ProductId = record_.ProductId;
  auto refused = drawer.Print("z");
  EXPECT_EQ(refused.first, "");
  ASSERT_FALSE(refused.second);
  EXPECT_EQ(refused.second.error().message, "unable to print to this peripheral");
  EXPECT_TRUE(Printed().empty());
  EXPECT_TRUE(SpoolIsEmpty());
}

TEST_F(PrintingTest, PlantedLinksAtTheNextSpoolNamesAreNotFollowed) {
  const auto victim = spool_.path() / ".." / ("victim-" + std::to_string(::getpid()));
  testing_support::WriteFile(victim, "precious");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (long ms = now; ms < now + 3000; ++ms) {
    std::filesystem::create_symlink(victim, spool_.path() / std::to_string(ms));
  }
  EXPECT_EQ(record_.Print("receipt").first, "OK");
  EXPECT_EQ(testing_support::ReadFile(victim), "precious");
  std::filesystem::remove(victim);
  EXPECT_EQ(Printed(), std::vector<std::string>{"receipt"});
}

TEST_F(PrintingTest, ConcurrentJobsGetTheirOwnSpoolFiles) {
  std::vector<std::thread> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.emplace_back(
        [this, i] { EXPECT_EQ(record_.Print("job " + std::to_string(i)).first, "OK"); });
  }
  for (auto& job : jobs) job.join();
  auto printed = Printed();
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, (std::vector<std::string>{"job 0", "job 1", "job 2", "job 3"}));
  EXPECT_TRUE(SpoolIsEmpty());
}

TEST_F(PrintingTest, CommandsSendTheirBytes) {
  (void)record_.Feed(0);
  (void)record_.Feed(9);
  (void)record_.Feed(10);  // two digits do not decode: nothing is sent
  (void)record_.SetFontSize(0);
  (void)record_.SetFontSize(2);
  (void)record_.SetFontSize(7);
  (void)record_.Println("abc");
  EXPECT_EQ(Printed(), (std::vector<std::string>{
                           Bytes({0x1B, 0x64, 0x00}), Bytes({0x1B, 0x64, 0x09}),
                           Bytes({0x1D, 0x21, 0x10}), Bytes({0x1D, 0x21, 0x20}),
                           Bytes({0x1D, 0x21, 0x10}), "abc", Bytes({0x1B, 0x64, 0x01})}));
}

// A printer's queue prints whatever it is sent, drawer words included.
TEST_F(PrintingTest, ActionPrintsTheWholeRequest) {
  for (const char* request : {"open", "status\n"}) {
    auto [reply, error] = record_.Action(request);
    EXPECT_EQ(reply, "OK");
    EXPECT_TRUE(error);
  }
  EXPECT_EQ(Printed(), (std::vector<std::string>{"open", "status\n"}));
}

TEST_F(PrintingTest, ActivationSlipIsTenJobsInOrder) {
  ASSERT_TRUE(record_.PrintActivationCode("K7QX2M9A"));
  EXPECT_EQ(Printed(),
            (std::vector<std::string>{
                Bytes({0x1B, 0x40}), Bytes({0x1B, 0x64, 0x05}), Bytes({0x1D, 0x21, 0x10}),
                "Aktiveringskode", Bytes({0x1B, 0x64, 0x01}), Bytes({0x1D, 0x21, 0x30}), "K7QX2M9A",
                Bytes({0x1B, 0x64, 0x01}), Bytes({0x1B, 0x64, 0x08}), Bytes({0x0A, 0x1B, 0x69})}));
  EXPECT_TRUE(SpoolIsEmpty());
}

// A spooler that takes the connection and never answers: lpr would wait
// for it for good, and hold the printer's queue, status requests too. At
// the time limit lpr is ended, the job answered "ERROR" and its spool file
// removed, and the next job prints. The hung spooler lets go after 30 s, so
// that without a limit the test fails rather than hangs.
TEST_F(PrintingTest, AHungSpoolerIsGivenUpAtThePrintTimeout) {
  auto hung = testing_support::SilentServer::Start(30s);
  ASSERT_TRUE(hung) << hung.error().message;
  const testing_support::LogCapture log;
  record_.PrintTimeout = 1s;
  std::pair<std::string, support::Status> printed;
  {
    const testing_support::ScopedEnv server("CUPS_SERVER", (*hung)->address());
    printed = record_.Print("receipt");
  }
  EXPECT_FALSE((*hung)->GaveUp()) << "lpr ended by the hung spooler, not by its time limit";
  EXPECT_EQ(printed.first, "ERROR");
  ASSERT_FALSE(printed.second);
  const std::string error = "lpr: no answer from the spooler within 1 s";
  EXPECT_EQ(printed.second.error().message, error);
  EXPECT_EQ(log.Count("Print to " + printer_->name() + " given up: " + error + "\n"), 1)
      << log.records();
  EXPECT_GE((*hung)->Accepted(), 1) << "lpr never reached the hung spooler";
  EXPECT_TRUE((*hung)->ClientsLeft((*hung)->Accepted())) << "lpr's connection is still open";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "lpr not reaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(SpoolIsEmpty());

  EXPECT_EQ(record_.Print("next").first, "OK");
  EXPECT_EQ(Printed(), std::vector<std::string>{"next"});
}

// A receipt cut short is not printed: the file size limit makes the write
// fail part-way. (The capture printer's thread writes no files meanwhile.)
TEST_F(PrintingTest, APayloadThatCannotBeWrittenWholeIsNotSubmitted) {
  std::pair<std::string, support::Status> result;
  {
    const testing_support::ScopedFileSizeLimit limit(10);
    result = record_.Print(std::string(100, 'x'));
  }
  EXPECT_EQ(result.first, "ERROR");
  EXPECT_FALSE(result.second);
  EXPECT_TRUE(SpoolIsEmpty());
  EXPECT_TRUE(Printed().empty());
}

// The agent's environment holds the API token and the broker connection
// string; lpr gets the spooler's settings and nothing of those. A stand-in
// lpr first on PATH records what it was given.
TEST(PrintingEnvironmentTest, LprGetsTheSpoolerSettingsButNoCredentials) {
  testing_support::TempDir bin;
  testing_support::TempDir spool;
  testing_support::WriteFile(bin / "lpr",
                             "#!/bin/sh\n/usr/bin/env > '" + (bin / "env").string() + "'\n");
  std::filesystem::permissions(bin / "lpr", std::filesystem::perms::owner_all);
  const testing_support::ScopedEnv path("PATH", testing_support::PathWithFirst(bin.path()));
  const testing_support::ScopedEnv token("KELBIX_TOKEN", "t0ken-never-shown");
  const testing_support::ScopedEnv connection("KELBIX_CONNECTION_STRING",
                                              "amqp://kelbix:S3cretPass@broker/");
  const testing_support::ScopedEnv cups_server("CUPS_SERVER", "/run/test-cups.sock");

  Peripheral printer;
  printer.SetDeviceLP(17, "04b8", "0e15", "");
  printer.SpoolDirectory = spool.path().string();
  const std::string reply = printer.Print("receipt").first;

  EXPECT_EQ(reply, "OK");
  const std::string env = testing_support::ReadFile(bin / "env");
  EXPECT_EQ(env.find("KELBIX_"), std::string::npos) << env;
  EXPECT_NE(env.find("CUPS_SERVER=/run/test-cups.sock\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=" + bin.path().string() + ":"), std::string::npos) << env;
}

// The deployment's time limit for a print: whole seconds from 1 to 3600,
// in the integer forms of the rest of the configuration; any other value is
// refused with an error that quotes it, as an unconvertible box id is.
TEST(PrintTimeoutSettingTest, ValuesAndRefusals) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string> value;
    std::optional<seconds> timeout;  // none when refused
    std::string why = {};
  };
  const std::string range = "' is not from 1 to 3600";
  const Case cases[] = {
      {std::nullopt, kPrintTimeout},
      {"5", seconds(5)},
      {"1", seconds(1)},
      {"3600", seconds(3600)},
      {"0x10", seconds(16)},
      {"010", seconds(8)},
      {"1_0", seconds(10)},
      {"+5", seconds(5)},
      {"0", std::nullopt, "'0" + range},
      {"-5", std::nullopt, "'-5" + range},
      {"3601", std::nullopt, "'3601" + range},
      {"1.5", std::nullopt, "converting '1.5': invalid syntax"},
      {"60s", std::nullopt, "converting '60s': invalid syntax"},
      {" 5", std::nullopt, "converting ' 5': invalid syntax"},
      {"", std::nullopt, "converting '': invalid syntax"},
      {"99999999999999999999", std::nullopt,
       "converting '99999999999999999999': value out of range"},
  };
  for (const auto& c : cases) {
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      return name == "KELBIX_PRINT_TIMEOUT" ? c.value : std::nullopt;
    };
    const std::string shown = c.value.value_or("(unset)");
    const auto timeout = PrintTimeoutSetting(lookup);
    if (c.timeout) {
      ASSERT_TRUE(timeout) << shown << ": " << timeout.error().message;
      EXPECT_EQ(*timeout, *c.timeout) << shown;
    } else {
      ASSERT_FALSE(timeout) << shown;
      EXPECT_EQ(timeout.error().message, "assigning KELBIX_PRINT_TIMEOUT to seconds: " + c.why)
          << shown;
    }
  }
}

}  // namespace
}  // namespace peripheral

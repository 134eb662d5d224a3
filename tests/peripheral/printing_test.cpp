// Printing through a real CUPS spooler, the test's own, into a capture
// printer: what reaches the "printer" is compared byte for byte.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "kelbix/journal.hpp"
#include "peripheral/peripheral.hpp"
#include "testing/environment.hpp"
#include "testing/log_capture.hpp"
#include "testing/netns.hpp"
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
  // The agent finds its spooler through CUPS_SERVER, which OwnSpooler sets
  // for the process; this thread's client library is made to read it again
  // (it keeps what it read first), in case an earlier test of this process
  // asked another spooler.
  void SetUp() override {
    KELBIX_REQUIRE_ROOT();
    auto own = testing_support::OwnSpooler::Start();
    ASSERT_TRUE(own) << own.error().message;
    own_ = std::move(*own);
    cupsSetServer(nullptr);
    auto printer = own_->AddPrinter();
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

  void TearDown() override { cupsSetServer(nullptr); }

  std::unique_ptr<testing_support::OwnSpooler> own_;  // outlives the printer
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

// Two units of one model, each with the spooler queue the box's helper made
// for it and tagged with the unit: each record prints through its own unit's
// queue, whatever its own names would derive; a queue of another model or
// without a tag is no unit's.
TEST_F(PrintingTest, AUnitPrintsThroughTheQueueTaggedWithIt) {
  const std::string model = record_.VendorId + "-" + record_.ProductId;
  auto second = own_->AddPrinter(model + "-b02af2a6");
  ASSERT_TRUE(second) << second.error().message;
  auto other_model = own_->AddPrinter(model + "x-b02af2a6");
  ASSERT_TRUE(other_model) << other_model.error().message;
  const UnitIdentity first_unit{"KBXA0001", "platform-dummy_hcd.0-usb-0:1:1.0"};
  const UnitIdentity second_unit{"KBXB0002", "platform-dummy_hcd.1-usb-0:1:1.0"};
  auto tag = [&](const std::string& queue, const UnitIdentity& unit) {
    ASSERT_EQ(own_->Run("lpadmin", {"-p", queue, "-D", SpoolerTag(unit)}).exit_status, 0);
  };
  tag(printer_->name(), second_unit);  // the helper's choice stands
  tag((*second)->name(), first_unit);
  tag((*other_model)->name(), second_unit);

  Peripheral first = record_;
  first.Unit = first_unit;
  Peripheral plain = record_;  // names no unit
  Peripheral second_record = record_;
  second_record.Unit = second_unit;
  second_record.Suffix = "0de6c063";
  EXPECT_EQ(first.SpoolerQueue(), (*second)->name());
  EXPECT_EQ(second_record.SpoolerQueue(), printer_->name());
  EXPECT_EQ(plain.SpoolerQueue(), printer_->name());
  Peripheral untagged = record_;
  untagged.Unit = {"KBXC0003", "platform-dummy_hcd.2-usb-0:1:1.0"};
  untagged.Suffix = "0de6c063";
  EXPECT_EQ(untagged.SpoolerQueue(), model + "-0de6c063") << "its own names";

  EXPECT_EQ(first.Print("kitchen").first, "OK");
  EXPECT_EQ(second_record.Print("counter").first, "OK");
  EXPECT_TRUE((*second)->WaitUntilIdle(20s));
  EXPECT_EQ((*second)->Jobs(), std::vector<std::string>{"kitchen"});
  EXPECT_EQ(Printed(), std::vector<std::string>{"counter"});
  EXPECT_TRUE((*other_model)->Jobs().empty());
}

// A unit whose device has gone from sysfs gets "ERROR" at once: its
// spooler queue would keep the receipt until the printer came back, and
// answer "OK" for it. Back (or never known), it prints.
TEST_F(PrintingTest, AnUnpluggedUnitsReceiptIsAnErrorAndNotSpooled) {
  testing_support::TempDir sysfs;
  record_.Sysfs = sysfs.path();
  record_.DevPath = "/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0";
  auto [reply, error] = record_.Print("lost receipt");
  EXPECT_EQ(reply, "ERROR");
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().message.find("is unplugged"), std::string::npos) << error.error().message;
  std::filesystem::create_directories(sysfs / "devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0");
  EXPECT_EQ(record_.Print("receipt").first, "OK");
  record_.DevPath.clear();
  EXPECT_EQ(record_.Print("remembered").first, "OK");
  EXPECT_EQ(Printed(), (std::vector<std::string>{"receipt", "remembered"}));
  EXPECT_TRUE(SpoolIsEmpty());
}

// The slip as it was printed before it became one job: each command and
// text a job of its own, in this order.
std::vector<std::string> SlipOfTenJobs(const Peripheral& record, const std::string& code) {
  (void)record.InitPrint();
  (void)record.Feed(5);
  (void)record.SetFontSize(1);
  (void)record.Println("Aktiveringskode");
  (void)record.SetFontSize(3);
  (void)record.Println(code);
  (void)record.Feed(8);
  (void)record.CutPaper();
  return {Bytes({0x1B, 0x40}),
          Bytes({0x1B, 0x64, 0x05}),
          Bytes({0x1D, 0x21, 0x10}),
          "Aktiveringskode",
          Bytes({0x1B, 0x64, 0x01}),
          Bytes({0x1D, 0x21, 0x30}),
          code,
          Bytes({0x1B, 0x64, 0x01}),
          Bytes({0x1B, 0x64, 0x08}),
          Bytes({0x0A, 0x1B, 0x69})};
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& part : parts) all += part;
  return all;
}

// One job, whose bytes are those of the ten jobs it used to be, one after
// another: the printer gets the same slip.
TEST_F(PrintingTest, TheActivationSlipIsOneJobOfTheTenJobsBytes) {
  const std::vector<std::string> ten = SlipOfTenJobs(record_, "K7QX2M9A");
  ASSERT_EQ(Printed(), ten) << "the commands, one job each";
  ASSERT_TRUE(record_.PrintActivationCode("K7QX2M9A", "/devices/usb1/1-1 1700000000"));
  const auto jobs = Printed();
  ASSERT_EQ(jobs.size(), ten.size() + 1) << "one job for the slip";
  EXPECT_EQ(jobs.back(), Joined(ten));
  EXPECT_EQ(ActivationSlip("K7QX2M9A"), Joined(ten));
  EXPECT_TRUE(SpoolIsEmpty());
}

// A slip the spooler has already (the agent was killed after handing it
// over, before its record was written) does not come out again for the
// same plug-in; another plug-in's does, and one of an unknown plug-in
// (a new one at every start) is not asked about.
TEST_F(PrintingTest, ASlipTheSpoolerHasIsNotPrintedAgainForThePlugIn) {
  const std::string plug_in = "/devices/usb1/1-1 1700000000";
  ASSERT_TRUE(record_.PrintActivationCode("K7QX2M9A", plug_in));
  ASSERT_TRUE(printer_->WaitUntilIdle(20s));
  const testing_support::LogCapture log;
  ASSERT_TRUE(record_.PrintActivationCode("K7QX2M9A", plug_in));
  EXPECT_EQ(log.Count("Print to " + printer_->name() + " not repeated: the spooler has job " +
                      ActivationSlipUuid("K7QX2M9A", plug_in) + " already\n"),
            1)
      << log.records();
  ASSERT_TRUE(record_.PrintActivationCode("K7QX2M9A", "/devices/usb1/1-1 1700000999"));
  ASSERT_TRUE(record_.PrintActivationCode("K7QX2M9A", ""));
  ASSERT_TRUE(record_.PrintActivationCode("K7QX2M9A", ""));
  EXPECT_EQ(Printed(), std::vector<std::string>(4, ActivationSlip("K7QX2M9A")));
}

// The job-uuid round trip through a real scheduler: a job is found again
// by the uuid it was submitted with, in whatever state, once lpr (the
// process that handed it over) has gone; no other uuid finds it.
// SpoolerHasJob as a word: "yes", "no", or the error.
std::string HasJob(const std::string& queue, const std::string& uuid) {
  auto found = SpoolerHasJob(queue, uuid);
  return !found ? "error: " + found.error().message : *found ? "yes" : "no";
}

TEST_F(PrintingTest, AJobIsFoundAgainByItsUuidAndByNoOther) {
  const std::string mine = kelbix::JobUuid(record_.GetQueue(), "m-1\n0123");
  const std::string other = kelbix::JobUuid(record_.GetQueue(), "m-2\n0123");
  const std::string by_hand = kelbix::JobUuid(record_.GetQueue(), "m-3\n0123");
  EXPECT_EQ(HasJob(printer_->name(), mine), "no");
  ASSERT_EQ(record_.Print("receipt 1", {mine, false}).first, "OK");
  // As an lpr left running by a killed agent hands it over.
  testing_support::WriteFile(spool_ / "by-hand", "receipt 3");
  ASSERT_EQ(own_->Run("lpr", {"-P", printer_->name(), "-o", "job-uuid=" + by_hand,
                              (spool_ / "by-hand").string()})
                .exit_status,
            0);
  std::filesystem::remove(spool_ / "by-hand");
  for (bool printed : {false, true}) {
    if (printed) {
      ASSERT_TRUE(printer_->WaitUntilIdle(20s));
    }
    const char* when = printed ? "printed" : "queued or printing";
    EXPECT_EQ(HasJob(printer_->name(), mine), "yes") << when;
    EXPECT_EQ(HasJob(printer_->name(), by_hand), "yes") << when;
    EXPECT_EQ(HasJob(printer_->name(), other), "no") << when;
  }
  EXPECT_EQ(HasJob("no-such-queue-" + printer_->name(), mine), "no");
}

// A request delivered again, which the journal had no answer for: a job of
// its own in the spooler's history means its first delivery was printed
// (the agent was killed before it could journal it): "OK", nothing printed.
// Without such a job it is printed, once. A first delivery is never asked
// about, nor anything with the question turned off.
TEST_F(PrintingTest, ARedeliveredRequestIsPrintedUnlessTheSpoolerHasItsJob) {
  const auto key = [](const char* id) {
    return kelbix::JournalKey(id, std::nullopt, "reply", "receipt");
  };
  ASSERT_EQ(record_.Action("receipt 1", {key("m-1"), false}).first, "OK");
  ASSERT_TRUE(printer_->WaitUntilIdle(20s));
  const testing_support::LogCapture log;
  EXPECT_EQ(record_.Action("receipt 1", {key("m-1"), true}).first, "OK");
  EXPECT_EQ(log.Count("Print to " + printer_->name() + " not repeated: the spooler has job " +
                      kelbix::JobUuid(record_.GetQueue(), key("m-1")) + " already\n"),
            1)
      << log.records();
  EXPECT_EQ(record_.Action("receipt 2", {key("m-2"), true}).first, "OK");
  EXPECT_EQ(record_.Action("receipt 3", {key("m-3"), false}).first, "OK");
  Peripheral unasked = record_;
  unasked.AskSpoolerOnRedelivery = false;
  EXPECT_EQ(unasked.Action("receipt 1 again", {key("m-1"), true}).first, "OK");
  EXPECT_EQ(Printed(),
            (std::vector<std::string>{"receipt 1", "receipt 2", "receipt 3", "receipt 1 again"}));
  EXPECT_EQ(log.Count("not repeated"), 1) << log.records();
}

// A spooler that cannot be asked is no reason to lose a receipt: the
// failure is logged and the receipt printed, with its uuid. (A stand-in
// lpr first on PATH records what it was given; the spooler's address is a
// socket that nothing listens on.)
// An lpr of the test's own, first on PATH while it lives: a shell script
// whose `command` writes what it saw to its standard output, kept for
// Output().
class StandInLpr {
 public:
  explicit StandInLpr(const std::string& command)
      : path_("PATH", (Install(bin_, command), testing_support::PathWithFirst(bin_.path()))) {}
  std::string Output() const { return testing_support::ReadFile(bin_ / "output"); }
  const std::filesystem::path& dir() const { return bin_.path(); }

 private:
  static void Install(const testing_support::TempDir& bin, const std::string& command) {
    testing_support::WriteFile(
        bin / "lpr", "#!/bin/sh\n" + command + " > '" + (bin / "output").string() + "'\n");
    std::filesystem::permissions(bin / "lpr", std::filesystem::perms::owner_all);
  }
  testing_support::TempDir bin_;
  testing_support::ScopedEnv path_;
};

TEST(PrintingOnceTest, ASpoolerThatCannotBeAskedStillGetsTheReceipt) {
  const StandInLpr lpr("echo \"$@\"");
  testing_support::TempDir spool;
  const std::string nowhere = (lpr.dir() / "no-spooler.sock").string();
  const testing_support::ScopedEnv cups_server("CUPS_SERVER", nowhere);
  // libcups keeps the first server it read in this process: an earlier
  // test's would be asked instead.
  struct ServerOfLibcups {
    explicit ServerOfLibcups(const std::string& server) { cupsSetServer(server.c_str()); }
    ~ServerOfLibcups() { cupsSetServer(nullptr); }
  } const server_of_libcups(nowhere);
  Peripheral printer;
  printer.SetDeviceLP(17, "04b8", "0e15", "");
  printer.SpoolDirectory = spool.path().string();
  const std::string key = kelbix::JournalKey("m-1", std::nullopt, "reply", "receipt");
  const std::string uuid = kelbix::JobUuid(printer.GetQueue(), key);
  const testing_support::LogCapture log;
  EXPECT_EQ(printer.Action("receipt", {key, true}).first, "OK");
  EXPECT_EQ(log.Count("Print to 04b8-0e15: the spooler could not be asked for job " + uuid +
                      ", printing: no connection to the spooler\n"),
            1)
      << log.records();
  const std::string args = lpr.Output();
  EXPECT_EQ(args.rfind("-P 04b8-0e15 -o job-uuid=" + uuid + " " + spool.path().string(), 0), 0u)
      << args;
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
  // The test's own cupsd is a child too: only an ended child left unreaped
  // is lpr's, and it is looked at without being reaped.
  siginfo_t ended{};
  EXPECT_EQ(::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(ended.si_pid, 0) << "lpr not reaped";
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
  const StandInLpr lpr("/usr/bin/env");
  testing_support::TempDir spool;
  const testing_support::ScopedEnv token("KELBIX_TOKEN", "t0ken-never-shown");
  const testing_support::ScopedEnv connection("KELBIX_CONNECTION_STRING",
                                              "amqp://kelbix:S3cretPass@broker/");
  const testing_support::ScopedEnv cups_server("CUPS_SERVER", "/run/test-cups.sock");

  Peripheral printer;
  printer.SetDeviceLP(17, "04b8", "0e15", "");
  printer.SpoolDirectory = spool.path().string();
  const std::string reply = printer.Print("receipt").first;

  EXPECT_EQ(reply, "OK");
  const std::string env = lpr.Output();
  EXPECT_EQ(env.find("KELBIX_"), std::string::npos) << env;
  EXPECT_NE(env.find("CUPS_SERVER=/run/test-cups.sock\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=" + lpr.dir().string() + ":"), std::string::npos) << env;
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

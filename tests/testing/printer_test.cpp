/*
 * Sends files through lpr to a CapturePrinter's queue and compares the jobs its listener kept with
 * the bytes that went in. The fixture makes a new printer for each of its tests, and ExpectJobs()
 * waits before it compares, because lpr can return before the job is printed. The tests without
 * the fixture create printers themselves, since they are about when a queue is refused, kept or
 * removed.
 */
#include "testing/printer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "testing/temp_dir.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kJobTimeout = 20s;

class CapturePrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RequireSpooler()) return;
    auto created = CapturePrinter::Create();
    ASSERT_TRUE(created) << created.error().message;
    printer_ = std::move(*created);
  }

  // As the agent prints: a spool file, then lpr.
  ProcessResult Print(std::string_view content) {
    auto file = dir_ / ("job-" + std::to_string(++files_));
    WriteFile(file, content);
    return RunCupsProgram("lpr", {"-P", printer_->name(), file.string()});
  }

  // WaitForJobs() is also satisfied by more jobs than expected, and at once by zero, so it is the
  // wait for an idle queue that lets a surplus job show up in the comparison.
  void ExpectJobs(const std::vector<std::string>& expected) {
    ASSERT_TRUE(printer_->WaitForJobs(expected.size(), kJobTimeout));
    auto idle = printer_->WaitUntilIdle(kJobTimeout);
    ASSERT_TRUE(idle) << idle.error().message;
    EXPECT_EQ(printer_->Jobs(), expected);
  }

  TempDir dir_;
  int files_ = 0;
  std::unique_ptr<CapturePrinter> printer_;
};

TEST_F(CapturePrinterTest, EveryByteValueArrivesUnchanged) {
  std::string all;
  for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));
  auto printed = Print(all);
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  ExpectJobs({all});
}

TEST_F(CapturePrinterTest, TwoJobsArriveAsTwoInOrder) {
  auto first = Print("first\n");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  auto second = Print("second\n");
  ASSERT_EQ(second.exit_status, 0) << second.err;
  ExpectJobs({"first\n", "second\n"});
}

// lpr refuses an empty file, and the spooler does not even connect.
TEST_F(CapturePrinterTest, EmptyFileIsRefusedAndNothingArrives) {
  auto printed = Print("");
  EXPECT_NE(printed.exit_status, 0);
  ExpectJobs({});
}

TEST(CapturePrinterQueueTest, NamedQueueIsNotTakenOverAndGoesWithTheFixture) {
  KELBIX_REQUIRE_SPOOLER();
  const std::string name = "kelbix-test-named-" + std::to_string(::getpid());
  {
    auto printer = CapturePrinter::Create(name);
    ASSERT_TRUE(printer) << printer.error().message;
    EXPECT_EQ((*printer)->name(), name);
    EXPECT_FALSE(CapturePrinter::Create(name));
    // The refused result is already destroyed here, so this shows that its cleanup left the first
    // printer's queue alone.
    EXPECT_EQ(RunCupsProgram("lpstat", {"-v", name}).exit_status, 0) << "second fixture removed it";
  }
  EXPECT_NE(RunCupsProgram("lpstat", {"-v", name}).exit_status, 0) << "queue left behind";
}

// What a death test's child leaves behind: it made a queue and ended by
// _Exit, without the destructor.
TEST(CapturePrinterQueueTest, QueueOfAProcessThatIsGoneIsRemovedByTheNextFixture) {
  KELBIX_REQUIRE_SPOOLER();
  ProcessOptions exits_at_once;
  exits_at_once.program = "/bin/true";
  ChildProcess gone(exits_at_once);
  // Until it is reaped, an ended child still holds its pid as a zombie.
  gone.Wait();
  // Takes the form of a generated name: for pid 4321 it is kelbix-test-4321-1-0.
  const std::string orphan = "kelbix-test-" + std::to_string(gone.pid()) + "-1-0";
  // Nothing is ever printed to it, so the device is never connected to.
  auto added = RunCupsProgram("lpadmin", {"-p", orphan, "-v", "socket://127.0.0.1:9"});
  ASSERT_EQ(added.exit_status, 0) << added.err;

  auto printer = CapturePrinter::Create();
  ASSERT_TRUE(printer) << printer.error().message;
  // Noted before the cleanup below, which keeps a failed run from leaving the queue behind and
  // would otherwise hide the failure.
  bool removed = RunCupsProgram("lpstat", {"-v", orphan}).exit_status != 0;
  if (!removed) RunCupsProgram("lpadmin", {"-x", orphan});
  EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace testing_support

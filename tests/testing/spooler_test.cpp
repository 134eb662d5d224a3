/*
 * Runs a private cupsd end to end, once inside a network namespace and once without. SetUp makes
 * the namespace if asked, then the spooler in it, then a capture printer on that spooler, each
 * step using the one before. The tests compare a printed job with the bytes captured, and check
 * which scheduler knows the queue.
 */
#include "testing/spooler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/printer.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kJobTimeout = 20s;

// Holds NUL, newline and the bytes above 127, so a path that treated the job as text would show.
std::string EveryByteValue() {
  std::string all;
  for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));
  return all;
}

// With a namespace (the agent's tests) and without one.
class PrivateSpoolerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!RequireRoot()) return;
    if (GetParam()) {
      auto ns = NetNamespace::Create();
      ASSERT_TRUE(ns) << ns.error().message;
      ns_ = std::move(*ns);
    }
    auto spooler = PrivateSpooler::Start(ns_.get());
    ASSERT_TRUE(spooler) << spooler.error().message;
    spooler_ = std::move(*spooler);
    auto printer = CapturePrinter::Create({}, spooler_.get());
    ASSERT_TRUE(printer) << printer.error().message << "\ncupsd: " << spooler_->log();
    printer_ = std::move(*printer);
  }

  // Members are destroyed in reverse order: the printer first, then the spooler, and last the
  // namespace, which must outlive the spooler.
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<PrivateSpooler> spooler_;
  std::unique_ptr<CapturePrinter> printer_;
};

TEST_P(PrivateSpoolerTest, LprJobReachesTheCapturePrinterUnchanged) {
  TempDir dir;
  const std::string job = EveryByteValue();
  WriteFile(dir / "job", job);
  // As the agent prints, inside the namespace.
  auto printed =
      RunCupsProgram("lpr", {"-P", printer_->name(), (dir / "job").string()}, spooler_.get());
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  ASSERT_TRUE(printer_->WaitForJobs(1, kJobTimeout)) << "cupsd: " << spooler_->log();
  auto idle = printer_->WaitUntilIdle(kJobTimeout);
  ASSERT_TRUE(idle) << idle.error().message;
  // The list must hold exactly one job, so a second delivery fails the test just as a changed byte
  // does.
  EXPECT_EQ(printer_->Jobs(), std::vector<std::string>{job});
}

// The machine's scheduler, when one runs, never hears of the queue.
TEST_P(PrivateSpoolerTest, QueueIsTheSpoolersAlone) {
  // Finding the queue here shows that the query itself works, so the failure expected below means
  // the queue is absent there.
  EXPECT_EQ(RunCupsProgram("lpstat", {"-v", printer_->name()}, spooler_.get()).exit_status, 0);
  if (SpoolerAvailable()) {
    EXPECT_NE(RunCupsProgram("lpstat", {"-v", printer_->name()}).exit_status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(, PrivateSpoolerTest, ::testing::Bool(), [](const auto& instance) {
  return instance.param ? "InNamespace" : "OnHost";
});

}  // namespace
}  // namespace testing_support

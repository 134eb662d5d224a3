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

// The spooler's jobs as Get-Jobs (which-jobs all) names them: one line per
// job, its job-uuid, as ipptool shows them.
std::string JobUuids(const PrivateSpooler& spooler, const std::string& queue, const TempDir& dir) {
  WriteFile(dir / "get-jobs.test",
            "{\n"
            "  OPERATION Get-Jobs\n"
            "  GROUP operation-attributes-tag\n"
            "  ATTR charset attributes-charset utf-8\n"
            "  ATTR naturalLanguage attributes-natural-language en\n"
            "  ATTR uri printer-uri $uri\n"
            "  ATTR keyword which-jobs all\n"
            "  ATTR keyword requested-attributes job-uuid\n"
            "  STATUS successful-ok\n"
            "  DISPLAY job-uuid\n"
            "}\n");
  // The host of the address is the socket file, its slashes escaped.
  std::string host;
  for (char c : spooler.server()) host += c == '/' ? std::string("%2F") : std::string(1, c);
  auto listed = RunCupsProgram(
      "ipptool", {"-t", "ipp://" + host + "/printers/" + queue, (dir / "get-jobs.test").string()},
      &spooler);
  return "exit " + std::to_string(listed.exit_status) + "\n" + listed.out + listed.err;
}

// A restarted spooler has its queues and its job history again, so that a
// job handed over before the restart is still found by its uuid, finished
// or not; the capture printer got it once.
TEST_P(PrivateSpoolerTest, RestartKeepsQueuesAndJobHistory) {
  TempDir dir;
  const std::string before = "urn:uuid:0f6b1f7a-5d1e-5c3b-9a2e-1b2c3d4e5f60";
  const std::string after = "urn:uuid:0f6b1f7a-5d1e-5c3b-9a2e-1b2c3d4e5f61";
  WriteFile(dir / "job", "before the restart\n");
  auto printed = RunCupsProgram(
      "lp", {"-d", printer_->name(), "-o", "job-uuid=" + before, (dir / "job").string()},
      spooler_.get());
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  auto idle = printer_->WaitUntilIdle(kJobTimeout);
  ASSERT_TRUE(idle) << idle.error().message;
  const pid_t first = spooler_->pid();
  ASSERT_TRUE(JobUuids(*spooler_, printer_->name(), dir).contains(before));

  auto restarted = spooler_->Restart(100ms);
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_NE(spooler_->pid(), first);
  const std::string listed = JobUuids(*spooler_, printer_->name(), dir);
  EXPECT_TRUE(listed.starts_with("exit 0\n")) << listed;
  EXPECT_TRUE(listed.contains(before)) << listed;
  EXPECT_FALSE(listed.contains(after)) << listed;
  auto completed =
      RunCupsProgram("lpstat", {"-W", "completed", "-o", printer_->name()}, spooler_.get());
  EXPECT_TRUE(completed.out.starts_with(printer_->name() + "-1 "))
      << completed.out << completed.err;

  // It prints as before, on the same socket.
  WriteFile(dir / "job", "after the restart\n");
  printed = RunCupsProgram(
      "lp", {"-d", printer_->name(), "-o", "job-uuid=" + after, (dir / "job").string()},
      spooler_.get());
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  idle = printer_->WaitUntilIdle(kJobTimeout);
  ASSERT_TRUE(idle) << idle.error().message;
  EXPECT_EQ(printer_->Jobs(),
            (std::vector<std::string>{"before the restart\n", "after the restart\n"}));
  EXPECT_TRUE(JobUuids(*spooler_, printer_->name(), dir).contains(after));
}

INSTANTIATE_TEST_SUITE_P(, PrivateSpoolerTest, ::testing::Bool(), [](const auto& instance) {
  return instance.param ? "InNamespace" : "OnHost";
});

}  // namespace
}  // namespace testing_support

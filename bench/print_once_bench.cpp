// What the question "has the spooler this job already?" adds to a print.
// A redelivered request that the journal has no answer for is looked for
// at the spooler (IPP Get-Jobs) before it is printed; a first delivery is
// not. Here the same build prints redelivered requests, each of its own,
// through a private spooler into a capture printer, with the question
// asked and not, alternately, so that both see the same spooler and the
// same job history; the figure is the difference of the medians.
//
//   scripts/bench            (runs this)
//   print_once_bench [N]     (needs root: the private spooler's backends run as lp)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelbix/journal.hpp"
#include "peripheral/peripheral.hpp"
#include "support/error.hpp"
#include "testing/printer.hpp"
#include "testing/spooler.hpp"
#include "testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultPrints = 100;

struct Figures {
  double median_ms;
  double p90_ms;
};

Figures Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

double Millis(Clock::duration time) {
  return std::chrono::duration<double, std::milli>(time).count();
}

support::Status Measure(int prints) {
  auto spooler = testing_support::PrivateSpooler::Start(nullptr);
  if (!spooler) return std::unexpected(spooler.error());
  // lpr and the client library both find the private spooler here; set
  // before any thread starts.
  ::setenv("CUPS_SERVER", (*spooler)->server().c_str(), 1);
  auto printer = testing_support::CapturePrinter::Create({}, spooler->get());
  if (!printer) return std::unexpected(printer.error());
  const std::string& name = (*printer)->name();
  testing_support::TempDir spool;
  peripheral::Peripheral record;
  record.SetDeviceLP(17, name.substr(0, name.find('-')), name.substr(name.find('-') + 1), "");
  record.SpoolDirectory = spool.path().string();
  const std::string receipt(600, 'r');  // about a receipt's size

  std::vector<double> asked, unasked, question;
  for (int i = 0; i < 2 * prints; ++i) {
    const bool ask = i % 2 == 0;
    record.AskSpoolerOnRedelivery = ask;
    const std::string key =
        kelbix::JournalKey("bench-" + std::to_string(i), std::nullopt, "reply", receipt);
    const auto start = Clock::now();
    const auto [reply, error] = record.Action(receipt, {key, true});
    const auto took = Clock::now() - start;
    if (reply != "OK") return support::Fail("print " + std::to_string(i) + ": " + reply);
    (ask ? asked : unasked).push_back(Millis(took));
    // The question alone, for a job the queue does not have.
    const auto asked_at = Clock::now();
    auto found = peripheral::SpoolerHasJob(record.PrintQueueName(),
                                           kelbix::JobUuid(record.GetQueue(), key + "-none"));
    question.push_back(Millis(Clock::now() - asked_at));
    if (!found || *found) return support::Fail("Get-Jobs found what it should not");
  }
  if (!(*printer)->WaitForJobs(static_cast<std::size_t>(2 * prints), 60s)) {
    return support::Fail("the capture printer did not get every print");
  }
  // A unit of a model with several on the box is printed through the queue
  // tagged with it: one more question (CUPS-Get-Printers) per print.
  peripheral::Peripheral unit = record;
  unit.Unit = {"KBXA0001", "platform-dummy_hcd.0-usb-0:1:1.0"};
  auto tagged = testing_support::RunCupsProgram(
      "lpadmin", {"-p", name, "-D", peripheral::SpoolerTag(unit.Unit)}, spooler->get());
  if (tagged.exit_status != 0) return support::Fail("lpadmin -D: " + tagged.err);
  std::vector<double> lookups;
  for (int i = 0; i < 2 * prints; ++i) {
    const auto looked_at = Clock::now();
    if (unit.SpoolerQueue() != name) return support::Fail("the tagged queue was not found");
    lookups.push_back(Millis(Clock::now() - looked_at));
  }
  const Figures on = Summarise(asked);
  const Figures off = Summarise(unasked);
  const Figures alone = Summarise(question);
  const Figures lookup = Summarise(lookups);
  std::printf(
      "print once: %d redelivered %zu-byte requests printed with the spooler asked first and %d "
      "without, alternately, through a private spooler (job history up to %d jobs)\n",
      prints, receipt.size(), prints, 2 * prints);
  std::printf("%-22s %12s %12s\n", "", "median ms", "p90 ms");
  std::printf("%-22s %12.2f %12.2f\n", "asked (check on)", on.median_ms, on.p90_ms);
  std::printf("%-22s %12.2f %12.2f\n", "not asked (check off)", off.median_ms, off.p90_ms);
  std::printf("%-22s %12.2f %12.2f\n", "Get-Jobs alone", alone.median_ms, alone.p90_ms);
  std::printf(
      "added per redelivered print: %.2f ms median (%.3f x the print); a first delivery "
      "adds nothing\n",
      on.median_ms - off.median_ms, on.median_ms / off.median_ms);
  std::printf("%-22s %12.2f %12.2f\n", "unit's queue looked up", lookup.median_ms, lookup.p90_ms);
  std::printf(
      "added per print of a unit named by serial or port: %.2f ms median (%.3f x the print)\n",
      lookup.median_ms, lookup.median_ms / off.median_ms);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("print once benchmark skipped: it needs root (a private spooler)\n");
    return 0;
  }
  const int prints = argc > 1 ? std::atoi(argv[1]) : kDefaultPrints;
  if (prints < 1) {
    std::fprintf(stderr, "usage: %s [PRINTS]\n", argv[0]);
    return 2;
  }
  if (auto measured = Measure(prints); !measured) {
    std::fprintf(stderr, "print_once_bench: %s\n", measured.error().message.c_str());
    return 1;
  }
  return 0;
}

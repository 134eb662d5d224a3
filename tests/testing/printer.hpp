// A receipt printer as the CUPS spooler sees it, for tests of printing
// through lpr: a raw queue of a PrivateSpooler (OwnSpooler below for code
// that finds its spooler in the environment) or of the machine's scheduler
// (scripts/lib/cups.sh), whose device is socket://127.0.0.1:<port>, and a
// loopback listener at that port that keeps what arrives.
//
// What this CUPS (2.4) does, found by trying:
//  - A queue made by `lpadmin -p NAME -E -v socket://...` without -m has no
//    PPD and no filters: job bytes reach the printer unchanged. (`-m raw`
//    does the same but warns that raw queues are deprecated.) -E must come
//    after -p, where it means enabled and accepting; before it, it means
//    encryption.
//  - The socket backend opens one TCP connection per job, writes the job,
//    shuts down its sending side and waits for the printer to close. No
//    probe or second connection reaches the listener.
//  - Jobs of one queue are sent one after another, in the order submitted.
//  - `lpr` of an empty file exits 1 ("No file in print request."): the
//    scheduler refuses the document, cancels the job it had made and
//    nothing reaches the printer, not even a connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"
#include "testing/environment.hpp"
#include "testing/process.hpp"
#include "testing/spooler.hpp"

namespace testing_support {

// Whether a CUPS scheduler answers (`lpstat -r`).
bool SpoolerAvailable();

// For SetUp(): without a scheduler the test is skipped, or fails when CI is
// set, so that a CI run cannot pass by skipping. Returns whether there is one.
bool RequireSpooler();

// The same for a test body without a fixture.
#define KELBIX_REQUIRE_SPOOLER()                      \
  do {                                                \
    if (!::testing_support::RequireSpooler()) return; \
  } while (false)

// A CUPS client program (lpadmin, lpstat, lpr, ...), found in PATH or in
// /usr/sbin, run directly with the test's environment in the C locale, so
// that what it prints can be matched. With a spooler, the program talks to
// it (CUPS_SERVER) and runs in its network namespace, if it has one.
ProcessResult RunCupsProgram(std::string_view program, std::vector<std::string> args,
                             const PrivateSpooler* spooler = nullptr);

// Waits until the queue has no unfinished job left (`lpstat -o QUEUE` prints
// nothing): whatever was submitted before the call has then been sent, or
// given up. Fails with the jobs still listed when the timeout passes.
support::Status WaitForQueueIdle(std::string_view queue, std::chrono::milliseconds timeout,
                                 const PrivateSpooler* spooler = nullptr);

class CapturePrinter {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing and adds an
  // enabled queue, not shared, named `name` that prints there. Refuses a
  // name that is already a queue, which is not ours to change or remove.
  // Without a name the queue is kelbix-test-<pid>-<n>-<random hex>; such
  // queues whose process has gone without removing them (a death test's
  // child, which leaves by _Exit) are removed first.
  // With a spooler (which must outlive the printer) the queue is that
  // spooler's, and the listener is made in its network namespace, where
  // its backends connect.
  static support::Result<std::unique_ptr<CapturePrinter>> Create(
      std::string name = {}, const PrivateSpooler* spooler = nullptr);
  // Removes the queue (and with it any job it still has), then stops
  // listening.
  ~CapturePrinter();
  CapturePrinter(const CapturePrinter&) = delete;
  CapturePrinter& operator=(const CapturePrinter&) = delete;

  const std::string& name() const { return name_; }
  int port() const { return port_; }

  // One entry per connection, in the order they came, each with the bytes
  // received until the peer closed. A connection still open is not listed.
  std::vector<std::string> Jobs();
  // Whether at least `count` jobs arrived within the timeout.
  bool WaitForJobs(std::size_t count, std::chrono::milliseconds timeout);
  // WaitForQueueIdle() for this queue. A job is listed in Jobs() before the
  // backend sees the connection closed, so once this succeeds, Jobs() holds
  // everything the queue printed.
  support::Status WaitUntilIdle(std::chrono::milliseconds timeout) const;

 private:
  CapturePrinter(std::string name, const PrivateSpooler* spooler);
  support::Status Listen();
  support::Status AddQueue();
  void Run();
  bool Capture(int connection);

  std::string name_;
  const PrivateSpooler* spooler_;
  int port_ = 0;
  bool queue_added_ = false;
  support::UniqueFd listener_;
  support::UniqueFd wake_;  // eventfd that gets the thread out of poll()

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> jobs_;
  std::thread thread_;
};

// For a test of code that finds its spooler in the environment (lpr, and
// the spooler's client library on a thread that has not asked before): a
// PrivateSpooler of the test's own, outside any network namespace, with
// CUPS_SERVER pointing the whole process at it for the guard's life. The
// machine's scheduler is neither needed nor touched. Needs root.
class OwnSpooler {
 public:
  static support::Result<std::unique_ptr<OwnSpooler>> Start();
  OwnSpooler(const OwnSpooler&) = delete;
  OwnSpooler& operator=(const OwnSpooler&) = delete;

  const PrivateSpooler& spooler() const { return *spooler_; }
  // A capture printer of this spooler (CapturePrinter::Create), which must
  // go before the spooler does.
  support::Result<std::unique_ptr<CapturePrinter>> AddPrinter(std::string name = {}) const;
  // A CUPS client program run against this spooler (RunCupsProgram).
  ProcessResult Run(std::string_view program, std::vector<std::string> args) const {
    return RunCupsProgram(program, std::move(args), spooler_.get());
  }

 private:
  OwnSpooler() = default;

  std::unique_ptr<PrivateSpooler> spooler_;
  std::optional<ScopedEnv> server_;
};

}  // namespace testing_support

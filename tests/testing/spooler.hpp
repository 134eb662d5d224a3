// A CUPS scheduler of the test's own (cupsd with its configuration, state,
// spool and log in a temporary directory, reached only through a socket
// file there), optionally in a private network namespace, so that lpr run
// inside that namespace prints to a capture printer listening there, and
// the machine's scheduler is neither needed nor touched.
//
// What cupsd 2.4 does here, found by trying:
//  - Without any <Location>, every request over the socket file is refused
//    ("Bad authentication data PeerCred"): peer credentials count only
//    when a location applies.
//  - Backends run as user lp: the socket backend opens the spool file
//    itself, so every directory above RequestRoot must let lp through.
//    cupsd sets the modes of the directories it owns (RequestRoot 0710
//    root:lp and so on) by itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {

// A backend program of the test's own, in place of all of the machine's:
// `script` is its text (with its #! line), run by cupsd as `name` (the URI
// scheme it serves). Run without arguments, a backend lists the devices it
// offers, which is what device discovery (lpinfo -v) shows.
struct StandInBackend {
  std::string name;
  std::string script;
};

class PrivateSpooler {
 public:
  // Starts cupsd, inside `ns` when there is one (which must outlive the
  // spooler), and returns once its socket takes connections. With
  // `backends`, they are the only backends it has. Needs root.
  static support::Result<std::unique_ptr<PrivateSpooler>> Start(
      const NetNamespace* ns, const std::vector<StandInBackend>& backends = {});
  // SIGTERM, then SIGKILL if it has not ended within a few seconds.
  ~PrivateSpooler();
  PrivateSpooler(const PrivateSpooler&) = delete;
  PrivateSpooler& operator=(const PrivateSpooler&) = delete;

  // The socket file, for CUPS_SERVER.
  const std::string& server() const { return server_; }
  const NetNamespace* ns() const { return ns_; }
  // cupsd's process, for a bench that stops it for a while (SIGSTOP, then
  // SIGCONT) to play a spooler that takes requests and never answers. A
  // restart gives it another.
  pid_t pid() const { return cupsd_->pid(); }
  // cupsd's error log so far, of every run since Start(), for failure
  // messages.
  std::string log() const { return earlier_log_ + (cupsd_ ? cupsd_->err() : ""); }

  // Stops cupsd as its service is stopped (SIGTERM, waiting for it to end)
  // and, `down` later, starts it again on the same configuration, state,
  // spool directory and socket, so that its queues and its jobs, finished
  // ones included (the job history it keeps in the spool directory), are
  // there again; returns once the socket takes connections. Clients in the
  // meantime find no spooler. Fails when cupsd had to be killed (SIGKILL)
  // or does not come back.
  support::Status Restart(std::chrono::milliseconds down = {});

 private:
  explicit PrivateSpooler(const NetNamespace* ns);
  // Runs cupsd on the files in dir_ and waits until it listens.
  support::Status Launch();
  support::Status AwaitReady();
  support::Status InstallBackends(const std::vector<StandInBackend>& backends);

  const NetNamespace* ns_;
  TempDir dir_;
  std::string server_;
  std::unique_ptr<ChildProcess> cupsd_;
  std::string earlier_log_;  // of the runs before a restart
};

}  // namespace testing_support

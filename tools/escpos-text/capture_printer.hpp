// A stand-in for a network receipt printer, for demos: the print spooler's
// socket backend sends it each job on a connection of its own, and it keeps
// every job as a file, so that what the agent printed can be rendered later.
#pragma once

#include <signal.h>

#include <filesystem>
#include <iosfwd>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace escpos {

class CapturePrinter {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free port). Jobs go to
  // `directory` as job-0001.bin, job-0002.bin, ..., numbered on after the
  // jobs already there.
  static support::Result<CapturePrinter> Listen(int port, std::filesystem::path directory);

  int port() const { return port_; }

  // Takes one connection at a time and keeps what it sends until the peer
  // closes; a connection that sends nothing is no job. A job file gets its
  // name only once it is whole. Each job kept is announced on `announce` as
  // "job-0001.bin <n> bytes". Returns when one of `stop` arrives; the caller
  // must have blocked those signals.
  support::Status Serve(const sigset_t& stop, std::ostream& announce);

 private:
  CapturePrinter(support::UniqueFd listener, int port, std::filesystem::path directory,
                 int last_job);
  // Whether a stop signal came while the job was being received.
  support::Result<bool> Receive(support::UniqueFd connection, int stop_fd, std::ostream& announce);

  support::UniqueFd listener_;
  int port_ = 0;
  std::filesystem::path directory_;
  int last_job_ = 0;
};

}  // namespace escpos

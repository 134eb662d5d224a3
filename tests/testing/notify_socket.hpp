// The service manager's end of the readiness protocol (sd_notify): a
// datagram socket named by a path (so that a child in another network
// namespace reaches it too), put in the child's NOTIFY_SOCKET. Everything
// that starts the agent and must know when it is ready waits here for its
// READY=1, as systemd does, instead of guessing from what it logs or which
// sockets it has.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/error.hpp"
#include "support/unique_fd.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {

class NotifySocket {
 public:
  // A socket bound in a fresh temporary directory that others may enter
  // (the agent may run as another user), receiving the senders'
  // credentials with every datagram.
  static support::Result<std::unique_ptr<NotifySocket>> Bind();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // "NOTIFY_SOCKET=<path>", for the child's environment.
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }

  // Fills the receive queue with messages of this process (which the waits
  // below drop), sent until the kernel takes no more: a sender that then
  // says it is ready stays inside sendmsg until a wait here reads the
  // queue, so a test can look at it while it is caught in the act.
  support::Status FillQueue();

  // Waits until process `pid` sends a message with a READY=1 line. Messages
  // of other senders are dropped; waiting ends early with an error when
  // `running` says the process has ended, or when `timeout` passes.
  support::Status AwaitReady(pid_t pid, std::chrono::milliseconds timeout,
                             const std::function<bool()>& running);
  // The same for a child of ours, with what it printed in the error.
  support::Status AwaitReady(ChildProcess& child, std::chrono::milliseconds timeout);

 private:
  NotifySocket() = default;

  TempDir dir_;
  std::string path_;
  support::UniqueFd fd_;
};

}  // namespace testing_support

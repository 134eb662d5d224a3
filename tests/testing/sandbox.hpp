// The private services a box's life needs on this machine, started from the
// fixtures the tests use, for a program that runs the rest itself (the
// demo's script, through kelbix-sandbox): a spooler with raw queues, a udev
// daemon with the synthetic-event rules, the stand-in ping and the service
// manager's notify socket. It runs in the network namespace it was started
// in, which the caller makes its own (unshare --net).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "testing/netns.hpp"
#include "testing/notify_socket.hpp"
#include "testing/spooler.hpp"
#include "testing/temp_dir.hpp"
#include "testing/udevd.hpp"

namespace testing_support {

struct SandboxOptions {
  // Queues of the spooler without a driver, each name with its device URI
  // (socket://127.0.0.1:9100): the bytes printed reach the device unchanged.
  std::vector<std::pair<std::string, std::string>> raw_queues;
};

// A command line of the sandbox's caller, one a line:
//   plug KEY=VALUE...        a synthetic "add" event of a device so dressed
//   await-ready PID SECONDS  until PID sends READY=1 to the notify socket
//   detach                   keep running when the caller's end closes
//   stop                     stop every service and end
struct SandboxCommand {
  enum class Kind { kPlug, kAwaitReady, kDetach, kStop };
  Kind kind;
  std::vector<std::pair<std::string, std::string>> properties;  // kPlug
  int pid = 0;                                                  // kAwaitReady
  int seconds = 0;                                              // kAwaitReady
};

support::Result<SandboxCommand> ParseSandboxCommand(std::string_view line);

// `text` quoted for a POSIX shell, so that `eval` of KEY=<quoted> gives it
// back unchanged.
std::string ShellQuote(std::string_view text);

class Sandbox {
 public:
  // Needs root, as the fixtures do.
  static support::Result<std::unique_ptr<Sandbox>> Start(const SandboxOptions& options);
  // The services stop in the reverse order of starting.
  ~Sandbox() = default;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Where everything is, as KEY='value' lines for a shell's eval: CUPS_SERVER,
  // NOTIFY_SOCKET, KELBIX_SANDBOX_BIN (the stand-in ping's directory, for the
  // front of the agent's PATH), KELBIX_SANDBOX_UDEV_RULES and
  // KELBIX_SANDBOX_UDEVD_PID.
  std::string Describe() const;

  // Runs a plug or await-ready command; the reply's detail, or why it failed.
  support::Result<std::string> Execute(const SandboxCommand& command);

 private:
  Sandbox() = default;

  std::unique_ptr<NetNamespace> ns_;
  TempDir bin_;
  std::unique_ptr<NotifySocket> notify_;
  std::unique_ptr<PrivateSpooler> spooler_;
  std::unique_ptr<PrivateUdevd> udevd_;
};

}  // namespace testing_support

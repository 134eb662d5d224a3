// kelbix-sandbox: the private services of testing/sandbox.hpp for a shell
// script (scripts/demo), which runs it as a coprocess. It prints where the
// services are as KEY='value' lines for eval, then KELBIX_SANDBOX_READY=1,
// and answers each command line on its standard input with one line, "ok
// <detail>" or "error: <why>". A signal (TERM, INT, HUP), a `stop` or the
// end of its input (unless told `detach`) stops every service; after a
// `stop` it says "ok stopped" once they have. Needs root; not installed.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "support/unique_fd.hpp"
#include "testing/sandbox.hpp"

namespace {

using testing_support::SandboxCommand;

constexpr const char* kUsage =
    "usage: kelbix-sandbox [--raw-queue NAME=DEVICE_URI]...\n"
    "Starts a print spooler, a udev daemon, a stand-in ping and a notify socket of its own in\n"
    "this network namespace, prints where they are, and takes commands on standard input:\n"
    "  plug KEY=VALUE...        a synthetic add event of a device with these properties\n"
    "  await-ready PID SECONDS  until PID sends READY=1 to NOTIFY_SOCKET\n"
    "  detach                   keep running when standard input ends\n"
    "  stop                     stop every service and end\n";

void Reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Serve(const testing_support::SandboxOptions& options) {
  // Blocked before any thread starts, so that only the signalfd sees them;
  // the services' processes get the default mask back before their exec.
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, signal_number);
  ::sigprocmask(SIG_BLOCK, &stopping, nullptr);
  // A caller gone while we reply must not end us before we stop the services.
  ::signal(SIGPIPE, SIG_IGN);
  support::UniqueFd signals(::signalfd(-1, &stopping, SFD_CLOEXEC));
  if (!signals) {
    std::perror("kelbix-sandbox: signalfd");
    return 1;
  }

  auto sandbox = testing_support::Sandbox::Start(options);
  if (!sandbox) {
    std::fprintf(stderr, "kelbix-sandbox: %s\n", sandbox.error().message.c_str());
    return 1;
  }
  std::fputs(((*sandbox)->Describe() + "KELBIX_SANDBOX_READY=1\n").c_str(), stdout);
  std::fflush(stdout);

  bool detached = false, input_open = true, stop_asked = false;
  std::string pending;
  while (!stop_asked) {
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input_open = false;
      if (!detached) break;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; !stop_asked && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto command = testing_support::ParseSandboxCommand(line);
      if (!command) {
        Reply("error: " + command.error().message);
      } else if (command->kind == SandboxCommand::Kind::kStop) {
        stop_asked = true;
      } else if (command->kind == SandboxCommand::Kind::kDetach) {
        detached = true;
        Reply("ok detached");
      } else {
        auto done = (*sandbox)->Execute(*command);
        Reply(done ? "ok " + *done : "error: " + done.error().message);
      }
    }
  }
  sandbox->reset();
  if (stop_asked) Reply("ok stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::SandboxOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
    const auto equals = value.find('=');
    if (arg != "--raw-queue" || equals == std::string_view::npos || equals == 0) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    options.raw_queues.emplace_back(std::string(value.substr(0, equals)),
                                    std::string(value.substr(equals + 1)));
    ++i;
  }
  try {
    return Serve(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelbix-sandbox: %s\n", error.what());
    return 1;
  }
}

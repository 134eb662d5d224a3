// kelbix-cloud-sim: the cloud simulator as a program, for developers and
// demos, and for tests that run it as a separate process.
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cloud-sim/cloud_simulator.hpp"
#include "cloud-sim/command_line.hpp"
#include "support/logger.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

int Serve(const cloudsim::CommandLine& command_line) {
  // Blocked before the server's threads exist, so they inherit the mask and
  // the signals wait for sigwait below.
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  cloudsim::CloudSimulator simulator(command_line.connection_string, cloudsim::RequestLog::kLogged);
  if (auto started = simulator.Start(command_line.port); !started) {
    std::cerr << "kelbix-cloud-sim: " << started.error().message << "\n";
    return kExitFailure;
  }
  // Whoever started the program waits for this line to learn the port.
  std::cout << simulator.url() << std::endl;
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  support::log::Printf("stopping on %s", std::string(strsignal(received)));
  simulator.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command_line = cloudsim::ParseCommandLine(args);
  if (!command_line) {
    std::cerr << "kelbix-cloud-sim: " << command_line.error().message << "\n\n"
              << cloudsim::Usage();
    return kExitUsage;
  }
  if (command_line->help) {
    std::cout << cloudsim::Usage();
    return 0;
  }
  return Serve(*command_line);
}

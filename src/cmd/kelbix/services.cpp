#include "cmd/kelbix/services.hpp"

#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/kelbix/env_config.hpp"
#include "cmd/kelbix/predicates.hpp"
#include "kelbix/serve.hpp"
#include "support/logger.hpp"

namespace app {
namespace {

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&signals, signal_number);
  return signals;
}

}  // namespace

void StartService(std::function<void()> service) {
  // Services live as long as the process; the process ends with _Exit, so
  // the threads are never joined.
  static std::mutex mutex;
  static auto& threads = *new std::vector<std::jthread>();
  std::lock_guard lock(mutex);
  threads.emplace_back(std::move(service));
}

void addKelbix() {
  if (!isOnline() || !isActivated() || !isConnected()) return;
  StartService([host = config.ConnectionString, queue = kelbix::GetQueue(config)] {
    kelbix::Serve(host, queue, kelbix::Action, kelbix::BrokerDialOptions());
  });
}

void BlockTerminationSignals() {
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void StartSignalWatcher() {
  StartService([] {
    sigset_t signals = TerminationSignals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    support::log::Line("Shutting down Kelbix...");
    std::_Exit(0);
  });
}

}  // namespace app

#include "cmd/kelbix/shutdown.hpp"

#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <thread>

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

struct SignalWatcher::Shared {
  std::mutex mutex;
  std::function<void()> hook;
};

void BlockTerminationSignals() {
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

SignalWatcher::SignalWatcher() : shared_(std::make_shared<Shared>()) {
  // Waits in sigwait for the rest of the process's life: it cannot be
  // joined, and the process ends through it or with _Exit.
  std::thread([shared = shared_] {
    sigset_t signals = TerminationSignals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    support::log::Line("Shutting down Kelbix...");
    {
      std::lock_guard lock(shared->mutex);
      if (shared->hook) shared->hook();
    }
    std::_Exit(0);
  }).detach();
}

void SignalWatcher::OnShutdown(std::function<void()> hook) {
  std::lock_guard lock(shared_->mutex);
  shared_->hook = std::move(hook);
}

}  // namespace app

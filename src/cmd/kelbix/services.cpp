#include "cmd/kelbix/services.hpp"

#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/kelbix/env_config.hpp"
#include "cmd/kelbix/predicates.hpp"
#include "support/logger.hpp"

namespace app {
namespace {

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&signals, signal_number);
  return signals;
}

void ServeOnThread(const std::string& host, const std::string& queue,
                   kelbix::ActionHandler action) {
  StartService([host, queue, action = std::move(action)] {
    kelbix::ServeOptions options;
    options.dial = kelbix::BrokerDialOptions();
    kelbix::Serve(host, queue, action, options);
  });
}

ServeFunction& Serve() {
  static ServeFunction serve = ServeOnThread;
  return serve;
}

}  // namespace

void SetServeForTesting(ServeFunction serve) {
  Serve() = serve ? std::move(serve) : ServeFunction(ServeOnThread);
}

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
  Serve()(config.ConnectionString, kelbix::GetQueue(config), kelbix::Action);
}

void servePeripheral(const std::string& host, peripheral::Peripheral device) {
  const std::string queue = device.GetQueue();
  Serve()(host, queue, [device = std::move(device)](const std::string& request) {
    return device.Action(request);
  });
}

void BlockTerminationSignals() {
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void StartSignalWatcher(std::function<void()> on_signal) {
  StartService([on_signal = std::move(on_signal)] {
    sigset_t signals = TerminationSignals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    support::log::Line("Shutting down Kelbix...");
    if (on_signal) on_signal();
    std::_Exit(0);
  });
}

}  // namespace app

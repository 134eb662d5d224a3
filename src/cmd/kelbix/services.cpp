#include "cmd/kelbix/services.hpp"

#include <signal.h>

#include <cstdlib>
#include <map>
#include <memory>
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

std::mutex shutdown_mutex;
std::function<void()>& ShutdownHook() {
  static auto& hook = *new std::function<void()>();
  return hook;
}

}  // namespace

// The record a peripheral queue's service answers with; the main thread
// replaces it when the peripheral is added again.
class QueueServices::ServedRecord {
 public:
  explicit ServedRecord(peripheral::Peripheral device)
      : device_(std::make_shared<const peripheral::Peripheral>(std::move(device))) {}

  void Replace(peripheral::Peripheral device) {
    auto next = std::make_shared<const peripheral::Peripheral>(std::move(device));
    std::lock_guard lock(mutex_);
    device_ = std::move(next);
  }

  // The request runs outside the lock, on the record as it was when it
  // began: a replacement never waits for a print.
  std::pair<std::string, support::Status> Action(const std::string& request,
                                                 const kelbix::RequestIdentity& identity) const {
    return Current()->Action(request, identity);
  }

  // A printer tells its state; a drawer has none to tell this way.
  std::optional<std::string> Status() const { return Current()->PrinterStatus(); }

 private:
  std::shared_ptr<const peripheral::Peripheral> Current() const {
    std::lock_guard lock(mutex_);
    return device_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const peripheral::Peripheral> device_;
};

void ServeOnThread(const std::string& host, const std::string& queue, kelbix::ActionHandler action,
                   kelbix::StatusHandler status) {
  // Read here, on the main thread, which alone changes the environment.
  kelbix::ServeOptions options;
  options.dial = kelbix::BrokerDialOptions();
  options.status = std::move(status);
  StartService([host, queue, action = std::move(action), options = std::move(options)] {
    kelbix::Serve(host, queue, action, options);
  });
}

QueueServices::QueueServices(ServeFunction serve) : serve_(std::move(serve)) {}

void StartService(std::function<void()> service) {
  // Services live as long as the process; the process ends with _Exit, so
  // the threads are never joined.
  static std::mutex mutex;
  static auto& threads = *new std::vector<std::jthread>();
  std::lock_guard lock(mutex);
  threads.emplace_back(std::move(service));
}

void QueueServices::addKelbix() {
  if (main_served_ || !isActivated() || !isConnected()) return;
  main_served_ = true;
  serve_(config.ConnectionString, kelbix::GetQueue(config), kelbix::Action, nullptr);
}

void QueueServices::servePeripheral(const std::string& host, peripheral::Peripheral device) {
  const std::string queue = device.GetQueue();
  if (auto found = served_.find(queue); found != served_.end()) {
    // A second service would open a second connection and consumer (refused,
    // as consumers are exclusive, and retried for ever) and journal apart.
    found->second->Replace(std::move(device));
    support::log::Printf("Already serving queue: %s", queue);
    return;
  }
  auto record = std::make_shared<ServedRecord>(std::move(device));
  served_.emplace(queue, record);
  serve_(
      host, queue,
      [record](const std::string& request, const kelbix::RequestIdentity& identity) {
        return record->Action(request, identity);
      },
      [record] { return record->Status(); });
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
    {
      std::lock_guard lock(shutdown_mutex);
      if (ShutdownHook()) ShutdownHook()();
    }
    std::_Exit(0);
  });
}

void OnShutdown(std::function<void()> hook) {
  std::lock_guard lock(shutdown_mutex);
  ShutdownHook() = std::move(hook);
}

}  // namespace app

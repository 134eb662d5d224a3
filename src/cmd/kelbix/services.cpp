#include "cmd/kelbix/services.hpp"

#include <mutex>
#include <utility>

#include "cmd/kelbix/predicates.hpp"
#include "support/logger.hpp"

namespace app {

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

QueueServices::QueueServices(ServeFunction serve, kelbix::ServeOptions options)
    : serve_(std::move(serve)), options_(std::move(options)) {}

QueueServices::~QueueServices() {
  for (auto& thread : threads_) thread.detach();
}

void QueueServices::start(const std::string& host, const std::string& queue,
                          kelbix::ActionHandler action, kelbix::StatusHandler status) {
  if (serve_) {
    serve_(host, queue, std::move(action), std::move(status));
    return;
  }
  kelbix::ServeOptions options = options_;
  options.status = std::move(status);
  threads_.emplace_back([host, queue, action = std::move(action), options = std::move(options)] {
    kelbix::Serve(host, queue, action, options);
  });
}

void QueueServices::addKelbix(const kelbix::Config& config) {
  if (main_served_ || !isActivated(config) || !isConnected(config)) return;
  main_served_ = true;
  start(config.ConnectionString, kelbix::GetQueue(config), kelbix::Action, nullptr);
}

void QueueServices::ServePeripheral(const std::string& host, peripheral::Peripheral device) {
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
  start(
      host, queue,
      [record](const std::string& request, const kelbix::RequestIdentity& identity) {
        return record->Action(request, identity);
      },
      [record] { return record->Status(); });
}

}  // namespace app

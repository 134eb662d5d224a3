// The queue services of one run: the box's own queue and one per served
// peripheral, each on a thread of its own unless the run's serve hook
// starts them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelbix/config.hpp"
#include "kelbix/serve.hpp"
#include "peripheral/peripheral.hpp"

namespace app {

// How a queue service is started: a recorder in tests.
using ServeFunction =
    std::function<void(const std::string& host, const std::string& queue,
                       kelbix::ActionHandler action, kelbix::StatusHandler status)>;

// Only the main thread uses it.
class QueueServices {
 public:
  // Services are started through `serve`, or, without one, each on a thread
  // of this object's with `options` (the broker credentials, where the
  // journal lives) and the queue's status handler.
  QueueServices(ServeFunction serve, kelbix::ServeOptions options);
  // Services run for the life of the process, which ends with _Exit: their
  // threads are let go, never joined (each holds what it serves).
  ~QueueServices();
  QueueServices(const QueueServices&) = delete;
  QueueServices& operator=(const QueueServices&) = delete;

  // Starts the service of the box's own queue, once for the life of this
  // object, when the box is activated and attached; otherwise does nothing
  // and logs nothing. The caller has checked that the box is online.
  void addKelbix(const kelbix::Config& config);
  bool MainQueueServed() const { return main_served_; }

  // Serves the peripheral's queue (named by its identifier) with its Action,
  // once for the life of this object. A queue that is served already starts
  // nothing (one log line): its service answers with this record from now
  // on, so a drawer that was served as a printer while it was away at start
  // becomes a drawer, and a replugged drawer is found under its new device
  // node.
  void ServePeripheral(const std::string& host, peripheral::Peripheral device);

 private:
  class ServedRecord;

  void start(const std::string& host, const std::string& queue, kelbix::ActionHandler action,
             kelbix::StatusHandler status);

  ServeFunction serve_;
  kelbix::ServeOptions options_;
  std::vector<std::thread> threads_;
  bool main_served_ = false;
  // By queue name.
  std::map<std::string, std::shared_ptr<ServedRecord>> served_;
};

}  // namespace app

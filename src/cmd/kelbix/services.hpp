// Queue services started by the main flow and the device handling, and the
// end of the process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kelbix/serve.hpp"
#include "peripheral/peripheral.hpp"

namespace app {

// How a queue service is started: ServeOnThread in the program, a recorder
// in tests.
using ServeFunction =
    std::function<void(const std::string& host, const std::string& queue,
                       kelbix::ActionHandler action, kelbix::StatusHandler status)>;

// Serve on a thread of its own for the rest of the process's life, with the
// broker credentials of the environment; returns at once.
void ServeOnThread(const std::string& host, const std::string& queue, kelbix::ActionHandler action,
                   kelbix::StatusHandler status);

// The queues one run of the program serves, each started through `serve`.
// Only the main thread uses it.
class QueueServices {
 public:
  explicit QueueServices(ServeFunction serve);

  // Starts the service of the box's own queue, once for the life of this
  // object, when the box is activated and attached; otherwise does nothing
  // and logs nothing. The caller has checked that the box is online.
  void addKelbix();
  bool MainQueueServed() const { return main_served_; }

  // Serves the peripheral's queue (named by its identifier) with its Action,
  // once for the life of this object. A queue that is served already starts
  // nothing (one log line): its service answers with this record from now
  // on, so a drawer that was served as a printer while it was away at start
  // becomes a drawer, and a replugged drawer is found under its new device
  // node.
  void servePeripheral(const std::string& host, peripheral::Peripheral device);

 private:
  class ServedRecord;

  ServeFunction serve_;
  bool main_served_ = false;
  // By queue name.
  std::map<std::string, std::shared_ptr<ServedRecord>> served_;
};

// Runs `service` on a thread of its own for the rest of the process's life.
void StartService(std::function<void()> service);

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread, and so in every
// thread started after it: only the signal watcher receives them.
void BlockTerminationSignals();

// Starts the signal watcher: it waits for the first termination signal,
// logs "Shutting down Kelbix...", runs the hook of OnShutdown, if any, and
// ends the process with status 0. Later signals stay blocked and change
// nothing. Started before anything can wait (the network, the back office),
// so a stop request is never ignored.
void StartSignalWatcher();

// What the watcher runs before the process ends (it must not block);
// replaces an earlier hook.
void OnShutdown(std::function<void()> hook);

}  // namespace app

// The orderly end of the process: the termination signals go to one
// watcher thread, which runs what the program asked it to run on the way
// out and ends the process.
#pragma once

#include <functional>
#include <memory>

namespace app {

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread, and so in every
// thread started after it: only the watcher receives them.
void BlockTerminationSignals();

class SignalWatcher {
 public:
  // Starts the watcher: it waits for the first termination signal, logs
  // "Shutting down Kelbix...", runs the hook of OnShutdown, if any, and
  // ends the process with status 0. Later signals stay blocked and change
  // nothing. Started before anything can wait (the network, the back
  // office), so a stop request is never ignored; BlockTerminationSignals
  // must have run before any thread started.
  SignalWatcher();
  // The watcher outlives this object: it keeps what it shares with it.
  ~SignalWatcher() = default;
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // What the watcher runs before the process ends (it must not block);
  // replaces an earlier hook.
  void OnShutdown(std::function<void()> hook);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace app

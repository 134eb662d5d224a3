// Queue services started by the main flow and the device handling, and the
// end of the process.
#pragma once

#include <functional>
#include <string>

#include "kelbix/serve.hpp"
#include "peripheral/peripheral.hpp"

namespace app {

// Starts the service of the box's own queue when the box is online,
// activated and connected; otherwise does nothing and logs nothing.
void addKelbix();

// Serves the peripheral's queue (named by its identifier) with its Action,
// on a thread of its own; returns at once.
void servePeripheral(const std::string& host, peripheral::Peripheral device);

// How a queue service is started: Serve on a thread of its own for the rest
// of the process's life. Tests put a recorder in place; nullptr restores it.
using ServeFunction = std::function<void(const std::string& host, const std::string& queue,
                                         kelbix::ActionHandler action)>;
void SetServeForTesting(ServeFunction serve);

// Runs `service` on a thread of its own for the rest of the process's life.
void StartService(std::function<void()> service);

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread, and so in every
// thread started after it: only the signal watcher receives them.
void BlockTerminationSignals();

// Starts the signal watcher: it waits for the first termination signal,
// logs "Shutting down Kelbix...", runs `on_signal` (which must not block)
// and ends the process with status 0. Later signals stay blocked and change
// nothing.
void StartSignalWatcher(std::function<void()> on_signal = {});

}  // namespace app

// Queue services started by the main flow, and the end of the process.
#pragma once

#include <functional>

namespace app {

// Starts the service of the box's own queue when the box is online,
// activated and connected; otherwise does nothing and logs nothing.
void addKelbix();

// Runs `service` on a thread of its own for the rest of the process's life.
void StartService(std::function<void()> service);

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread, and so in every
// thread started after it: only the signal watcher receives them.
void BlockTerminationSignals();

// Starts the signal watcher: it waits for the first termination signal,
// logs "Shutting down Kelbix..." and ends the process with status 0.
void StartSignalWatcher();

}  // namespace app

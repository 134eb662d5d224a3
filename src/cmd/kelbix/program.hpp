// What one run of the program reaches the world through, handed in rather
// than set process-wide: Run takes the real ones, tests hand in recorders
// and fakes, each test a run of its own.
#pragma once

#include <utility>

#include "cmd/kelbix/activation.hpp"
#include "cmd/kelbix/services.hpp"
#include "peripheral/peripheral.hpp"

namespace app {

struct ProgramHooks {
  // How the activation flow waits between its checks and polls.
  WaitFunction wait = SleepFor;
  // How a queue service is started.
  ServeFunction serve = ServeOnThread;
  // Where drawers are found and reached.
  peripheral::HidAccess* hid = &peripheral::SystemHidAccess();
};

// The hooks of one run and the queues it serves, started through the serve
// hook it was made with.
struct Program {
  explicit Program(ProgramHooks given = {}) : hooks(std::move(given)), services(hooks.serve) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  ProgramHooks hooks;
  QueueServices services;
};

}  // namespace app

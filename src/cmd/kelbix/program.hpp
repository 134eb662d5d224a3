// What one run of the program reaches the world through that is handed in
// rather than set process-wide: Run takes the real ones, tests hand in
// recorders and fakes, each test a run of its own. The configuration is not
// among them: it is the process's (`config`, env_config.hpp), read from the
// working directory and the environment, which tests change for the
// process (docs/testing.md).
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "cmd/kelbix/activation.hpp"
#include "cmd/kelbix/env_config.hpp"
#include "cmd/kelbix/peripherals.hpp"
#include "cmd/kelbix/services.hpp"
#include "peripheral/peripheral.hpp"

namespace app {

struct ProgramHooks {
  // The pauses between the main thread's passes.
  ActivationPauses pauses;
  // How a queue service is started.
  ServeFunction serve = ServeOnThread;
  // Where drawers are found and reached.
  peripheral::HidAccess* hid = &peripheral::SystemHidAccess();
};

// The hooks of one run, its deployment settings, the activation's state,
// the peripherals waiting to be served and the queues it serves, started
// through the serve hook it was made with. Made once the configuration is
// loaded; only the main thread uses it.
struct Program {
  explicit Program(ProgramHooks given = {})
      : hooks(std::move(given)),
        services(hooks.serve),
        activation{ActivationState::FromConfig(config), {}, {}, {}, {}, {}, {}} {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  ProgramHooks hooks;
  // Given to every printer record (KELBIX_PRINT_TIMEOUT, read at start).
  std::chrono::milliseconds print_timeout = peripheral::kPrintTimeout;
  QueueServices services;
  ActivationFlow activation;
  PendingPeripherals pending;
  // When the next pass is due; none while nothing is due.
  std::optional<std::chrono::steady_clock::time_point> next_pass;
};

}  // namespace app

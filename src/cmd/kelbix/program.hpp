// The one owner of a run's state: its configuration, the environment it
// started with, how it looks whether it is online, the activation's state
// and the printer the slip goes to, the peripherals waiting to be served and
// the queue services with their threads. Built in Run once the
// configuration is loaded; only the main thread uses it. What it reaches the
// world through is handed in (ProgramHooks): Run takes the real ones, tests
// hand in recorders, fakes and a directory of their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "cmd/kelbix/activation.hpp"
#include "cmd/kelbix/peripherals.hpp"
#include "cmd/kelbix/services.hpp"
#include "kelbix/config_store.hpp"
#include "kelbix/connectivity.hpp"
#include "peripheral/peripheral.hpp"
#include "support/environment.hpp"

namespace app {

struct ProgramHooks {
  // The pauses between the main thread's passes.
  ActivationPauses pauses;
  // How a queue service is started; none: on a thread of the run's own.
  ServeFunction serve;
  // Where drawers are found and reached.
  peripheral::HidAccess* hid = &peripheral::SystemHidAccess();
  // The ping that tells whether the box is online, looked for along PATH.
  std::string ping = "ping";
};

struct Program {
  // `store` was loaded from the box's directory (where kelbix.conf is);
  // `environment` is the process's once the configuration files were
  // applied to it, from which the deployment's other settings are read and
  // children get theirs.
  Program(kelbix::ConfigStore loaded, ProgramHooks given = {},
          support::Environment started_with = support::Environment::OfProcess());
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const kelbix::Config& config() const { return store.config(); }
  // Where the box keeps its files: kelbix.conf, the slip record, the
  // request journals.
  std::filesystem::path directory() const;
  bool isOnline() const { return kelbix::CanPhoneHome(probe); }

  ProgramHooks hooks;
  kelbix::ConfigStore store;
  const support::Environment environment;
  const kelbix::ConnectivityProbe probe;
  // Given to every printer record (KELBIX_PRINT_TIMEOUT, read at start).
  std::chrono::milliseconds print_timeout = peripheral::kPrintTimeout;
  QueueServices services;
  ActivationFlow activation;
  PendingPeripherals pending;
  // When the next pass is due; none while nothing is due.
  std::optional<std::chrono::steady_clock::time_point> next_pass;
};

}  // namespace app

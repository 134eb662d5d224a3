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
#include "kelbix/serve.hpp"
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
  // Where devices' sysfs paths (their events' DEVPATH) are.
  std::filesystem::path sysfs = "/sys";
  // The ping that tells whether the box is online, looked for along PATH.
  std::string ping = "ping";
};

// The deployment's settings besides the configuration, read once at start
// from the environment the run started with.
struct Deployment {
  // Given to every printer record (KELBIX_PRINT_TIMEOUT).
  std::chrono::milliseconds print_timeout = peripheral::kPrintTimeout;
  // How every queue is declared (KELBIX_QUEUE_TYPE).
  kelbix::QueueType queue_type = kelbix::QueueType::kClassic;
  // The broker's default credentials (KELBIX_BROKER_USER, _PASSWORD).
  rabbitmq::DialOptions dial;

  // Every setting from `environment`; the first that cannot be used is the
  // error, which quotes it.
  static support::Result<Deployment> From(const support::Environment& environment);
};

struct Program {
  // `store` was loaded from the box's directory (where kelbix.conf is);
  // `environment` is the process's once the configuration files were
  // applied to it, which children get theirs from; `settings` were read
  // from it (Deployment::From).
  Program(kelbix::ConfigStore loaded, ProgramHooks given = {},
          support::Environment started_with = support::Environment::OfProcess(),
          const Deployment& settings = {});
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
  // Given to every printer record (Deployment::print_timeout).
  std::chrono::milliseconds print_timeout;
  QueueServices services;
  ActivationFlow activation;
  PendingPeripherals pending;
  // When the next pass is due; none while nothing is due.
  std::optional<std::chrono::steady_clock::time_point> next_pass;
};

}  // namespace app

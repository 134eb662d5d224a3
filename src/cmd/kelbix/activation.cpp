#include "cmd/kelbix/activation.hpp"

#include <thread>

#include "cmd/kelbix/env_config.hpp"
#include "cmd/kelbix/predicates.hpp"
#include "kelbix/activation.hpp"
#include "support/logger.hpp"

namespace app {
namespace {

namespace log = support::log;

constexpr std::chrono::seconds kOfflinePause{3};
constexpr std::chrono::seconds kPollPause{10};

// storeConfig has logged why (WriteConfig's own message) when it returns false.
support::Status storeOrFail(const kelbix::Config& next) {
  if (!storeConfig(next)) return support::Fail("configuration not stored in kelbix.conf");
  return {};
}

}  // namespace

peripheral::Peripheral lineprint;

void SleepFor(std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }

void checkState(const WaitFunction& wait) {
  while (!isOnline()) {
    log::Line("No internet connection");
    wait(kOfflinePause);
  }
  // A failed step leaves the state where it was: the next run of the flow
  // (the next printer plugged in, the next start) takes it up again.
  if (isOnline() && !isActivated()) (void)activateKelbix();
  if (isOnline() && isActivated() && !isConnected() && lineprint.CanPrint) {
    awaitConnection(wait, true);
  }
  if (isOnline() && isActivated() && isConnected() && !isAuthed()) (void)fetchToken();
}

support::Result<std::string> activateKelbix() {
  const std::string unable = "unable to fetch new auth token";
  if (!isOnline()) return support::Fail(unable);
  auto registered = kelbix::RegisterKelbix(config);
  if (!registered) return std::unexpected(registered.error());
  if (registered->ActivationCode.empty()) return support::Fail(unable);
  kelbix::Config next = config;
  next.Identifier = registered->DeviceIdentifier;
  next.ActivationCode = registered->ActivationCode;
  next.KelbixId = registered->KelbixId;
  next.ConnectionString.clear();
  if (auto stored = storeOrFail(next); !stored) return std::unexpected(stored.error());
  return registered->ActivationCode;
}

void awaitConnection(const WaitFunction& wait, bool print_slip) {
  // Without the slip the staff never learn the code, and the box would wait
  // for ever.
  bool slip_pending = print_slip;
  std::string last_slip_failure;
  for (;;) {
    loadEnvConfig();
    if (slip_pending) {
      auto printed = lineprint.PrintActivationCode(config.ActivationCode);
      slip_pending = !printed;
      if (!printed && printed.error().message != last_slip_failure) {
        last_slip_failure = printed.error().message;
        log::Printf("%s: %s", "Failed to print the activation slip", printed.error());
      } else if (printed && !last_slip_failure.empty()) {
        log::Line("Printed the activation slip");
      }
    }
    auto connection = kelbix::PollingConnectionString(config);
    if (!connection) {
      wait(kPollPause);
      continue;
    }
    kelbix::Config next = config;
    next.ConnectionString = *connection;
    if (storeConfig(next)) return;
    // A failed write (full disk, read-only file) rarely heals at once: without
    // the pause the loop would poll the cloud and log as fast as it can.
    wait(kPollPause);
  }
}

support::Status fetchToken() {
  kelbix::Config next = config;
  next.Token = kelbix::KelbixToken(config);
  return storeOrFail(next);
}

}  // namespace app

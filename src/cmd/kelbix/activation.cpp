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

WaitFunction& Wait() {
  static WaitFunction wait = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  return wait;
}

}  // namespace

peripheral::Peripheral lineprint;

void SetWaitForTesting(WaitFunction wait) { Wait() = std::move(wait); }

void checkState() {
  while (!isOnline()) {
    log::Line("No internet connection");
    Wait()(kOfflinePause);
  }
  if (isOnline() && !isActivated()) (void)activateKelbix();
  if (isOnline() && isActivated() && !isConnected() && lineprint.CanPrint) {
    lineprint.PrintActivationCode(config.ActivationCode);
    awaitConnection();
  }
  if (isOnline() && isActivated() && isConnected() && !isAuthed()) fetchToken();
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
  (void)storeConfig(next);
  return registered->ActivationCode;
}

void awaitConnection() {
  for (;;) {
    loadEnvConfig();
    auto connection = kelbix::PollingConnectionString(config);
    if (!connection) {
      Wait()(kPollPause);
      continue;
    }
    kelbix::Config next = config;
    next.ConnectionString = *connection;
    if (storeConfig(next)) return;
  }
}

void fetchToken() {
  kelbix::Config next = config;
  next.Token = kelbix::KelbixToken(config);
  (void)storeConfig(next);
}

}  // namespace app

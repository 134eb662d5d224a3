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

// Writes the configuration with one setting changed and reloads it.
bool Store(const std::string& identifier, const std::string& code, apispec::KelbixId id,
           const std::string& connection, const std::string& token) {
  if (!kelbix::WriteConfig(identifier, code, std::to_string(id), connection, config.Peripherals,
                           token)) {
    return false;
  }
  loadEnvConfig();
  return true;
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
  (void)Store(registered->DeviceIdentifier, registered->ActivationCode, registered->KelbixId, "",
              config.Token);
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
    if (kelbix::WriteConfig(config.Identifier, config.ActivationCode,
                            std::to_string(config.KelbixId), *connection, config.Peripherals,
                            config.Token)) {
      break;
    }
  }
  loadEnvConfig();
}

void fetchToken() {
  const std::string token = kelbix::KelbixToken(config);
  (void)Store(config.Identifier, config.ActivationCode, config.KelbixId, config.ConnectionString,
              token);
}

}  // namespace app

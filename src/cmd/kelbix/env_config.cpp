#include "cmd/kelbix/env_config.hpp"

#include <array>
#include <string>

#include "support/env_file.hpp"
#include "support/logger.hpp"

namespace app {

kelbix::Config config;

void loadEnvConfig() {
  // Without a readable .env, kelbix.conf is not applied either: deployments
  // that configure through the environment alone keep full control.
  static const std::array<std::filesystem::path, 2> kFiles{".env", kelbix::kConfigFile};
  const support::Status applied = support::envfile::ApplyFiles(kFiles);
  auto loaded = kelbix::ConfigFromEnvironment();
  if (!loaded) {
    // A file that stopped the applying is what left the variable missing or
    // stale: it is what the operator must mend, so it comes first. Unless the
    // load fails, such a file goes unreported, as the environment then holds
    // all that is needed.
    support::Error error = std::move(loaded.error());
    if (!applied) {
      error.message = applied.error().message +
                      ", so it and any file after it were not applied: " + error.message;
    }
    support::log::Fatalf("Failed to load environment variable: %s\n", error);
  }
  config = std::move(*loaded);
}

bool storeConfig(const kelbix::Config& next) {
  if (!kelbix::WriteConfig(next.Identifier, next.ActivationCode, std::to_string(next.KelbixId),
                           next.ConnectionString, next.Peripherals, next.Token)) {
    return false;
  }
  loadEnvConfig();
  return true;
}

}  // namespace app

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
  support::envfile::ApplyFiles(kFiles);
  auto loaded = kelbix::ConfigFromEnvironment();
  if (!loaded) support::log::Fatalf("Failed to load environment variable: %s\n", loaded.error());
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

#include "cmd/kelbix/env_config.hpp"

#include <array>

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

}  // namespace app

#include "kelbix/config_store.hpp"

#include <array>
#include <string>

#include "support/env_file.hpp"

namespace kelbix {

support::Result<ConfigStore> ConfigStore::Load(const std::filesystem::path& directory) {
  // Without a readable .env, kelbix.conf is not applied either: deployments
  // that configure through the environment alone keep full control.
  const std::array<std::filesystem::path, 2> files{directory / kEnvFile, directory / kConfigFile};
  const support::Status applied = support::envfile::ApplyFiles(files);
  auto loaded = ConfigFromEnvironment();
  if (!loaded) {
    support::Error error = std::move(loaded.error());
    if (!applied) {
      error.message = applied.error().message +
                      ", so it and any file after it were not applied: " + error.message;
    }
    return std::unexpected(std::move(error));
  }
  return ConfigStore(files[1], std::move(*loaded));
}

support::Status ConfigStore::Store(Config next) {
  if (auto written =
          WriteConfig(next.Identifier, next.ActivationCode, std::to_string(next.KelbixId),
                      next.ConnectionString, next.Peripherals, next.Token, file_);
      !written) {
    return written;
  }
  config_ = std::move(next);
  return {};
}

}  // namespace kelbix

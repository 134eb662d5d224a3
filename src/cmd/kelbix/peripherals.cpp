#include "cmd/kelbix/peripherals.hpp"

#include <algorithm>
#include <string>

#include "cmd/kelbix/env_config.hpp"

namespace app {

bool isRegistered(const peripheral::Peripheral& device, const kelbix::Config& settings) {
  return std::ranges::find(settings.Peripherals, device.Key()) != settings.Peripherals.end();
}

void addPeripheralToConfig(const peripheral::Peripheral& device, const kelbix::Config& settings) {
  std::vector<std::string> keys = settings.Peripherals;
  keys.push_back(device.Key());
  if (kelbix::WriteConfig(settings.Identifier, settings.ActivationCode,
                          std::to_string(settings.KelbixId), settings.ConnectionString, keys,
                          settings.Token)) {
    loadEnvConfig();
  }
}

}  // namespace app

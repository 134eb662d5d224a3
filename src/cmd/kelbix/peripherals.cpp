#include "cmd/kelbix/peripherals.hpp"

#include <algorithm>
#include <string>

#include "cmd/kelbix/env_config.hpp"

namespace app {

bool isRegistered(const peripheral::Peripheral& device, const kelbix::Config& settings) {
  return std::ranges::find(settings.Peripherals, device.Key()) != settings.Peripherals.end();
}

void addPeripheralToConfig(const peripheral::Peripheral& device, const kelbix::Config& settings) {
  kelbix::Config next = settings;
  next.Peripherals.push_back(device.Key());
  (void)storeConfig(next);
}

}  // namespace app

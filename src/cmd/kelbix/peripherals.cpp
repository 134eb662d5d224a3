/*
 * Looks up a device's key in the remembered list and appends new ones through storeConfig, which
 * rewrites kelbix.conf and reloads the global config.
 */
#include "cmd/kelbix/peripherals.hpp"

#include <algorithm>
#include <string>

#include "cmd/kelbix/env_config.hpp"

namespace app {

bool isRegistered(const peripheral::Peripheral& device, const kelbix::Config& settings) {
  return std::ranges::find(settings.Peripherals, device.Key()) != settings.Peripherals.end();
}

support::Status addPeripheralToConfig(const peripheral::Peripheral& device,
                                      const kelbix::Config& settings) {
  kelbix::Config next = settings;
  // Duplicates are not checked here; addDevice calls isRegistered first and appends only after
  // registration succeeded.
  next.Peripherals.push_back(device.Key());
  // storeConfig has logged WriteConfig's own message when it returns false.
  if (!storeConfig(next)) return support::Fail("peripheral not stored in kelbix.conf");
  return {};
}

}  // namespace app

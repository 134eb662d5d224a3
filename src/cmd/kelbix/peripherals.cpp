#include "cmd/kelbix/peripherals.hpp"

#include <algorithm>
#include <string>

namespace app {

bool isRegistered(const peripheral::Peripheral& device, const kelbix::Config& settings) {
  return std::ranges::find(settings.Peripherals, device.Key()) != settings.Peripherals.end();
}

support::Status addPeripheralToConfig(const peripheral::Peripheral& device,
                                      kelbix::ConfigStore& store) {
  kelbix::Config next = store.config();
  next.Peripherals.push_back(device.Key());
  // The store has logged WriteConfig's own message when it fails.
  if (!store.Store(std::move(next))) return support::Fail("peripheral not stored in kelbix.conf");
  return {};
}

}  // namespace app

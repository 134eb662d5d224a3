// Which peripherals the box has registered with the cloud, as remembered in
// the configuration.
#pragma once

#include "kelbix/config.hpp"
#include "peripheral/peripheral.hpp"
#include "support/error.hpp"

namespace app {

// Whether the peripheral's key is in the configuration's list, byte for byte.
bool isRegistered(const peripheral::Peripheral& device, const kelbix::Config& settings);

// Appends the peripheral's key to the list in kelbix.conf and reloads the
// configuration. A failed write leaves both as they were (and is logged) and
// is returned: the peripheral then counts as unregistered, and its next add
// event registers and stores it again.
support::Status addPeripheralToConfig(const peripheral::Peripheral& device,
                                      const kelbix::Config& settings);

}  // namespace app

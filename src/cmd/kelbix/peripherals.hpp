// Which peripherals the box has registered with the cloud, as remembered in
// the configuration.
#pragma once

#include "kelbix/config.hpp"
#include "peripheral/peripheral.hpp"

namespace app {

// Whether the peripheral's key is in the configuration's list, byte for byte.
bool isRegistered(const peripheral::Peripheral& device, const kelbix::Config& settings);

// Appends the peripheral's key to the list in kelbix.conf and reloads the
// configuration; a failed write leaves both as they were (and is logged).
void addPeripheralToConfig(const peripheral::Peripheral& device, const kelbix::Config& settings);

}  // namespace app

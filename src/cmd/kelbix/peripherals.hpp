// Which peripherals the box has registered with the cloud, as remembered in
// the configuration.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kelbix/config.hpp"
#include "kelbix/config_store.hpp"
#include "peripheral/peripheral.hpp"
#include "support/error.hpp"
#include "support/failure_log.hpp"

namespace app {

// A peripheral that was added but is not served yet: the box is not attached
// yet, or its registration failed and is tried again.
struct PendingPeripheral {
  peripheral::Peripheral device;
  support::FailureLog failures;
};

// In the order the peripherals were added, one per peripheral key.
using PendingPeripherals = std::vector<PendingPeripheral>;

// Whether the peripheral's key is in the configuration's list, byte for byte.
bool isRegistered(const peripheral::Peripheral& device, const kelbix::Config& settings);

// Gives `device` (its Unit told) the names its unit holds: those of the
// remembered owner that is the unit (MatchOwner), else, for a unit seen for
// the first time, the model's plain names while no unit holds them and a
// suffix of its own after that. Remembers in kelbix.conf which unit holds
// them, as it is now (a failed write is logged; the names hold all the same
// until the next event). Logs which identity was used, and a warning when
// the unit's serial is shared. A record that names no unit keeps the plain
// names and nothing is remembered. False, logged, nothing stored, for a unit
// with an identity that is not safe to keep or one beyond the
// kMaxUnitsPerModel of its model.
bool nameUnit(peripheral::Peripheral& device, kelbix::ConfigStore& store);

// The remembered owner of this model's names with `suffix` (none: the plain
// names), as its list entry tells it; nothing when the list names none.
std::optional<peripheral::UnitOwner> rememberedOwner(const kelbix::Config& settings,
                                                     std::string_view vendorId,
                                                     std::string_view productId,
                                                     std::string_view suffix);

// Appends the peripheral's key to the store's list and writes it to
// kelbix.conf. A failed write leaves both as they were (and is logged) and
// is returned: the peripheral then counts as unregistered, and its next add
// event registers and stores it again.
support::Status addPeripheralToConfig(const peripheral::Peripheral& device,
                                      kelbix::ConfigStore& store);

}  // namespace app

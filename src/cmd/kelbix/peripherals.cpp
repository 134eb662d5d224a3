#include "cmd/kelbix/peripherals.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "support/logger.hpp"

namespace app {
namespace {

namespace log = support::log;

// The remembered owners of one model's names, with where each is listed.
struct ModelOwners {
  std::vector<peripheral::UnitOwner> owners;
  std::vector<std::size_t> positions;
};

ModelOwners OwnersOf(const std::vector<std::string>& entries, std::string_view vendorId,
                     std::string_view productId) {
  ModelOwners found;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto entry = peripheral::ParseListEntry(entries[i]);
    if (!entry || !entry->Owner || entry->VendorId != vendorId || entry->ProductId != productId) {
      continue;
    }
    found.owners.push_back(std::move(*entry->Owner));
    found.positions.push_back(i);
  }
  return found;
}

}  // namespace

bool nameUnit(peripheral::Peripheral& device, kelbix::ConfigStore& store) {
  const peripheral::UnitIdentity& unit = device.Unit;
  if (!unit.Known()) return true;
  const std::string model = device.VendorId + ":" + device.ProductId;
  if (!peripheral::IsSafeIdentity(unit)) {
    log::Printf(
        "Not serving a unit of %s: its serial or port is not printable text of at most %d "
        "characters",
        model, static_cast<int>(peripheral::kMaxIdentityLength));
    return false;
  }
  if (!unit.Serial.empty() && unit.SerialShared) {
    log::Printf("Warning: units of %s share serial %s; each is told apart by its USB port", model,
                unit.Serial);
  }
  kelbix::Config next = store.config();
  const auto [owners, positions] = OwnersOf(next.Peripherals, device.VendorId, device.ProductId);
  const auto match = peripheral::MatchOwner(owners, unit);
  peripheral::UnitOwner now{{}, unit.Serial, unit.Port};
  if (match) {
    now.Suffix = owners[*match].Suffix;
  } else if (owners.size() >= peripheral::kMaxUnitsPerModel) {
    log::Printf("Not serving a unit of %s at %s: this box has %d units of that model already",
                model, unit.Port, static_cast<int>(peripheral::kMaxUnitsPerModel));
    return false;
  } else {
    now.Suffix = peripheral::NewOwnerSuffix(owners, unit);
    // A box that printed through the model's queue before units were told
    // apart: the plain names stay with the unit that queue was made for,
    // whichever unit's event comes first after the upgrade.
    if (now.Suffix.empty() && device.CanPrint() && isRegistered(device, next)) {
      const auto holder = peripheral::SpoolerQueueOwner(device.PrintQueueName());
      if (holder && !peripheral::MatchOwner(std::span(&*holder, 1), unit)) {
        std::vector<peripheral::UnitOwner> held = owners;
        held.push_back(*holder);
        now.Suffix = peripheral::NewOwnerSuffix(held, unit);
      }
    }
  }
  device.Suffix = now.Suffix;
  log::Printf("Unit %s identified by %s: names %s", model, unit.Describe(),
              device.PrintQueueName());
  if (match && owners[*match] == now) return true;
  const std::string entry = peripheral::OwnerEntry(device.VendorId, device.ProductId, now);
  if (match) {
    next.Peripherals[positions[*match]] = entry;
  } else {
    next.Peripherals.push_back(entry);
  }
  // The store has logged WriteConfig's own message when it fails.
  (void)store.Store(std::move(next));
  return true;
}

std::optional<peripheral::UnitOwner> rememberedOwner(const kelbix::Config& settings,
                                                     std::string_view vendorId,
                                                     std::string_view productId,
                                                     std::string_view suffix) {
  const auto found = OwnersOf(settings.Peripherals, vendorId, productId);
  const auto owner = std::ranges::find(found.owners, suffix, &peripheral::UnitOwner::Suffix);
  if (owner == found.owners.end()) return std::nullopt;
  return *owner;
}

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

/*
 * Matches a plugged-in unit to the owners remembered for its model, makes a suffix for one that is
 * new, and turns owners into text and back. A UnitIdentity goes through MatchOwner, and
 * NewOwnerSuffix names a unit that has no owner yet. OwnerEntry and ParseListEntry are the two
 * directions of the list's form, SpoolerTag and ParseSpoolerTag those of the queue description, so
 * each pair must change together. SerialSharedInSysfs answers the question that
 * UnitIdentity::SerialShared records, which decides whether matching goes by serial or by port.
 */
#include "peripheral/unit.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "peripheral/sysfs.hpp"
#include "support/digest.hpp"
#include "support/hex.hpp"

namespace peripheral {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSuffixLength = 8;
constexpr std::string_view kTagStart = "Kelbix unit serial=";
constexpr std::string_view kTagPort = " port=";

bool IsLowerHex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Refusing spaces also keeps SpoolerTag readable: a serial that passes cannot contain the
// separator " port=". An empty text passes, as a unit may lack a serial or a port.
bool IsSafeText(std::string_view text) {
  return text.size() <= kMaxIdentityLength &&
         std::ranges::all_of(text, [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::string UnitIdentity::Text() const { return BySerial() ? "serial:" + Serial : "port:" + Port; }

std::string UnitIdentity::Describe() const {
  return BySerial() ? "serial " + Serial : "port " + Port;
}

bool IsSafeIdentity(const UnitIdentity& unit) {
  return IsSafeText(unit.Serial) && IsSafeText(unit.Port);
}

std::optional<std::size_t> MatchOwner(std::span<const UnitOwner> owners, const UnitIdentity& unit) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const UnitOwner& owner = owners[i];
    if (unit.BySerial()) {
      if (owner.Serial != unit.Serial) continue;
      if (owner.Port == unit.Port) return i;
      // The first owner with the serial is only a fallback, and the search goes on for one in the
      // same port. With owners KB in port 1 and KB in port 2, a unit KB in port 2 gives index 1,
      // and one in port 3 gives index 0.
      if (!found) found = i;
    } else if (owner.Port == unit.Port && owner.Serial == unit.Serial) {
      return i;
    }
  }
  return found;
}

std::string NewOwnerSuffix(std::span<const UnitOwner> owners, const UnitIdentity& unit) {
  auto held = [&](std::string_view suffix) {
    return std::ranges::any_of(owners, [&](const UnitOwner& o) { return o.Suffix == suffix; });
  };
  // Plain names that no owner holds go to the next new unit, even when further units already hold
  // suffixed ones.
  if (!held("")) return "";
  const std::string text = unit.Text();
  // Ends at the first suffix not held. The first attempt hashes the bare text, the next ones
  // "<text>#2", "<text>#3", so the same unit among the same owners gets the same suffix.
  for (int attempt = 1;; ++attempt) {
    const std::string made = attempt == 1 ? text : text + "#" + std::to_string(attempt);
    // Sixteen digits and the terminating null. Zero padding keeps the length fixed even for a
    // small hash, and the suffix is the first eight digits, the upper half of the value.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx",
                  static_cast<unsigned long long>(support::Fnv1a(made)));
    std::string suffix(digits, kSuffixLength);
    if (!held(suffix)) return suffix;
  }
}

bool IsNameSuffix(std::string_view suffix) {
  return suffix.size() == kSuffixLength && IsLowerHex(suffix);
}

// Reads the ids, then an optional suffix, then optional owner fields.
// "04b80e15-3f9a1c2b@s4b42@p706c" gives vendor "04b8", product "0e15", suffix "3f9a1c2b", serial
// "KB" and port "pl".
std::optional<ListEntry> ParseListEntry(std::string_view entry) {
  constexpr std::size_t kIds = 8;
  if (entry.size() < kIds) return std::nullopt;
  ListEntry parsed{std::string(entry.substr(0, 4)), std::string(entry.substr(4, 4)), {}, {}};
  // The ids as the device event gave them, of either case.
  if (!std::ranges::all_of(entry.substr(0, kIds),
                           [](char c) { return support::HexDigit(c) >= 0; })) {
    return std::nullopt;
  }
  std::string_view rest = entry.substr(kIds);
  if (rest.starts_with('-')) {
    // substr stops at the end of a short entry, and IsNameSuffix then refuses the length, so the
    // remove_prefix below stays within `rest`.
    const auto suffix = rest.substr(1, kSuffixLength);
    if (!IsNameSuffix(suffix)) return std::nullopt;
    parsed.Suffix = suffix;
    rest.remove_prefix(1 + kSuffixLength);
  }
  // Without fields the entry only registers names: Owner stays unset.
  if (rest.empty()) return parsed;
  UnitOwner owner{parsed.Suffix, {}, {}};
  // A flag, since the port's own text may be empty and could not show that the field was seen.
  bool has_port = false;
  while (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '@') return std::nullopt;
    const char field = rest[1];
    rest.remove_prefix(2);
    // Without a further '@', find gives npos and min takes the whole remainder.
    const auto end = std::min(rest.find('@'), rest.size());
    const auto hex = rest.substr(0, end);
    rest.remove_prefix(end);
    auto value = support::DecodeHex(hex);
    if (!IsLowerHex(hex) || !value) return std::nullopt;
    if (field == 's' && owner.Serial.empty()) {
      owner.Serial = std::move(*value);
    } else if (field == 'p' && !has_port) {
      owner.Port = std::move(*value);
      has_port = true;
    } else {
      return std::nullopt;
    }
  }
  parsed.Owner = std::move(owner);
  return parsed;
}

std::string OwnerEntry(std::string_view vendorId, std::string_view productId,
                       const UnitOwner& owner) {
  std::string entry = std::string(vendorId) + std::string(productId);
  if (!owner.Suffix.empty()) entry += "-" + owner.Suffix;
  if (!owner.Serial.empty()) entry += "@s" + support::EncodeHex(owner.Serial);
  // The port field is written even when the port is empty, so an owner entry never looks like a
  // mere registration.
  return entry + "@p" + support::EncodeHex(owner.Port);
}

std::string SpoolerTag(const UnitIdentity& unit) {
  return std::string(kTagStart) + unit.Serial + std::string(kTagPort) + unit.Port;
}

std::optional<UnitOwner> ParseSpoolerTag(std::string_view description) {
  if (!description.starts_with(kTagStart)) return std::nullopt;
  description.remove_prefix(kTagStart.size());
  // A unit without a serial has the separator right at the start, which gives an empty Serial.
  const auto port = description.find(kTagPort);
  if (port == std::string_view::npos) return std::nullopt;
  return UnitOwner{{},
                   std::string(description.substr(0, port)),
                   std::string(description.substr(port + kTagPort.size()))};
}

bool SerialSharedInSysfs(const fs::path& sysfs, std::string_view devpath, std::string_view vendorId,
                         std::string_view productId) {
  // The USB device is the nearest directory above the event's with ids of
  // its own (a printer's event is its interface's, a drawer's its hidraw
  // node's).
  fs::path own = SysfsPath(sysfs, devpath);
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code error;
  while (own.has_relative_path() && own != sysfs && !fs::exists(own / "idVendor", error)) {
    own = own.parent_path();
  }
  if (own == sysfs || !fs::exists(own / "idVendor", error)) return false;
  const std::string serial = SysfsAttribute(own / "serial");
  // Without a serial there is nothing to share.
  if (serial.empty()) return false;
  // Entries of bus/usb/devices are symbolic links into the device tree, so both sides are resolved
  // before they are compared. Otherwise the unit would be taken for another device with its own
  // serial.
  const fs::path canonical_own = fs::weakly_canonical(own, error);
  for (const auto& entry : fs::directory_iterator(sysfs / "bus/usb/devices", error)) {
    const fs::path& device = entry.path();
    // A colon marks an interface, such as "1-2:1.0", not a device.
    if (device.filename().string().find(':') != std::string::npos) continue;
    if (SysfsAttribute(device / "idVendor") != vendorId ||
        SysfsAttribute(device / "idProduct") != productId ||
        SysfsAttribute(device / "serial") != serial) {
      continue;
    }
    if (fs::weakly_canonical(device, error) != canonical_own) return true;
  }
  return false;
}

}  // namespace peripheral

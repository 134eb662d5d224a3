// Several units of one model (one vendor and product id) on one box: how
// each is told apart, which names it holds, and how that is remembered.
//
// The model's first unit on a box holds the model's plain names (queue
// "<KelbixId>-<vendor>-<product>", configuration key "<vendor><product>",
// spooler queue "<vendor>-<product>"), as boxes had them before a second
// unit could be served. Each further unit holds the same names followed by
// "-" and eight hexadecimal digits made from its identity when it was first
// seen. Who holds which names is remembered in the configuration's list
// (ListEntry) and, for printers, in each spooler queue's description
// (SpoolerTag), both matched to a unit by the same rule (MatchOwner).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace peripheral {

// What a unit tells of itself on its device event: udev's USB serial
// (ID_SERIAL_SHORT, none on many printers) and its USB port (ID_PATH).
struct UnitIdentity {
  std::string Serial;
  std::string Port;
  // Another device of the model that is plugged in reports the same serial
  // number: only the port tells the two apart.
  bool SerialShared = false;

  // An event that tells neither (a device outside the box's rules) names no
  // unit: its record holds the model's plain names, as it always did.
  bool Known() const { return !Serial.empty() || !Port.empty(); }
  bool BySerial() const { return !Serial.empty() && !SerialShared; }
  // "serial:<serial>" or "port:<port>": what a new name suffix is made of.
  std::string Text() const;
  // "serial KBXA0001" or "port platform-...": for log lines.
  std::string Describe() const;
};

// At most this many units of one model hold names on one box.
inline constexpr std::size_t kMaxUnitsPerModel = 8;
// A serial or port longer than this, or with anything but printable ASCII
// other than a space, is refused: it cannot have come from the box's rules.
inline constexpr std::size_t kMaxIdentityLength = 64;

bool IsSafeIdentity(const UnitIdentity& unit);

// A unit that holds names, as remembered: the suffix of its names (empty for
// the model's plain names) and its serial and port when it was last seen.
struct UnitOwner {
  std::string Suffix;
  std::string Serial;
  std::string Port;

  bool operator==(const UnitOwner&) const = default;
};

// Which of `owners` is `unit`. A unit with a serial of its own is the owner
// with that serial (of several, the one in the unit's port, else the first);
// any other unit is the owner in its port with its serial (none with none).
std::optional<std::size_t> MatchOwner(std::span<const UnitOwner> owners, const UnitIdentity& unit);

// The suffix of a new owner's names among `owners` (all of one model): none
// while no owner holds the plain names, else eight lowercase hexadecimal
// digits of the unit's Text() (FNV-1a), made again from "<text>#2", "#3", ...
// while another owner holds them.
std::string NewOwnerSuffix(std::span<const UnitOwner> owners, const UnitIdentity& unit);

// Whether `suffix` is one NewOwnerSuffix gives for a further unit.
bool IsNameSuffix(std::string_view suffix);

// One entry of the configuration's peripheral list, as this agent writes it:
//   "04b80e15"                      the model's plain names are registered
//   "04b80e15-3f9a1c2b"             a further unit's names are registered
//   "04b80e15@s4b42@p706c"          who holds the plain names: serial and
//   "04b80e15-3f9a1c2b@s..@p.."     port in lowercase hexadecimal, "@s..."
//                                   left out for a unit without a serial
// An agent that knew one unit per model reads the first eight characters
// of each entry only, so it serves the plain names and keeps the rest.
struct ListEntry {
  std::string VendorId;
  std::string ProductId;
  std::string Suffix;
  std::optional<UnitOwner> Owner;  // with Suffix repeated in it
};

// Nothing for an entry of another form.
std::optional<ListEntry> ParseListEntry(std::string_view entry);
// The entry that remembers `owner` as holding its names of this model.
std::string OwnerEntry(std::string_view vendorId, std::string_view productId,
                       const UnitOwner& owner);

// The description the box's spooler queue helper gives every queue it makes
// for a unit: "Kelbix unit serial=<serial> port=<port>". Parsed back into an
// owner without suffix (the queue's name has it); nothing for any other text.
std::string SpoolerTag(const UnitIdentity& unit);
std::optional<UnitOwner> ParseSpoolerTag(std::string_view description);

// Whether another USB device of the model than the one at `devpath` (a sysfs
// path below `sysfs`, as a device event gives it) reports the same serial
// number. False when the device is not found.
bool SerialSharedInSysfs(const std::filesystem::path& sysfs, std::string_view devpath,
                         std::string_view vendorId, std::string_view productId);

}  // namespace peripheral

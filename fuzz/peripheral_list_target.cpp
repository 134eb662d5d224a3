#include <string>

#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"
#include "peripheral/unit.hpp"

namespace kelbix_fuzz {

// First a list entry as kelbix.conf may hold it; then a serial, a port and a
// suffix for an owner entry of this agent's own making.
int FuzzPeripheralList(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::string entry = input.Text();
  if (const auto parsed = peripheral::ParseListEntry(entry)) {
    // An older agent takes the first eight characters for the ids.
    Require(entry.substr(0, 8) == parsed->VendorId + parsed->ProductId,
            "the ids are not the entry's first eight characters");
    Require(entry.find_first_of(",#$'\" \t\n\\") == std::string::npos,
            "an entry that parses would split the list or need quotes");
    Require(parsed->Suffix.empty() || peripheral::IsNameSuffix(parsed->Suffix),
            "a suffix that no unit is given");
    if (parsed->Owner) {
      Require(parsed->Owner->Suffix == parsed->Suffix, "the owner's suffix is not the entry's");
      const auto again = peripheral::ParseListEntry(
          peripheral::OwnerEntry(parsed->VendorId, parsed->ProductId, *parsed->Owner));
      Require(again && again->Owner && *again->Owner == *parsed->Owner,
              "an owner entry read does not write back to the same owner");
    }
  }
  peripheral::UnitOwner owner{input.Text(), input.Text(), input.Text()};
  if (!owner.Suffix.empty() && !peripheral::IsNameSuffix(owner.Suffix)) owner.Suffix.clear();
  const std::string written = peripheral::OwnerEntry("04b8", "0e15", owner);
  const auto read = peripheral::ParseListEntry(written);
  Require(read && read->Owner && *read->Owner == owner,
          "an owner entry does not read back as it was written");
  return 0;
}

}  // namespace kelbix_fuzz

/*
 * Keeps one constant table pairing target names with fuzz functions, which EntryOf searches by
 * name.
 */
#include "fuzz/targets.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "fuzz/input.hpp"

namespace kelbix_fuzz {

std::span<const Target> Targets() {
  // Raise the size with each new row: too small fails to compile, too large leaves an unnamed row
  // with a null entry.
  static constexpr std::array<Target, 10> kTargets{{
      {"env_file", &FuzzEnvFile},
      {"config_write", &FuzzConfigWrite},
      {"uri", &FuzzUri},
      {"amqp_uri", &FuzzAmqpUri},
      {"api_url", &FuzzApiUrl},
      {"api_records", &FuzzApiRecords},
      {"uevent", &FuzzUevent},
      {"event_filter", &FuzzEventFilter},
      {"flags", &FuzzFlags},
      {"peripheral_list", &FuzzPeripheralList},
  }};
  // The span outlives this call because the table is static.
  return kTargets;
}

Entry EntryOf(std::string_view name) {
  const auto targets = Targets();
  const auto found = std::ranges::find(targets, name, &Target::name);
  // Must precede the dereference below, since an unknown name leaves `found` at the end.
  Require(found != targets.end(), "no fuzz target named " + std::string(name));
  return found->entry;
}

}  // namespace kelbix_fuzz

#include "fuzz/targets.hpp"

#include <array>

namespace kelbix_fuzz {

std::span<const Target> Targets() {
  static constexpr std::array<Target, 8> kTargets{{
      {"env_file", &FuzzEnvFile},
      {"config_write", &FuzzConfigWrite},
      {"amqp_uri", &FuzzAmqpUri},
      {"api_url", &FuzzApiUrl},
      {"api_records", &FuzzApiRecords},
      {"uevent", &FuzzUevent},
      {"event_filter", &FuzzEventFilter},
      {"flags", &FuzzFlags},
  }};
  return kTargets;
}

}  // namespace kelbix_fuzz

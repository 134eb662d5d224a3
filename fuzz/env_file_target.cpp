/*
 * Parses the input as an env file, then formats each entry as a line and parses that line alone,
 * which must give back exactly one entry with the same key and value.
 */
#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"
#include "support/env_file.hpp"

namespace kelbix_fuzz {

int FuzzEnvFile(const std::uint8_t* data, std::size_t size) {
  auto entries = support::envfile::Parse(AsText(data, size));
  if (!entries) return 0;
  for (const auto& [key, value] : *entries) {
    auto line = support::envfile::FormatLine(key, value);
    if (!line) continue;  // refusing is allowed; writing something else is not
    auto back = support::envfile::Parse(*line);
    Require(back.has_value(), "a line FormatLine wrote cannot be read");
    // The size test comes first, since front() needs an entry to be there.
    Require(back->size() == 1 && back->front().first == key && back->front().second == value,
            "a line FormatLine wrote reads back as another key or value");
  }
  return 0;
}

}  // namespace kelbix_fuzz

// FNV-1a, 64 bits: a digest that is the same across builds and machines,
// which std::hash is not. For names and records made from text, not for
// anything an attacker must not forge.
#pragma once

#include <cstdint>
#include <string_view>

namespace support {

inline constexpr std::uint64_t kFnv1aOffset = 14695981039346656037ull;

constexpr std::uint64_t Fnv1a(std::string_view text, std::uint64_t hash = kFnv1aOffset) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace support

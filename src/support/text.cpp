/*
 * Compares two texts with A to Z folded to lower case; other bytes must match exactly.
 */
#include "support/text.hpp"

#include <algorithm>

namespace support {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, LowerAscii, LowerAscii);
}

}  // namespace support

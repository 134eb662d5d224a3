// Hexadecimal text as printer commands, drawer reports and USB ids are
// written in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace peripheral {

// The value of one hexadecimal digit, either case; -1 for anything else.
constexpr int HexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// "1B40" gives the bytes 1B 40; none when the text is not whole bytes of two
// hexadecimal digits each.
constexpr std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace peripheral

// Hexadecimal digits, read and written: printer commands, drawer reports and
// USB ids are read as hex; percent escapes, digests, ids and escaped log
// bytes are written as hex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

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

enum class HexLetters { kLower, kUpper };

// Appends the two digits of `byte` to `out`.
constexpr void AppendHex(std::string& out, unsigned char byte,
                         HexLetters letters = HexLetters::kLower) {
  const std::string_view digits =
      letters == HexLetters::kLower ? "0123456789abcdef" : "0123456789ABCDEF";
  out += digits[byte >> 4];
  out += digits[byte & 0x0f];
}

// Two lowercase digits for every byte of `bytes`.
constexpr std::string EncodeHex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHex(hex, static_cast<unsigned char>(c));
  return hex;
}

}  // namespace support

/*
 * Converts bytes to base64 text and back, one group of three bytes or four characters at a time,
 * passing each group through a 24-bit number with the first byte in the high bits. The decoding
 * table is computed from the encoder's alphabet at compile time, so the two directions cannot
 * disagree. Decoding gives up at the first fault and returns no partial output.
 */
#include "apispec/base64.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace apispec {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  // Zero cannot mark a missing entry, since it is the value of 'A'.
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

support::Result<std::string> IllegalByteAt(std::size_t offset) {
  return support::Fail("illegal base64 data at input byte " + std::to_string(offset));
}

// Number of '=' closing a quantum; a '=' further in is caught as a byte
// outside the alphabet.
int PaddingOf(std::string_view quantum) {
  if (quantum[3] != '=') return 0;
  if (quantum[2] != '=') return 1;
  return 2;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const auto byte = k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U;
      group = (group << 8) | byte;
    }
    for (std::size_t k = 0; k < 4; ++k) {
      const auto sextet = (group >> (18 - 6 * k)) & 0x3FU;
      // n bytes fill n + 1 characters: "M" gives "TQ" and then two '='.
      text += k <= n ? kAlphabet[sextet] : '=';
    }
  }
  return text;
}

support::Result<std::string> DecodeBase64(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // A short tail is reported at the end of the text: six characters give offset 6.
    if (text.size() - i < 4) return IllegalByteAt(text.size());
    const std::string_view quantum = text.substr(i, 4);
    const int padding = PaddingOf(quantum);
    const bool last = i + 4 == text.size();
    // Points at the first '=' of the group: "TQ==QUJD" gives 0 + 4 - 2 = 2.
    if (padding > 0 && !last) return IllegalByteAt(i + 4 - static_cast<std::size_t>(padding));
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const bool padded = k >= 4 - static_cast<std::size_t>(padding);
      // The cast keeps bytes above 0x7F from becoming negative indexes. Padding adds zero bits,
      // which the output loop below leaves out.
      const int value = padded ? 0 : kDecodeTable[static_cast<unsigned char>(quantum[k])];
      if (value == kNotInAlphabet) return IllegalByteAt(i + k);
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    const std::size_t n = 3 - static_cast<std::size_t>(padding);
    for (std::size_t k = 0; k < n; ++k) {
      bytes += static_cast<char>((group >> (16 - 8 * k)) & 0xFFU);
    }
  }
  return bytes;
}

}  // namespace apispec

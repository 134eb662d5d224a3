/*
 * Builds the quoted copy byte by byte, with short escapes for common characters and hex for other
 * control bytes.
 */
#include "support/quote.hpp"

#include "support/hex.hpp"

namespace support {

std::string QuoteText(std::string_view text) {
  std::string quoted = "\"";
  for (char raw : text) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, do not compare below 0x20 and get
    // escaped.
    const auto c = static_cast<unsigned char>(raw);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          quoted += "\\x";
          AppendHex(quoted, c);
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

}  // namespace support

#include "support/parse_int.hpp"

#include <limits>
#include <optional>

namespace support {
namespace {

constexpr char kInvalidSyntax[] = "invalid syntax";
constexpr char kOutOfRange[] = "value out of range";

// The digits of a number once its sign and base prefix are gone. An octal
// leading 0 counts as a prefix, so "0_7" may open its digits with "_".
struct Digits {
  std::string_view text;
  unsigned base = 10;
  bool after_prefix = false;
};

std::optional<unsigned> DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return std::nullopt;
}

std::optional<unsigned> PrefixBase(char letter) {
  switch (letter) {
    case 'x':
    case 'X':
      return 16;
    case 'o':
    case 'O':
      return 8;
    case 'b':
    case 'B':
      return 2;
    default:
      return std::nullopt;
  }
}

// A two-letter prefix needs something after it: "0x" alone is an octal 0
// followed by a stray "x", and so a syntax error.
Digits SplitBase(std::string_view unsigned_text) {
  if (unsigned_text.size() > 2 && unsigned_text[0] == '0') {
    if (std::optional<unsigned> base = PrefixBase(unsigned_text[1])) {
      return {unsigned_text.substr(2), *base, true};
    }
  }
  if (unsigned_text.size() > 1 && unsigned_text[0] == '0') {
    return {unsigned_text.substr(1), 8, true};
  }
  return {unsigned_text, 10, false};
}

bool IsDigitOf(char c, unsigned base) {
  std::optional<unsigned> value = DigitValue(c);
  return value && *value < base;
}

// Underscores only ever separate: each one needs a digit (or the prefix)
// before it and a digit after it.
bool IsWellFormed(const Digits& digits) {
  if (digits.text.empty()) return false;
  bool underscore_allowed = digits.after_prefix;
  for (char c : digits.text) {
    if (c == '_') {
      if (!underscore_allowed) return false;
      underscore_allowed = false;
    } else if (IsDigitOf(c, digits.base)) {
      underscore_allowed = true;
    } else {
      return false;
    }
  }
  return digits.text.back() != '_';
}

std::optional<std::uint64_t> Magnitude(const Digits& digits, std::uint64_t limit) {
  std::uint64_t magnitude = 0;
  for (char c : digits.text) {
    if (c == '_') continue;
    const std::uint64_t value = *DigitValue(c);
    if (magnitude > (limit - value) / digits.base) return std::nullopt;
    magnitude = magnitude * digits.base + value;
  }
  return magnitude;
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);

  const Digits digits = SplitBase(text);
  if (!IsWellFormed(digits)) return Fail(kInvalidSyntax);

  // The negative side reaches one further than the positive side.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::optional<std::uint64_t> magnitude = Magnitude(digits, negative ? kMax + 1 : kMax);
  if (!magnitude) return Fail(kOutOfRange);

  if (!negative) return static_cast<std::int64_t>(*magnitude);
  if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace support

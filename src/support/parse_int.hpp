// Integer parsing with the base rules of configuration values: optional sign,
// 0x/0o/0b prefixes in either case, a leading 0 meaning octal, and
// underscores between digits.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/error.hpp"

namespace support {

// On failure the error message is the reason alone: "invalid syntax" (empty
// text, a stray character, a misplaced underscore) or "value out of range".
Result<std::int64_t> ParseInt64(std::string_view text);

}  // namespace support

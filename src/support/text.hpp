// Small helpers for protocol text such as header names, media types and URI
// schemes. Only the ASCII letters A-Z and a-z count as having a case; every
// other byte, UTF-8 included, must match exactly.
#pragma once

#include <string_view>

namespace support {

// Whether both texts have the same length and the same bytes once ASCII
// letters are folded to lower case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace support

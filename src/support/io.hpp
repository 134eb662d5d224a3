// Writing whole buffers to file descriptors.
#pragma once

#include <string_view>

#include "support/error.hpp"

namespace support {

// Writes all of `data`, going on after partial and interrupted writes. A
// failure is reported as "write <name>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace support

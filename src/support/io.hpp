// Reading and writing whole buffers through file descriptors.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// Writes all of `data`, going on after partial and interrupted writes. A
// failure is reported as "write <name>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view name);

// Appends everything up to end of file to `out`, going on after interrupted
// reads. A failure is reported as "read <name>: <reason>"; what was read
// before it stays in `out`. Stops early, without failing, once `out` has
// grown past `limit` bytes, so that a source without end (a device, a pipe)
// cannot hold the reader: the caller tells by the size.
Status ReadAll(int fd, std::string& out, std::string_view name,
               std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace support

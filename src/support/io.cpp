#include "support/io.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace support {

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return SystemError("write " + std::string(name), errno);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace support

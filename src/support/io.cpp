/*
 * Loops around write and read until the whole buffer is out or the input ends, turning errno into
 * a Status that carries the caller's name for the stream.
 */
#include "support/io.hpp"

#include <unistd.h>

#include <array>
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

Status ReadAll(int fd, std::string& out, std::string_view name, std::size_t limit) {
  std::array<char, 16 * 1024> buffer;
  // The size is checked only before a read, so `out` can pass `limit` by up to one buffer.
  while (out.size() <= limit) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count == 0) return {};
    if (count > 0) {
      out.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (errno != EINTR) {
      return SystemError("read " + std::string(name), errno);
    }
  }
  return {};
}

}  // namespace support

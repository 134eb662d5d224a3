#include "support/error.hpp"

#include <cstring>

namespace support {

std::unexpected<Error> SystemError(std::string_view what, int err) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  return Fail(std::move(message));
}

}  // namespace support

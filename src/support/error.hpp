// The one error type of the agent. Operations return std::expected with it;
// nothing is thrown across a module boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace support {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that have nothing to return but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// "<what>: <strerror(err)>", the form in which system call failures are reported.
std::unexpected<Error> SystemError(std::string_view what, int err);

}  // namespace support

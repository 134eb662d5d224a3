// Command-line pieces the development tools share: "--name=value" split
// from "--name value", and TCP port numbers.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace tools {

// One option with its value, from "--name=value"; without "=" the value
// is the next argument's, for the caller to take.
struct Option {
  std::string_view name;
  std::optional<std::string_view> value;
};

inline Option SplitOption(std::string_view arg) {
  const auto equals = arg.find('=');
  if (equals == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, equals), arg.substr(equals + 1)};
}

// A port from 0 to 65535, decimal digits only.
inline std::optional<int> ParsePort(std::string_view text) {
  constexpr int kMaxPort = 65535;
  int port = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, port);
  if (error != std::errc() || stop != end || port < 0 || port > kMaxPort) return std::nullopt;
  return port;
}

}  // namespace tools

#include "support/environment.hpp"

#include <cstdlib>
#include <mutex>

namespace support {

std::shared_mutex& EnvironmentMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

void SetEnv(const std::string& name, const std::string& value) {
  std::unique_lock lock(EnvironmentMutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::optional<std::string> GetEnv(const std::string& name) {
  std::shared_lock lock(EnvironmentMutex());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace support

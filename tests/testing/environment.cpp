#include "testing/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

extern char** environ;

namespace testing_support {

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

bool RequireService(bool available, const char* why) {
  if (available) return true;
  if (!GetEnv("CI").empty()) {
    [why] { FAIL() << why; }();
  } else {
    [why] { GTEST_SKIP() << why; }();
  }
  return false;
}

}  // namespace testing_support

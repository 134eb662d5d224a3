// The process environment, and the environment as a value. The agent writes
// the process's only while it starts, before any thread runs (the
// configuration files are applied to it then); from then on it is only read,
// so it needs no lock. What the program reads later, and what its children
// get, it takes from a value made at that moment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Sets one variable of the process environment, replacing an earlier value.
// Only while no other thread runs: start-up, a test's set-up.
void SetProcessEnv(const std::string& name, const std::string& value);

// "NAME=value" entries, in their order; the first entry of a name is its
// value, as getenv finds it.
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  // A copy of the process environment as it is now.
  static Environment OfProcess();

  // The variable's value; nullopt when it is not set.
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

}  // namespace support

// The process environment is shared by every thread: the configuration files
// are applied to it on the main thread while queue threads start programs
// from it, and setenv may move the whole table. Every access of the agent
// goes through here, under one lock.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>

namespace support {

// Sets one variable, replacing an earlier value.
void SetEnv(const std::string& name, const std::string& value);

// One variable's value; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// The lock that SetEnv takes alone; readers of `environ` itself, or callers
// of a library that reads it (posix_spawnp reads PATH), hold it shared.
std::shared_mutex& EnvironmentMutex();

}  // namespace support

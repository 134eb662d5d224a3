// What the box remembers across restarts. The record is filled from the
// KELBIX_* environment variables, into which .env and kelbix.conf are applied
// at start (ConfigStore); kelbix.conf itself is created at start-up and
// rewritten by WriteConfig.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apispec/types.hpp"
#include "support/error.hpp"

namespace kelbix {

inline const std::filesystem::path kConfigFile = "kelbix.conf";

struct Config {
  std::string ConnectionString;
  apispec::KelbixId KelbixId = 0;
  std::string Identifier;
  std::string ActivationCode;
  std::vector<std::string> Peripherals;
  std::string Token;
  std::string CoreApiUrl;
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment as an EnvLookup. Nothing writes it once the
// program has started (support/environment.hpp).
std::optional<std::string> ProcessEnv(const std::string& name);

// Fills a Config from the seven variables, field by field in the record's
// order. Every variable must be set (the empty text counts); the first missing
// or unconvertible one ends the fill with its error.
support::Result<Config> ConfigFromEnvironment(const EnvLookup& lookup = ProcessEnv);

// Makes sure `file` exists, owner read/write only. A missing or empty file
// receives the template; a file with content is left as it is.
support::Status CreateConfig(const std::filesystem::path& file = kConfigFile);

// Replaces the content of the existing `file` with the six settings. The file
// is never created here, and is replaced atomically: a crash at any moment
// leaves the old or the new content. A value that would not read back
// unchanged is written quoted; one that cannot be represented at all is
// refused and the file is left untouched.
support::Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                            const std::string& kelbixId, const std::string& connectionString,
                            const std::vector<std::string>& peripherals, const std::string& token,
                            const std::filesystem::path& file = kConfigFile);

}  // namespace kelbix

// The configuration as the program holds it: loaded once while the program
// starts, from .env and kelbix.conf of the box's directory applied over the
// process environment, and from then on a value that only the program
// changes, written back whole to kelbix.conf at every change.
#pragma once

#include <filesystem>

#include "kelbix/config.hpp"
#include "support/error.hpp"

namespace kelbix {

// The deployment's optional settings file beside kelbix.conf.
inline const std::filesystem::path kEnvFile = ".env";

class ConfigStore {
 public:
  // Applies `directory`'s .env and then its kelbix.conf to the process
  // environment (support::envfile::ApplyFiles: a file that cannot be read
  // stops the applying) and fills the record from it
  // (ConfigFromEnvironment). Writes the process environment: only while no
  // other thread runs. A failed fill names first the file, if any, that
  // stopped the applying: it is what left the variable missing or stale,
  // and what the operator must mend. Unless the fill fails, such a file goes
  // unreported, as the environment then holds all that is needed.
  static support::Result<ConfigStore> Load(const std::filesystem::path& directory = {});

  const Config& config() const { return config_; }
  const std::filesystem::path& file() const { return file_; }

  // Writes `next` to kelbix.conf (WriteConfig, which logs why it failed)
  // and holds it from now on; a failure leaves both as they were.
  support::Status Store(Config next);

 private:
  ConfigStore(std::filesystem::path file, Config config)
      : file_(std::move(file)), config_(std::move(config)) {}

  std::filesystem::path file_;
  Config config_;
};

}  // namespace kelbix

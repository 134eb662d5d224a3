// The process-wide configuration of the entry module.
#pragma once

#include "kelbix/config.hpp"

namespace app {

// Written only by loadEnvConfig and read only on the main thread.
extern kelbix::Config config;

// Applies .env and kelbix.conf of the working directory to the environment
// and refills every field of `config`; ends the process when a variable is
// missing or cannot be converted, naming first the file, if any, that could
// not be applied.
void loadEnvConfig();

// Writes `next` to kelbix.conf and, when that worked, reloads `config`
// from the files. Gives whether it was written.
bool storeConfig(const kelbix::Config& next);

}  // namespace app

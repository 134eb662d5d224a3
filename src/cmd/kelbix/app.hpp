// The program: preparation (command line, logger, configuration file and
// load), then the main flow.
#pragma once

#include "cmd/kelbix/program.hpp"

namespace app {

// Returns the exit status; start-up failures and fatal records end the
// process from within. The flow reaches the world through `hooks`.
int Run(int argc, char** argv, ProgramHooks hooks = {});

}  // namespace app

// The program: preparation (command line, logger, configuration file and
// load), then the main flow.
#pragma once

namespace app {

// Returns the exit status; start-up failures and fatal records end the
// process from within.
int Run(int argc, char** argv);

}  // namespace app

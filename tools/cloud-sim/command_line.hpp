// The command line of kelbix-cloud-sim.
#pragma once

#include <span>
#include <string>

#include "support/error.hpp"

namespace cloudsim {

struct CommandLine {
  bool help = false;
  int port = 0;  // 0: a free port
  std::string connection_string;
};

// Accepts "--name value" and "--name=value". A failure carries the complaint
// alone; the caller prints it with the usage. Complaints never repeat an
// option's value, which may be a connection string with its password.
support::Result<CommandLine> ParseCommandLine(std::span<const std::string> args);

std::string Usage();

}  // namespace cloudsim

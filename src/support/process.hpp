// Runs a program found on PATH directly (no shell) and waits for it. The
// child gets a clean signal mask, whatever the calling thread has blocked,
// reads nothing (standard input is /dev/null) and its standard error is
// discarded; its standard output is captured or discarded.
#pragma once

#include <string>
#include <vector>

#include "support/error.hpp"

namespace support {

struct CommandResult {
  int exit_status = -1;  // -1 when the program was ended by a signal
  std::string output;    // standard output, when captured
};

// Fails only when the program cannot be started.
Result<CommandResult> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                 bool capture_output);

}  // namespace support

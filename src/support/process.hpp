// Runs a program found on PATH directly (no shell) and waits for it. The
// child gets a clean signal mask, whatever the calling thread has blocked,
// reads nothing (standard input is /dev/null) and its standard error is
// discarded; its standard output is captured or discarded. It gets a minimal
// environment: the agent's own holds the API token and the broker
// connection string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support {

struct CommandResult {
  int exit_status = -1;  // -1 when the program was ended by a signal
  std::string output;    // standard output, when captured
};

// Names of variables, or prefixes ending in "*", that every child keeps when
// they are set: the search path, the home directory, the locale and the
// time zone.
inline constexpr std::string_view kChildEnvironment[] = {"PATH", "HOME", "LANG", "LC_*", "TZ"};

// The "NAME=value" entries of `environment` that kChildEnvironment or
// `also_keep` (same form) names, in their order.
std::vector<std::string> ChildEnvironment(const char* const* environment,
                                          const std::vector<std::string_view>& also_keep);

// Fails only when the program cannot be started. The child's environment
// is ChildEnvironment of the process's with `also_keep`.
Result<CommandResult> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                 bool capture_output,
                                 const std::vector<std::string_view>& also_keep = {});

}  // namespace support

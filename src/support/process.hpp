// Runs a program found on PATH directly (no shell) and waits for it, for at
// most a time limit when it is given one. The child gets a clean signal
// mask, whatever the calling thread has blocked, reads nothing (standard
// input is /dev/null) and its standard error is discarded; its standard
// output is captured or discarded. It gets a minimal environment: the
// agent's own holds the API token and the broker connection string.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/environment.hpp"
#include "support/error.hpp"

namespace support {

struct CommandResult {
  int exit_status = -1;    // -1 when the program was ended by a signal
  std::string output;      // standard output, when captured
  bool timed_out = false;  // ended at the time limit
};

// How long a program ended at its time limit is given to go after SIGTERM
// before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kTerminationGrace{1000};

struct CommandOptions {
  bool capture_output = false;
  // Kept in the child's environment besides kChildEnvironment (same form).
  std::vector<std::string_view> also_keep;
  // A program still running this long after it started is sent SIGTERM,
  // then SIGKILL after kTerminationGrace, and reaped, so that the call
  // takes little more than the two whatever the program does. Output
  // captured so far is returned; a pipe that the program's own children
  // keep open is not waited for past the limit either.
  std::optional<std::chrono::milliseconds> time_limit;
  // The environment the child's is taken from, and whose PATH the program
  // is looked for along; none: the process's as it is at the call.
  const Environment* environment = nullptr;
};

// Names of variables, or prefixes ending in "*", that every child keeps when
// they are set: the search path, the home directory, the locale and the
// time zone.
inline constexpr std::string_view kChildEnvironment[] = {"PATH", "HOME", "LANG", "LC_*", "TZ"};

// The "NAME=value" entries of `environment` that kChildEnvironment or
// `also_keep` (same form) names, in their order.
std::vector<std::string> ChildEnvironment(const Environment& environment,
                                          const std::vector<std::string_view>& also_keep);

// Fails only when the program cannot be started (or, with a time limit, its
// end cannot be watched for: it is then killed and reaped). A program name
// without "/" is looked for along the environment's PATH. The child's
// environment is ChildEnvironment of options.environment with `also_keep`.
Result<CommandResult> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                 const CommandOptions& options = {});

}  // namespace support

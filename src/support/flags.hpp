// Command-line flag parsing for the agent's boolean flags, with the familiar
// rules: one or two dashes, "-name=value", parsing stops at the first
// non-flag argument or after "--", and -h/-help print the usage.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct BoolFlag {
  std::string name;   // without dashes, e.g. "v"
  std::string usage;  // e.g. "output log to stdout"
  bool value = false;
};

enum class FlagOutcome {
  kParsed,  // flags set; carry on
  kHelp,    // help requested: usage printed, exit status 0
  kError,   // bad command line: complaint and usage printed, exit status 2
};

struct FlagParse {
  FlagOutcome outcome = FlagOutcome::kParsed;
  // What the caller must write to standard error (complaint and/or usage).
  std::string diagnostics;
  // Arguments left after parsing stopped; the agent ignores them.
  std::vector<std::string> rest;
};

// Parses `args` (without the program path) into `flags`. `program` is the
// program path as invoked, used in the usage line "Usage of <program>:".
// Nothing is written anywhere: the caller prints `diagnostics` and exits.
FlagParse ParseFlags(std::string_view program, std::span<const std::string> args,
                     std::span<BoolFlag> flags);

}  // namespace support

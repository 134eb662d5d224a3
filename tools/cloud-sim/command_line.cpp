/*
 * Turns the program's arguments into a CommandLine or a single complaint. ParseCommandLine walks
 * them from left to right, takes each value from the argument itself or from the next one, and
 * passes it to Apply to be checked and stored. The first failure ends the walk, and so does a
 * request for help.
 */
#include "cloud-sim/command_line.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "common/options.hpp"

namespace cloudsim {
namespace {

using tools::Option;
using tools::ParsePort;
using tools::SplitOption;

using support::Fail;

// Any name but --port is taken for --connection-string; the caller has let only these two through,
// so a new option needs a change in both places.
support::Status Apply(std::string_view name, std::string_view value, CommandLine& command_line) {
  if (name == "--port") {
    auto port = ParsePort(value);
    if (!port)
      return Fail("--port needs a number from 0 to 65535, not \"" + std::string(value) + "\"");
    command_line.port = *port;
    return {};
  }
  if (value.empty()) return Fail("--connection-string must not be empty");
  command_line.connection_string = value;
  return {};
}

}  // namespace

support::Result<CommandLine> ParseCommandLine(std::span<const std::string> args) {
  CommandLine command_line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    Option option = SplitOption(args[i]);
    // Returns before the final check, so help works without a connection string; arguments after
    // it are not looked at.
    if (option.name == "-h" || option.name == "--help") {
      command_line.help = true;
      return command_line;
    }
    if (option.name != "--port" && option.name != "--connection-string") {
      if (!option.name.starts_with('-'))
        return Fail("unexpected argument " + std::to_string(i + 1));
      return Fail("unknown option " + std::string(option.name));
    }
    if (!option.value) {
      if (i + 1 == args.size()) return Fail(std::string(option.name) + " needs a value");
      // The next argument is taken whatever it looks like: in "--port --help" the port's value is
      // "--help".
      option.value = args[++i];
    }
    if (auto applied = Apply(option.name, *option.value, command_line); !applied) {
      return std::unexpected(applied.error());
    }
  }
  // Checked last because options come in any order.
  if (command_line.connection_string.empty()) return Fail("--connection-string is required");
  return command_line;
}

std::string Usage() {
  return "Usage: kelbix-cloud-sim --connection-string URI [--port PORT]\n"
         "\n"
         "Plays the cloud core API on 127.0.0.1 for boxes, tests and demos. The first\n"
         "line on standard output is the address it listens on; it then serves until\n"
         "SIGINT or SIGTERM.\n"
         "\n"
         "  --connection-string URI  broker URI that attached boxes receive\n"
         "  --port PORT              port to listen on; 0 (the default) picks a free one\n"
         "  -h, --help               print this help\n"
         "\n"
         "Back office:\n"
         "  POST /backoffice/attach {\"activationCode\": \"...\"}  attach a box\n"
         "  GET  /backoffice/state                             boxes, peripherals, request "
         "counts\n";
}

}  // namespace cloudsim

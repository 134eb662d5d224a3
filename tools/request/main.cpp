// kelbix-request: asks a queue the agent serves, as the cloud does, and
// prints the reply; how a person or a demo talks to a box.
#include <iostream>
#include <string>
#include <vector>

#include "request/command_line.hpp"
#include "request/request.hpp"
#include "support/io.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto command_line = request::ParseCommandLine(args);
  if (!command_line) {
    std::cerr << "kelbix-request: " << command_line.error().message << "\n\n" << request::Usage();
    return kExitUsage;
  }
  if (command_line->help) {
    std::cout << request::Usage();
    return 0;
  }
  auto reply = request::Ask(command_line->url, command_line->queue, command_line->body,
                            command_line->timeout, command_line->type);
  support::Status printed =
      reply ? support::WriteAll(1, *reply, "standard output") : std::unexpected(reply.error());
  if (!printed) {
    std::cerr << "kelbix-request: " << printed.error().message << "\n";
    return kExitFailure;
  }
  return 0;
}

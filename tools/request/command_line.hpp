// The command line of kelbix-request.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "support/error.hpp"

namespace request {

inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

struct CommandLine {
  bool help = false;
  std::string url;  // AMQP URI, a credential
  std::string queue;
  std::string body;
  std::string type;  // the AMQP type property; none when empty
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

// Accepts "--name value" and "--name=value"; --url, --queue and --body are
// required (the body may be empty). A failure carries the complaint alone;
// no complaint repeats the value of --url, which holds the password.
support::Result<CommandLine> ParseCommandLine(std::span<const std::string> args);

std::string Usage();

}  // namespace request

// Whether the box can reach the outside world: one answered ping of the
// vendor's host.
#pragma once

#include <string>

#include "support/environment.hpp"

namespace kelbix {

// How the box looks: the ping program (looked for along the environment's
// PATH; a stand-in in tests) and the environment it is run from (none: the
// process's).
struct ConnectivityProbe {
  std::string ping = "ping";
  const support::Environment* environment = nullptr;
};

// Runs `ping <host> "-c 1" "-w 3"` and looks for the summary of one answered
// echo request. A missing ping, no network or no answer within 3 seconds all
// count as offline; nothing is logged.
bool CanPhoneHome(const ConnectivityProbe& probe = {});

}  // namespace kelbix

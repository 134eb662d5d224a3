/*
 * Judges reachability by the text ping prints, so the wording of its summary matters.
 */
#include "kelbix/connectivity.hpp"

#include "support/process.hpp"

namespace kelbix {

bool CanPhoneHome() {
  auto ping = support::RunCommand("ping", {KELBIX_PING_HOST, "-c 1", "-w 3"}, true);
  return ping && ping->output.find("1 packets transmitted, 1 received") != std::string::npos;
}

}  // namespace kelbix

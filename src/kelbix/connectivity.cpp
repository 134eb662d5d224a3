#include "kelbix/connectivity.hpp"

#include "support/process.hpp"

namespace kelbix {

bool CanPhoneHome(const ConnectivityProbe& probe) {
  support::CommandOptions options;
  options.capture_output = true;
  options.environment = probe.environment;
  auto ping = support::RunCommand(probe.ping, {KELBIX_PING_HOST, "-c 1", "-w 3"}, options);
  return ping && ping->output.find("1 packets transmitted, 1 received") != std::string::npos;
}

}  // namespace kelbix

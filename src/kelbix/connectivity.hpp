// Whether the box can reach the outside world: one answered ping of the
// vendor's host.
#pragma once

namespace kelbix {

// Runs `ping <host> "-c 1" "-w 3"` from PATH and looks for the summary of one
// answered echo request. A missing ping, no network or no answer within 3
// seconds all count as offline; nothing is logged.
bool CanPhoneHome();

}  // namespace kelbix

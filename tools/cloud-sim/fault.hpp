// Outages the simulated cloud can play on the box's operations, so that
// tests and benches see how a box lives through them. The back office is
// never affected: the staff's side of the cloud stays up.
#pragma once

namespace cloudsim {

enum class Fault {
  kNone,         // the API as described
  kStatus500,    // 500 with the API's JSON error object {"error": "internal_error"}
  kUndecodable,  // 502 with a gateway's HTML page: a body that is not JSON
};

}  // namespace cloudsim

// What the simulated cloud knows, as the back office shows it. Credentials
// are not part of it: a box's token shows only as present or absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cloudsim {

// A box's id in the cloud. The simulator plays the other side of the box's
// API client and shares no code with it, so it names the type itself.
using KelbixId = std::int64_t;

struct PeripheralView {
  std::int64_t kelbix_peripheral_id = 0;
  std::string identifier;
  std::string name;
  std::string type;
  int registrations = 0;  // how often the box has registered this identifier
};

struct BoxView {
  KelbixId kelbix_id = 0;
  std::string device_identifier;
  std::string activation_code;
  bool attached = false;
  bool has_token = false;
  std::vector<PeripheralView> peripherals;  // in order of first registration
};

// Requests received per API operation, whatever their answer; `unrouted`
// counts those that matched no operation (back-office requests are not
// counted).
struct RequestCounts {
  int post_kelbixes = 0;
  int post_kelbixes_token = 0;
  int post_kelbixes_peripherals = 0;
  int unrouted = 0;
};

struct StateView {
  std::vector<BoxView> boxes;  // in order of registration
  RequestCounts requests;

  // Null when no box has this id.
  const BoxView* Find(KelbixId kelbix_id) const;
};

}  // namespace cloudsim

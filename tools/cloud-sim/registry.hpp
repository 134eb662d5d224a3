// The simulated cloud's records of boxes and their peripherals, shared by the
// server's threads and the back office; every operation takes the one lock.
#pragma once

#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cloud-sim/state.hpp"

namespace cloudsim {

enum class Operation { kPostKelbixes, kPostKelbixesToken, kPostKelbixesPeripherals, kUnrouted };

struct NewBox {
  KelbixId kelbix_id = 0;
  std::string device_identifier;
  std::string activation_code;
};

// What a box's poll for its credentials finds.
struct PollAnswer {
  enum class Kind { kUnknownBox, kPending, kAttached };
  Kind kind = Kind::kUnknownBox;
  std::string token;  // set when attached
};

enum class Access { kUnknownBox, kDenied, kGranted };

struct PeripheralRequest {
  std::string identifier;
  std::string name;
  std::string type;
};

class Registry {
 public:
  void Count(Operation operation);

  // A new box with the next id, a random device identifier and an
  // activation code that no other box has.
  NewBox RegisterBox();
  // Known means both the id and the device identifier match.
  PollAnswer Poll(KelbixId kelbix_id, std::string_view device_identifier) const;
  // Attaching makes the box's token; attaching again keeps it.
  std::optional<KelbixId> Attach(std::string_view activation_code);
  Access Authorize(KelbixId kelbix_id, std::string_view token) const;
  // Drops the box as a cloud that lost its records would: from then on it is
  // an unknown box to every operation and to the back office, and its id is
  // never handed out again. Whether such a box was known.
  bool Forget(KelbixId kelbix_id);
  // A known identifier keeps its peripheral id and takes the new name and
  // type. Empty when the box is unknown.
  std::optional<PeripheralView> RegisterPeripheral(KelbixId kelbix_id,
                                                   const PeripheralRequest& request);

  StateView Snapshot() const;
  std::optional<std::string> TokenOf(KelbixId kelbix_id) const;

 private:
  struct Box {
    BoxView view;            // attached and has_token are filled in by Snapshot
    std::string token;       // empty until attached: the one record of attachment
    bool forgotten = false;  // keeps its slot, so that ids stay apart
  };

  std::optional<std::size_t> Index(KelbixId kelbix_id) const;
  Box* FindBox(KelbixId kelbix_id);
  const Box* FindBox(KelbixId kelbix_id) const;
  std::string RandomText(std::string_view alphabet, std::size_t length);
  std::string UniqueActivationCode();
  std::string DeviceIdentifier();

  mutable std::mutex mutex_;
  std::vector<Box> boxes_;  // box n has id n + 1, forgotten or not
  std::int64_t last_peripheral_id_ = 0;
  RequestCounts counts_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace cloudsim

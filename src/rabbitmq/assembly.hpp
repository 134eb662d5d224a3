// Frames of one channel into deliveries: basic.deliver, then a content
// header, then body frames until the size the header announced. Frames are
// plain values here, so this is tested without a broker.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rabbitmq/values.hpp"

namespace rabbitmq::detail {

class DeliveryAssembler {
 public:
  // A delivery starts; one still incomplete is dropped (the broker never
  // interleaves them on a channel).
  void Begin(const amqp_basic_deliver_t& deliver, std::uint64_t channel_generation);
  // Takes a content header or body frame of the delivery under way, and
  // gives the delivery once its body is complete. A frame out of order, or
  // with no delivery under way, is ignored.
  std::optional<Delivery> Take(const amqp_frame_t& frame);
  // Forgets the delivery under way: its channel is gone.
  void Reset();

 private:
  std::optional<Delivery> incoming_;
  bool header_seen_ = false;
  std::uint64_t body_left_ = 0;
};

}  // namespace rabbitmq::detail

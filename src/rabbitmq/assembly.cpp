/*
 * Rebuilds one delivery at a time from a channel's frames. Begin stores the envelope, then Take
 * adds the header's properties and the body fragments, counting down the bytes still due. The
 * frame that brings the count to zero hands the delivery out and leaves the assembler idle until
 * the next Begin.
 */
#include "rabbitmq/assembly.hpp"

#include <algorithm>

#include "rabbitmq/amqp_values.hpp"

namespace rabbitmq::detail {

void DeliveryAssembler::Begin(const amqp_basic_deliver_t& deliver,
                              std::uint64_t channel_generation) {
  incoming_ = Delivery{};
  incoming_->consumer_tag = Text(deliver.consumer_tag);
  incoming_->delivery_tag = deliver.delivery_tag;
  incoming_->redelivered = deliver.redelivered != 0;
  incoming_->channel_generation = channel_generation;
  header_seen_ = false;
  body_left_ = 0;
}

std::optional<Delivery> DeliveryAssembler::Take(const amqp_frame_t& frame) {
  if (!incoming_) return std::nullopt;
  Delivery& delivery = *incoming_;
  if (frame.frame_type == AMQP_FRAME_HEADER && !header_seen_) {
    const auto* properties =
        static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
    const auto property = [properties](amqp_flags_t flag,
                                       amqp_bytes_t value) -> std::optional<std::string> {
      // An absent property stays nullopt, distinct from one sent as an empty string.
      if ((properties->_flags & flag) == 0) return std::nullopt;
      return Text(value);
    };
    delivery.reply_to = property(AMQP_BASIC_REPLY_TO_FLAG, properties->reply_to);
    delivery.correlation_id = property(AMQP_BASIC_CORRELATION_ID_FLAG, properties->correlation_id);
    delivery.content_type = property(AMQP_BASIC_CONTENT_TYPE_FLAG, properties->content_type);
    delivery.message_id = property(AMQP_BASIC_MESSAGE_ID_FLAG, properties->message_id);
    delivery.type = property(AMQP_BASIC_TYPE_FLAG, properties->type);
    header_seen_ = true;
    body_left_ = frame.payload.properties.body_size;
  } else if (frame.frame_type == AMQP_FRAME_BODY && header_seen_) {
    const amqp_bytes_t fragment = frame.payload.body_fragment;
    // Capped at what is still due, so the unsigned count cannot wrap below zero.
    const std::uint64_t taken = std::min<std::uint64_t>(body_left_, fragment.len);
    delivery.body.append(static_cast<const char*>(fragment.bytes), taken);
    body_left_ -= taken;
  } else {
    return std::nullopt;
  }
  // With a size of 10, fragments of 6 and 4 leave 4, then 0; an empty message is complete at its
  // header.
  if (body_left_ != 0) return std::nullopt;
  std::optional<Delivery> complete = std::move(incoming_);
  // A moved-from optional still holds a value; without the reset, later frames would count as part
  // of this delivery.
  Reset();
  return complete;
}

void DeliveryAssembler::Reset() {
  incoming_.reset();
  header_seen_ = false;
  body_left_ = 0;
}

}  // namespace rabbitmq::detail

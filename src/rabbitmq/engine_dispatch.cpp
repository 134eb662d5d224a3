// What the frames read mean: a delivery assembled from its frames and
// handed to its consumer's stream; the broker's channel.close, basic.cancel
// and channel.flow answered; its confirms and returns of publishes; its
// connection.blocked and unblocked logged. Runs on the reading thread, under
// the state lock, except the hand-over, which runs with the lock released.
#include <amqp.h>

#include <utility>
#include <vector>

#include "rabbitmq/amqp_values.hpp"
#include "rabbitmq/engine.hpp"
#include "rabbitmq/errors.hpp"
#include "support/logger.hpp"

namespace rabbitmq::detail {
namespace {

// The error that the broker's connection.close or channel.close stands for.
support::Error MethodError(const amqp_method_t& method) {
  return ReplyError({AMQP_RESPONSE_SERVER_EXCEPTION, method, 0});
}

}  // namespace
// Should a handler's send lose the channel meanwhile, the stream refuses
// these late ones.
void Engine::HandOverDeliveries(std::vector<AssembledDelivery> complete) {
  for (auto& [stream, delivery] : complete) stream->Push(std::move(delivery));
}

void Engine::HandleFrame(const amqp_frame_t& frame) {
  if (frame.channel == 0) {
    if (frame.frame_type == AMQP_FRAME_METHOD) ConnectionMethod(frame.payload.method);
    return;
  }
  ChannelState* channel = ChannelByNumber(frame.channel);
  if (channel == nullptr) return;  // a channel already given up
  if (frame.frame_type == AMQP_FRAME_METHOD) {
    HandleChannelMethod(*channel, frame.payload.method);
  } else {
    HandleContent(*channel, frame);
  }
}

void Engine::HandleChannelMethod(ChannelState& channel, const amqp_method_t& method) {
  switch (method.id) {
    case AMQP_BASIC_DELIVER_METHOD:
      channel.assembler.Begin(*static_cast<const amqp_basic_deliver_t*>(method.decoded),
                              channel.generation);
      break;
    case AMQP_CHANNEL_CLOSE_METHOD: {
      SendCloseOk(channel.number);
      ChannelLost(channel, MethodError(method));
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker cancelled the consumer (its queue was deleted): the
      // channel stays open, and after the pause the queue is declared again
      // and consumed.
      const auto* cancel = static_cast<const amqp_basic_cancel_t*>(method.decoded);
      if (cancel->nowait == 0) {
        amqp_basic_cancel_ok_t ok{cancel->consumer_tag};
        amqp_send_method(amqp(), channel.number, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        MarkSent();
      }
      channel.ConsumerCancelled(AfterPause());
      NoteChannelFailure(
          channel, "Broker channel lost: ", support::Error{"consumer cancelled by the broker"});
      break;
    }
    case AMQP_BASIC_ACK_METHOD: {
      const auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
      Confirmed(channel, ack->delivery_tag, ack->multiple != 0);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* nack = static_cast<const amqp_basic_nack_t*>(method.decoded);
      Refused(channel, nack->delivery_tag, nack->multiple != 0);
      break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      // Its content follows, which no delivery under way takes; the broker
      // confirms the publish after it.
      channel.assembler.Reset();
      const auto* returned = static_cast<const amqp_basic_return_t*>(method.decoded);
      if (channel.on_returned) {
        channel.on_returned({Text(returned->exchange), Text(returned->routing_key),
                             returned->reply_code, Text(returned->reply_text)});
      }
      break;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      const auto* flow = static_cast<const amqp_channel_flow_t*>(method.decoded);
      amqp_channel_flow_ok_t ok{flow->active};
      amqp_send_method(amqp(), channel.number, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      MarkSent();
      break;
    }
    default:
      break;
  }
}

void Engine::ConnectionMethod(const amqp_method_t& method) {
  switch (method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD:
      ConnectionClosedByBroker(MethodError(method));
      break;
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      // The broker reads nothing more from this connection until it is
      // unblocked (a memory or disk alarm): replies and acknowledgements
      // sent meanwhile wait in the socket, their requests unacknowledged.
      const auto* blocked = static_cast<const amqp_connection_blocked_t*>(method.decoded);
      support::log::Printf("Broker connection blocked: %s", Text(blocked->reason));
      break;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      support::log::Printf("%s", "Broker connection unblocked");
      break;
    default:
      break;
  }
}

void Engine::HandleContent(ChannelState& channel, const amqp_frame_t& frame) {
  auto delivery = channel.assembler.Take(frame);
  if (delivery && channel.consumer) {
    assembled_.push_back({channel.consumer->stream, std::move(*delivery)});
  }
}

void Engine::ForgetDeliveries(ChannelState& channel) {
  // Unacknowledged deliveries come again from the broker; automatically
  // acknowledged ones would not, so the handler still gets those.
  if (!channel.HasInner() || !channel.consumer || channel.consumer->auto_ack) return;
  // Those assembled but not handed over yet are refused by the stream then.
  channel.consumer->stream->Drop(channel.generation);
}

}  // namespace rabbitmq::detail

#include <amqp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "rabbitmq/amqp_values.hpp"
#include "rabbitmq/engine.hpp"
#include "rabbitmq/errors.hpp"

// The calls the wrappers make, each on the reading thread or, for sends, on
// the caller's.
namespace rabbitmq::detail {

using support::Result;
using support::Status;

namespace {

// While corked, the socket holds back partial segments; uncorking sends
// what it holds.
void SetCorked(int socket, bool corked) {
  // PublishAndAck passes -1 when the connection is down; there is nothing to cork then.
  if (socket < 0) return;
  const int value = corked ? 1 : 0;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

}  // namespace

// Blocks until the work has run, so callers may capture their arguments by reference. Work already
// on the reading thread must not use it: it would wait for itself. An exception thrown by the work
// is rethrown here by get().
template <class F>
auto Engine::Call(F work) -> decltype(work()) {
  using R = decltype(work());
  std::packaged_task<R()> task(std::move(work));
  auto result = task.get_future();
  Post(std::move(task));
  return result.get();
}

template <class F>
auto Engine::Direct(F work) -> decltype(work()) {
  // The lock is free only while the reader sleeps or nobody reads, so this may wait for a pass to
  // end.
  std::unique_lock lock(state_mutex_);
  auto result = work();
  // The reader sleeps on the socket of the connection it last saw: wake it
  // when this one is gone, or when the library read frames ahead while
  // sending, which the socket will not signal again.
  if (!connection_.IsOpen() || LibraryHoldsInput()) Wake();
  return result;
}

Result<int> Engine::OpenChannel(std::shared_ptr<std::atomic<std::int32_t>> closed) {
  return Call([this, closed = std::move(closed)]() -> Result<int> {
    if (!connection_.IsOpen()) return std::unexpected(NotOpenError());
    auto number = OpenChannelNumber();
    if (!number) return std::unexpected(number.error());
    // The id is what callers keep; the broker's channel number may change on a reopen. It is taken
    // after the open succeeded, so a failed open leaves no entry in channels_.
    const int id = next_channel_id_++;
    ChannelState& channel = channels_[id];
    channel.closed = closed;
    channel.EnterOpen(*number, next_generation_++);
    return id;
  });
}

Result<std::string> Engine::QueueDeclare(int id, const std::string& name,
                                         const QueueOptions& options) {
  return Call([&]() -> Result<std::string> {
    ChannelState* channel = OpenChannelById(id);
    if (channel == nullptr) return std::unexpected(NotOpenError());
    DeclareStep step{name, options.durable, options.exclusive, options.auto_delete, options.args};
    auto declared = DeclareQueue(*channel, step, options.passive, /*caller_reports=*/true);
    // A passive declaration creates nothing to make again, and a
    // server-named queue would come back under another name.
    if (declared && !options.passive && !name.empty()) channel->RecordDeclare(std::move(step));
    return declared;
  });
}

Status Engine::Qos(int id, std::uint16_t prefetch_count, std::uint32_t prefetch_size, bool global) {
  return Call([&]() -> Status {
    ChannelState* channel = OpenChannelById(id);
    if (channel == nullptr) return std::unexpected(NotOpenError());
    const QosStep step{prefetch_count, prefetch_size, global};
    if (auto set = SetQos(*channel, step); !set) return set;
    // Recorded only once the broker has accepted it, so that a later reopen does not replay a
    // refused setting.
    channel->RecordQos(step);
    return {};
  });
}

Status Engine::PublishNow(int id, const std::string& exchange, const std::string& routing_key,
                          bool mandatory, bool immediate, const Publishing& message) {
  ChannelState* channel = OpenChannelById(id);
  if (channel == nullptr) return std::unexpected(NotOpenError());
  amqp_basic_properties_t properties{};
  if (message.content_type) {
    properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = Bytes(*message.content_type);
  }
  if (message.correlation_id) {
    properties._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.correlation_id = Bytes(*message.correlation_id);
  }
  const int status =
      amqp_basic_publish(amqp(), channel->number, Bytes(exchange), Bytes(routing_key), mandatory,
                         immediate, &properties, Bytes(message.body));
  MarkSent();
  if (status != AMQP_STATUS_OK) return std::unexpected(SendFailed(status));
  // The broker numbers the publishes it confirms the same way.
  if (channel->confirming) ++channel->published;
  return {};
}

// Delivery tags count per inner channel. Tag 7 received under generation 3 means nothing, or
// another message, once the channel is at generation 4, so a mismatch is refused before anything
// is sent.
Status Engine::AckNow(int id, std::uint64_t generation, std::uint64_t delivery_tag, bool multiple) {
  ChannelState* channel = OpenChannelById(id);
  if (channel == nullptr || channel->generation != generation) {
    return std::unexpected(NotOpenError());
  }
  const int status = amqp_basic_ack(amqp(), channel->number, delivery_tag, multiple);
  MarkSent();
  if (status != AMQP_STATUS_OK) return std::unexpected(SendFailed(status));
  return {};
}

Status Engine::Publish(int id, const std::string& exchange, const std::string& routing_key,
                       bool mandatory, bool immediate, const Publishing& message) {
  return Direct(
      [&] { return PublishNow(id, exchange, routing_key, mandatory, immediate, message); });
}

Status Engine::Ack(int id, std::uint64_t generation, std::uint64_t delivery_tag, bool multiple) {
  return Direct([&] { return AckNow(id, generation, delivery_tag, multiple); });
}

Status Engine::PublishAndAck(int id, const std::string& exchange, const std::string& routing_key,
                             bool mandatory, bool immediate, const Publishing& message,
                             std::uint64_t generation, std::uint64_t delivery_tag) {
  return Direct([&]() -> Status {
    // On a confirming channel the acknowledgement waits for the broker's
    // confirm of the reply, which the reading thread sees.
    if (ChannelState* channel = OpenChannelById(id); channel != nullptr && channel->confirming) {
      auto published = PublishNow(id, exchange, routing_key, mandatory, immediate, message);
      if (published && channel->generation == generation) {
        channel->held.push_back({channel->published, delivery_tag, std::nullopt});
      }
      return published;
    }
    // The reply and the acknowledgement leave in one segment, the reply
    // first: the broker is woken once for both, and the kernel's sending
    // path runs once.
    const int socket = connection_.IsOpen() ? amqp_get_sockfd(amqp()) : -1;
    SetCorked(socket, true);
    auto published = PublishNow(id, exchange, routing_key, mandatory, immediate, message);
    (void)AckNow(id, generation, delivery_tag, false);
    // A failed send dropped the connection, and its socket with it.
    if (connection_.IsOpen()) SetCorked(socket, false);
    return published;
  });
}

Status Engine::SelectConfirms(int id, ReturnHandler on_returned) {
  return Call([&]() -> Status {
    ChannelState* channel = OpenChannelById(id);
    if (channel == nullptr) return std::unexpected(NotOpenError());
    if (auto selected = ConfirmPublishes(*channel); !selected) return selected;
    channel->RecordConfirms();
    channel->on_returned = std::move(on_returned);
    return {};
  });
}

// Sends nothing itself: the spec is stored first, so that it outlasts an outage, and the consume
// is made due now for the reader's next due work. A refusal by the broker is thus not reported
// here.
void Engine::Consume(int id, ConsumerSpec spec) {
  Call([&] {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    ChannelState& channel = it->second;
    channel.consumer = std::move(spec);
    if (!channel.HasInner()) return;  // consumes once reopened
    channel.RetryConsume(Clock::now());
  });
}

Status Engine::CloseChannel(int id) {
  return Call([&]() -> Status {
    auto it = channels_.find(id);
    if (it == channels_.end()) return std::unexpected(NotOpenError());
    ChannelState& channel = it->second;
    // The channel is finished even when there is nothing to close at the broker, and the caller
    // still gets the error.
    if (!channel.HasInner() || !connection_.IsOpen()) {
      Finish(channel);
      return std::unexpected(NotOpenError());
    }
    amqp_channel_close_t request{};
    request.reply_code = AMQP_REPLY_SUCCESS;
    request.reply_text = amqp_empty_bytes;
    void* ok = amqp_simple_rpc_decoded(amqp(), channel.number, AMQP_CHANNEL_CLOSE_METHOD,
                                       AMQP_CHANNEL_CLOSE_OK_METHOD, &request);
    MarkSent();
    Status result;
    // RpcFailed goes by the channel's number, so it runs before Finish.
    if (ok == nullptr) result = std::unexpected(RpcFailed(channel.number));
    Finish(channel);
    return result;
  });
}

Status Engine::CloseConnection() {
  return Call([&]() -> Status {
    Status result;
    if (!connection_.IsOpen()) {
      result = std::unexpected(NotOpenError());
    } else {
      amqp_connection_close_t request{};
      request.reply_code = AMQP_REPLY_SUCCESS;
      request.reply_text = amqp_cstring_bytes("kthxbai");
      // Channel 0 carries the connection's own methods.
      void* ok = amqp_simple_rpc_decoded(amqp(), 0, AMQP_CONNECTION_CLOSE_METHOD,
                                         AMQP_CONNECTION_CLOSE_OK_METHOD, &request);
      // The reply is read from the library's connection state, so this must precede Close().
      // RpcFailed is not needed, as the connection is dropped whatever the answer.
      if (ok == nullptr) result = std::unexpected(ReplyError(amqp_get_rpc_reply(amqp())));
    }
    connection_.Close();
    dialer_.Abandon();  // a redial under way is given up
    // A clean close of the connection closes its channels for good.
    for (auto& [channel_id, channel] : channels_) Finish(channel);
    return result;
  });
}

}  // namespace rabbitmq::detail

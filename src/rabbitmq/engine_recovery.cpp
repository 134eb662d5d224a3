// The steps after a loss, run by the reading thread when they are due: a
// redial on the Dialer's thread, a channel reopened with its set-up
// replayed, a consume renewed; and the bookkeeping of a failed call that
// records the loss, with the log of outages and recoveries.
#include <amqp.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rabbitmq/amqp_values.hpp"
#include "rabbitmq/engine.hpp"
#include "rabbitmq/errors.hpp"
#include "support/logger.hpp"

namespace rabbitmq::detail {
namespace {

using support::Result;
using support::Status;

// Beyond the connect timeout, which does not bound the name lookup.
constexpr auto kDialGrace = std::chrono::seconds(5);

}  // namespace

void Engine::RunDueWork() {
  // Read again only after a step that makes another due at once: a pass
  // with nothing due (a request's) reads the clock once, as before.
  auto now = Clock::now();
  if (connection_.phase == ConnectionPhase::kDialing) {
    if (auto opened = dialer_.TakeResult()) {
      RedialFinished(std::move(*opened));
      now = Clock::now();
    } else if (connection_.DialOverdue(now)) {
      dialer_.Abandon();
      RedialFailed(support::Error{"dial did not finish in time"});
    }
  }
  if (connection_.RedialDue(now)) StartRedial();
  for (auto& [id, channel] : channels_) {
    if (channel.phase == Phase::kReopening && now >= channel.due) {
      Reopen(channel);
      now = Clock::now();  // a reopened channel consumes in the same pass
    }
    if (channel.ConsumeWanted() && now >= channel.due) StartConsume(channel);
    if (!channel.held.empty()) HandBackRefused(channel, now);
  }
}

Clock::time_point Engine::AfterPause() {
  return Clock::now() + support::Jittered(options_.retry_pause, pause_rng_, options_.retry_jitter);
}

void Engine::StartRedial() {
  connection_.BeginDial(Clock::now() + options_.connect_timeout + kDialGrace);
  if (auto started = dialer_.Start(uri_, options_); !started) RedialFailed(started.error());
}

void Engine::RedialFinished(Result<AmqpConnection> opened) {
  if (!opened) {
    RedialFailed(opened.error());
    return;
  }
  connection_.EnterOpen(std::move(*opened));
  MarkSent();
  MarkReceived();
  NoteConnectionRestored();
  const auto now = Clock::now();
  for (auto& [id, channel] : channels_) channel.ConnectionRestored(now);
}

void Engine::RedialFailed(const support::Error& error) {
  connection_.DialFailed(AfterPause());
  NoteConnectionFailure("Broker reconnect failed: ", error);
}

amqp_channel_t Engine::FreeChannelNumber() const {
  amqp_channel_t number = 1;
  while (std::ranges::any_of(channels_, [number](const auto& entry) {
    return entry.second.HasInner() && entry.second.number == number;
  })) {
    ++number;
  }
  return number;
}

Result<amqp_channel_t> Engine::OpenChannelNumber() {
  const amqp_channel_t number = FreeChannelNumber();
  amqp_channel_open_ok_t* ok = amqp_channel_open(amqp(), number);
  MarkSent();
  if (ok == nullptr) return std::unexpected(RpcFailed(number));
  return number;
}

void Engine::Reopen(ChannelState& channel) {
  // Being closed by the program: its close is on the way.
  if (channel.closed->load() == 1) return;
  if (!connection_.IsOpen()) {
    channel.ConnectionLost();
    return;
  }
  // Tried again after the pause unless it opens now.
  channel.EnterReopening(AfterPause());
  auto number = OpenChannelNumber();
  if (!number) {
    NoteChannelFailure(channel, "Broker channel reopen failed: ", number.error());
    return;
  }
  channel.EnterOpen(*number, next_generation_++);
  // Without a consumer the channel is back once set up; with one, once it consumes.
  if (ReplaySetup(channel) && !channel.consumer) NoteChannelRestored(channel);
}

bool Engine::ReplaySetup(ChannelState& channel) {
  for (const SetupStep& step : channel.setup) {
    const bool done = std::visit(
        [&](const auto& kept) {
          using Step = std::decay_t<decltype(kept)>;
          if constexpr (std::is_same_v<Step, QosStep>) return SetQos(channel, kept).has_value();
          if constexpr (std::is_same_v<Step, DeclareStep>)
            return DeclareQueue(channel, kept, false).has_value();
          if constexpr (std::is_same_v<Step, ConfirmStep>)
            return ConfirmPublishes(channel).has_value();
        },
        step);
    if (!done) return false;
  }
  return true;
}

Status Engine::ConfirmPublishes(ChannelState& channel) {
  amqp_confirm_select_ok_t* ok = amqp_confirm_select(amqp(), channel.number);
  MarkSent();
  if (ok == nullptr) return std::unexpected(RpcFailed(channel.number));
  channel.confirming = true;
  channel.published = 0;
  return {};
}

namespace {

bool Covers(const HeldAck& ack, std::uint64_t seq, bool multiple) {
  return ack.publish_seq == seq || (multiple && ack.publish_seq < seq);
}

}  // namespace

// Takes the held acknowledgements that `which` selects off the channel and
// answers each delivery with `send` (its status), in publish order. A failed
// send drops the connection, and the rest come again with it.
template <class Which, class Send>
void Engine::SettleHeld(ChannelState& channel, const Which& which, const Send& send) {
  std::vector<std::uint64_t> tags;
  std::erase_if(channel.held, [&](const HeldAck& ack) {
    if (!which(ack)) return false;
    tags.push_back(ack.delivery_tag);
    return true;
  });
  for (const std::uint64_t tag : tags) {
    const int status = send(tag);
    MarkSent();
    if (status != AMQP_STATUS_OK) {
      SendFailed(status);
      return;
    }
  }
}

void Engine::Confirmed(ChannelState& channel, std::uint64_t seq, bool multiple) {
  channel.refusal_logged = false;
  SettleHeld(
      channel, [&](const HeldAck& ack) { return Covers(ack, seq, multiple) && !ack.hand_back_at; },
      [&](std::uint64_t tag) { return amqp_basic_ack(amqp(), channel.number, tag, false); });
}

void Engine::Refused(ChannelState& channel, std::uint64_t seq, bool multiple) {
  bool refused = false;
  for (HeldAck& ack : channel.held) {
    if (!Covers(ack, seq, multiple) || ack.hand_back_at) continue;
    ack.hand_back_at = AfterPause();
    refused = true;
  }
  if (!refused || std::exchange(channel.refusal_logged, true)) return;
  support::log::Printf("%s",
                       "Broker refused a reply (basic.nack): its request is handed back to be "
                       "answered again after the pause");
}

void Engine::HandBackRefused(ChannelState& channel, Clock::time_point now) {
  if (!channel.HasInner()) return;
  SettleHeld(
      channel, [&](const HeldAck& ack) { return ack.hand_back_at && *ack.hand_back_at <= now; },
      [&](std::uint64_t tag) {
        return amqp_basic_reject(amqp(), channel.number, tag, /*requeue=*/1);
      });
}

Status Engine::SetQos(ChannelState& channel, const QosStep& step) {
  amqp_basic_qos_ok_t* ok =
      amqp_basic_qos(amqp(), channel.number, step.prefetch_size, step.prefetch_count, step.global);
  MarkSent();
  if (ok == nullptr) return std::unexpected(RpcFailed(channel.number));
  return {};
}

Result<std::string> Engine::DeclareQueue(ChannelState& channel, const DeclareStep& step,
                                         bool passive, bool caller_reports) {
  AmqpTable args(step.args);
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(amqp(), channel.number, Bytes(step.queue), passive, step.durable,
                         step.exclusive, step.auto_delete, args.get());
  MarkSent();
  if (ok == nullptr) return std::unexpected(RpcFailed(channel.number, !caller_reports));
  return Text(ok->queue);
}

void Engine::StartConsume(ChannelState& channel) {
  // Consuming a queue that is gone would be refused: it is declared again
  // first. A failure here has lost the channel or the connection, whose
  // recovery replays the set-up anyway.
  if (channel.replay_before_consume) {
    if (!ReplaySetup(channel)) return;
    channel.replay_before_consume = false;
  }
  const ConsumerSpec& spec = *channel.consumer;
  AmqpTable args(spec.args);
  amqp_basic_consume_ok_t* ok =
      amqp_basic_consume(amqp(), channel.number, Bytes(spec.queue), Bytes(spec.tag), spec.no_local,
                         spec.auto_ack, spec.exclusive, args.get());
  MarkSent();
  if (ok == nullptr) {
    // A refused consume closes the channel: it is reopened after the pause.
    RpcFailed(channel.number);
    return;
  }
  channel.phase = Phase::kConsuming;
  NoteChannelRestored(channel);
}

support::Error Engine::RpcFailed(amqp_channel_t number, bool log_channel_loss) {
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(amqp());
  support::Error error = ReplyError(reply);
  const bool server_exception = reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION;
  if (server_exception && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    SendCloseOk(number);
    if (ChannelState* channel = ChannelByNumber(number)) {
      ChannelLost(*channel, error, log_channel_loss);
    }
  } else if (server_exception && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    ConnectionClosedByBroker(error);
  } else {
    // Timeouts and socket errors leave the connection unusable.
    ConnectionLost(error);
  }
  return error;
}

support::Error Engine::SendFailed(int status) {
  support::Error error = StatusError(status);
  ConnectionLost(error);
  return error;
}

void Engine::SendCloseOk(amqp_channel_t number) {
  amqp_channel_close_ok_t ok{};
  amqp_send_method(amqp(), number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  MarkSent();
}

void Engine::ConnectionClosedByBroker(const support::Error& error) {
  amqp_connection_close_ok_t ok{};
  amqp_send_method(amqp(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  ConnectionLost(error);
}

void Engine::ConnectionLost(const support::Error& error) {
  connection_.Lose(AfterPause());
  NoteConnectionFailure("Broker connection lost: ", error);
  // Their loss is the connection's, logged once above.
  for (auto& [id, channel] : channels_) LoseWithConnection(channel);
}

void Engine::ChannelLost(ChannelState& channel, const support::Error& error, bool logged) {
  if (channel.phase == Phase::kFinished) return;
  LoseInner(channel);
  if (logged) NoteChannelFailure(channel, "Broker channel lost: ", error);
}

// A failure that repeats every retry pause is logged once, until it changes
// or the recovery is logged.
void Engine::NoteConnectionFailure(std::string_view what, const support::Error& error) {
  if (connection_.failure == error.message) return;
  connection_.failure = error.message;
  support::log::Printf("%s%s", what, error);
}

void Engine::NoteConnectionRestored() {
  if (!connection_.failure) return;
  connection_.failure.reset();
  support::log::Printf("Broker connection restored");
}

void Engine::NoteChannelFailure(ChannelState& channel, std::string_view what,
                                const support::Error& error) {
  if (channel.failure == error.message) return;
  channel.failure = error.message;
  support::log::Printf("%s%s", what, error);
}

void Engine::NoteChannelRestored(ChannelState& channel) {
  if (!channel.failure) return;
  channel.failure.reset();
  support::log::Printf("Broker channel restored");
}

void Engine::LoseInner(ChannelState& channel) {
  ForgetDeliveries(channel);
  channel.EnterReopening(AfterPause());
}

void Engine::LoseWithConnection(ChannelState& channel) {
  ForgetDeliveries(channel);
  channel.ConnectionLost();
}

void Engine::Finish(ChannelState& channel) {
  ForgetDeliveries(channel);
  channel.Finish();
}

ChannelState* Engine::OpenChannelById(int id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || !it->second.HasInner() || !connection_.IsOpen()) return nullptr;
  return &it->second;
}

ChannelState* Engine::ChannelByNumber(amqp_channel_t number) {
  for (auto& [id, channel] : channels_) {
    if (channel.HasInner() && channel.number == number) return &channel;
  }
  return nullptr;
}

}  // namespace rabbitmq::detail

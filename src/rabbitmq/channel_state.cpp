/*
 * Moves one channel between its phases and keeps what must outlast an inner channel. The set-up
 * steps and the consumer stay, while ForgetInner clears what was tied to the inner channel
 * whenever one is replaced, lost or finished. The transitions set `due`, and NextStep combines it
 * with the refused replies' times into the moment the channel next needs attention.
 */
#include "rabbitmq/channel_state.hpp"

#include <algorithm>
#include <utility>

namespace rabbitmq::detail {

std::optional<Clock::time_point> ChannelState::NextStep() const {
  auto next = NextHandBack();
  // `due` counts only while reopening or while a consumer waits to start; in the other phases it
  // may hold an old time.
  if ((phase == Phase::kReopening || ConsumeWanted()) && (!next || due < *next)) next = due;
  return next;
}

std::optional<Clock::time_point> ChannelState::NextHandBack() const {
  std::optional<Clock::time_point> next;
  for (const HeldAck& ack : held) {
    if (ack.hand_back_at && (!next || *ack.hand_back_at < *next)) next = ack.hand_back_at;
  }
  return next;
}

void ChannelState::RecordConfirms() {
  if (std::ranges::none_of(
          setup, [](const SetupStep& kept) { return std::holds_alternative<ConfirmStep>(kept); })) {
    setup.emplace_back(ConfirmStep{});
  }
}

void ChannelState::ForgetInner() {
  assembler.Reset();
  // Publishes are numbered afresh on each inner channel, so the count and the acknowledgements
  // waiting on it go together.
  number = 0;
  confirming = false;
  published = 0;
  held.clear();
}

void ChannelState::RecordQos(const QosStep& step) {
  // The older step of the same scope is removed and the new one appended, so at most one global
  // and one non-global limit are replayed.
  std::erase_if(setup, [&](const SetupStep& kept) {
    const auto* qos = std::get_if<QosStep>(&kept);
    return qos != nullptr && qos->global == step.global;
  });
  setup.emplace_back(step);
}

void ChannelState::RecordDeclare(DeclareStep step) {
  // A queue declared again moves to the end of the replay, with its new options.
  std::erase_if(setup, [&](const SetupStep& kept) {
    const auto* declare = std::get_if<DeclareStep>(&kept);
    return declare != nullptr && declare->queue == step.queue;
  });
  setup.emplace_back(std::move(step));
}

void ChannelState::EnterOpen(amqp_channel_t inner_number, std::uint64_t inner_generation) {
  ForgetInner();
  phase = Phase::kOpen;
  number = inner_number;
  generation = inner_generation;
  due = Clock::now();
  // Whoever opened it replays the set-up at once.
  replay_before_consume = false;
}

void ChannelState::EnterReopening(Clock::time_point retry_at) {
  ForgetInner();
  phase = Phase::kReopening;
  due = retry_at;
}

void ChannelState::ConnectionLost() {
  if (phase == Phase::kFinished) return;
  ForgetInner();
  phase = Phase::kAwaitingConnection;
  due = {};
}

void ChannelState::ConnectionRestored(Clock::time_point now) {
  // A channel already in kReopening keeps the pause it was given.
  if (phase != Phase::kAwaitingConnection) return;
  phase = Phase::kReopening;
  due = now;
}

void ChannelState::RetryConsume(Clock::time_point retry_at) {
  // The inner channel stays, and with it its number, publish count and held acknowledgements.
  phase = Phase::kOpen;
  due = retry_at;
}

void ChannelState::ConsumerCancelled(Clock::time_point retry_at) {
  RetryConsume(retry_at);
  // RetryConsume leaves this flag alone, so a later retry on the same inner channel does not lose
  // the demand for a replay.
  replay_before_consume = true;
}

void ChannelState::Finish() {
  ForgetInner();
  phase = Phase::kFinished;
  // Channel::IsClosed reads this flag as 1 for closed.
  closed->store(1);
}

}  // namespace rabbitmq::detail

/*
 * Moves a channel between its phases and tells when its next step is due. Losing or finishing the
 * inner channel also discards any half-assembled delivery.
 */
#include "rabbitmq/channel_state.hpp"

#include <algorithm>

namespace rabbitmq::detail {

std::optional<Clock::time_point> ChannelState::NextStep() const {
  if (phase == Phase::kReopening || ConsumeWanted()) return due;
  return std::nullopt;
}

void ChannelState::RecordQos(const QosStep& step) {
  // At most one step per scope is kept, so a replay applies just the latest limit.
  std::erase_if(setup, [&](const QosStep& kept) { return kept.global == step.global; });
  setup.push_back(step);
}

void ChannelState::EnterOpen(amqp_channel_t inner_number, std::uint64_t inner_generation) {
  phase = Phase::kOpen;
  number = inner_number;
  generation = inner_generation;
  due = Clock::now();
}

void ChannelState::EnterReopening(Clock::time_point retry_at) {
  assembler.Reset();
  phase = Phase::kReopening;
  number = 0;
  due = retry_at;
}

void ChannelState::RetryConsume(Clock::time_point retry_at) {
  // The number and generation stay, as the inner channel is still open.
  phase = Phase::kOpen;
  due = retry_at;
}

void ChannelState::Finish() {
  assembler.Reset();
  phase = Phase::kFinished;
  number = 0;
  closed->store(1);
}

}  // namespace rabbitmq::detail

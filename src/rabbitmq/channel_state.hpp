// What the owner thread knows of one channel, under the id its wrapper keeps
// while inner channels come and go, and the transitions between its phases.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rabbitmq/assembly.hpp"
#include "rabbitmq/connection.hpp"

namespace rabbitmq::detail {

using Clock = std::chrono::steady_clock;

struct ConsumerSpec {
  std::string queue;
  std::string tag;
  bool auto_ack = false;
  bool exclusive = false;
  bool no_local = false;
  Table args;
  std::shared_ptr<DeliveryStream> stream;
};

//   kOpen       an inner channel is open; a consumer, if any, starts at `due`
//   kConsuming  an inner channel is open and its consumer runs
//   kReopening  the inner channel is gone; a new one is opened at `due`, its
//               set-up replayed, and then consumption resumes
//   kFinished   closed by the program; never reopened
enum class Phase { kOpen, kConsuming, kReopening, kFinished };

// A set-up step of a channel, replayed on each new inner channel before its
// consumer starts. Queue declarations are not kept: they outlive the channel
// on the broker.
struct QosStep {
  std::uint16_t prefetch_count = 0;
  std::uint32_t prefetch_size = 0;
  bool global = false;
};

struct ChannelState {
  Phase phase = Phase::kOpen;
  std::shared_ptr<std::atomic<std::int32_t>> closed;  // the wrapper's flag
  amqp_channel_t number = 0;                          // while kOpen or kConsuming
  std::uint64_t generation = 0;                       // which inner channel
  Clock::time_point due{};                            // see Phase
  std::vector<QosStep> setup;
  std::optional<ConsumerSpec> consumer;
  DeliveryAssembler assembler;
  std::optional<std::string> failure;  // logged, and no recovery logged since

  bool HasInner() const { return phase == Phase::kOpen || phase == Phase::kConsuming; }
  bool ConsumeWanted() const { return phase == Phase::kOpen && consumer.has_value(); }
  // When this channel's next step is due, if it waits for one.
  std::optional<Clock::time_point> NextStep() const;

  // The latest limit of each scope holds on every later inner channel.
  void RecordQos(const QosStep& step);

  // A new inner channel, `number`, is open; its consumer may start at once.
  void EnterOpen(amqp_channel_t inner_number, std::uint64_t inner_generation);
  // The inner channel is gone; a new one is tried at `retry_at`.
  void EnterReopening(Clock::time_point retry_at);
  // The consumer was cancelled or refused; tried again at `retry_at`.
  void RetryConsume(Clock::time_point retry_at);
  // Closed for good: the wrapper sees it closed.
  void Finish();
};

}  // namespace rabbitmq::detail

// What the owner thread knows of one channel, under the id its wrapper keeps
// while inner channels come and go, and the transitions between its phases.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rabbitmq/assembly.hpp"
#include "rabbitmq/values.hpp"

namespace rabbitmq::detail {

struct ConsumerSpec {
  std::string queue;
  std::string tag;
  bool auto_ack = false;
  bool exclusive = false;
  bool no_local = false;
  Table args;
  std::shared_ptr<DeliverySink> stream;
};

//   kOpen       an inner channel is open; a consumer, if any, starts at `due`,
//               after the set-up is replayed when `replay_before_consume` says
//               that its queue may be gone
//   kConsuming  an inner channel is open and its consumer runs
//   kReopening  the inner channel is gone; a new one is opened at `due`, its
//               set-up replayed, and then consumption resumes
//   kAwaitingConnection
//               the inner channel went with the connection; it is reopened
//               as soon as a redial has opened a new one, not a pause later
//   kFinished   closed by the program; never reopened
enum class Phase { kOpen, kConsuming, kReopening, kAwaitingConnection, kFinished };

// The set-up steps of a channel, replayed on each new inner channel before
// its consumer starts. A queue declaration outlives the channel on the
// broker, but not an operator's clean-up, an expiry policy or a broker
// rebuilt without its definitions: a consumer of a queue that is gone would
// be refused for ever, and what is sent to it dropped.
struct QosStep {
  std::uint16_t prefetch_count = 0;
  std::uint32_t prefetch_size = 0;
  bool global = false;
};

struct DeclareStep {
  std::string queue;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
  Table args;
};

// The channel's publishes are confirmed by the broker (confirm.select).
struct ConfirmStep {};

using SetupStep = std::variant<QosStep, DeclareStep, ConfirmStep>;

// A delivery's acknowledgement held until the broker confirms the reply
// published for it: a reply lost on the way leaves its request
// unacknowledged, and the broker hands the request out again.
struct HeldAck {
  std::uint64_t publish_seq = 0;  // the reply's number among the inner channel's publishes
  std::uint64_t delivery_tag = 0;
  // The broker refused the reply (basic.nack): the delivery is handed back
  // (basic.reject, requeued) then, a pause later, so that it comes again.
  std::optional<Clock::time_point> hand_back_at;
};

struct ChannelState {
  Phase phase = Phase::kOpen;
  std::shared_ptr<std::atomic<std::int32_t>> closed;  // the wrapper's flag
  amqp_channel_t number = 0;                          // while kOpen or kConsuming
  std::uint64_t generation = 0;                       // which inner channel
  Clock::time_point due{};                            // see Phase
  std::vector<SetupStep> setup;                       // in the order made
  std::optional<ConsumerSpec> consumer;
  bool replay_before_consume = false;  // while kOpen
  DeliveryAssembler assembler;
  std::optional<std::string> failure;  // logged, and no recovery logged since

  // Confirm mode, on the current inner channel: its publishes are numbered
  // from 1 as the broker numbers its confirms, and acknowledgements wait
  // for them in `held`, in publish order. An inner channel that is gone
  // takes its held acknowledgements with it: the broker hands their
  // deliveries out again.
  bool confirming = false;
  std::uint64_t published = 0;
  std::deque<HeldAck> held;
  ReturnHandler on_returned;
  bool refusal_logged = false;  // since the last confirm

  bool HasInner() const { return phase == Phase::kOpen || phase == Phase::kConsuming; }
  bool ConsumeWanted() const { return phase == Phase::kOpen && consumer.has_value(); }
  // When this channel's next step is due, if it waits for one.
  std::optional<Clock::time_point> NextStep() const;

  // The latest limit of each scope holds on every later inner channel.
  void RecordQos(const QosStep& step);
  // The latest declaration of each queue is made again.
  void RecordDeclare(DeclareStep step);
  // Every later inner channel confirms its publishes as well.
  void RecordConfirms();
  // The earliest refused reply's delivery to hand back, if any.
  std::optional<Clock::time_point> NextHandBack() const;

  // A new inner channel, `number`, is open; its consumer may start at once.
  void EnterOpen(amqp_channel_t inner_number, std::uint64_t inner_generation);
  // The inner channel is gone; a new one is tried at `retry_at`.
  void EnterReopening(Clock::time_point retry_at);
  // The connection is gone, and the inner channel, if any, with it: the
  // channel waits for the redial, whose own pause is the only one.
  void ConnectionLost();
  // A redial opened a new connection: a channel that waited for it is
  // reopened at `now`, in the pass that saw the dial succeed.
  void ConnectionRestored(Clock::time_point now);
  // The consumer is to start at `retry_at`, on the inner channel there is.
  void RetryConsume(Clock::time_point retry_at);
  // The broker cancelled the consumer, its queue most likely deleted: the
  // set-up is replayed before it starts again at `retry_at`.
  void ConsumerCancelled(Clock::time_point retry_at);
  // Closed for good: the wrapper sees it closed.
  void Finish();

 private:
  // What belonged to the inner channel that is gone.
  void ForgetInner();
};

}  // namespace rabbitmq::detail

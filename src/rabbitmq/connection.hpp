// A broker connection and channel that survive the loss of the broker, the
// channel or the network. Each Connection has one owner thread that reads
// from the broker and runs the calls that wait for its answer, except while
// a consumer's thread waiting for a delivery reads in its place (it then
// runs that delivery's request without waking anybody); sends (publish,
// ack) run on the caller's thread while the reader is held off, as the AMQP
// client library forbids concurrent use of a connection. After a loss the
// reader redials, reopens channels and resumes consumption after a pause
// (about 5 seconds, jittered), for as long as it takes, and deliveries keep
// arriving on the same stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "rabbitmq/values.hpp"
#include "support/error.hpp"

namespace rabbitmq {

namespace detail {
class Engine;
}

// Deliveries of one consumer, in arrival order. The stream never ends: across
// losses it simply has a gap.
//
// A thread that waits for a delivery reads the connection itself when it
// can, so that a request is run by the thread that read it instead of
// waking another; see detail::Engine.
class DeliveryStream final : public detail::DeliverySink {
 public:
  DeliveryStream() = default;
  // Deliveries from `source`'s connection, which a waiting thread may read.
  explicit DeliveryStream(std::weak_ptr<detail::Engine> source) : source_(std::move(source)) {}

  // Waits for the next delivery; nullopt only when `stop` is requested.
  std::optional<Delivery> Next(std::stop_token stop = {});
  // Waits at most `timeout`.
  std::optional<Delivery> NextFor(std::chrono::milliseconds timeout);

  void Push(Delivery delivery) override;
  // Forgets the deliveries of an inner channel that is gone, and of those
  // before it, not yet taken, and refuses any of theirs pushed later: they
  // could no longer be acknowledged, and the broker hands them out again on
  // the next one.
  void Drop(std::uint64_t channel_generation) override;

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  std::optional<Delivery> Take(std::stop_token stop, Deadline deadline);
  std::optional<Delivery> PopLocked();
  bool Stale(const Delivery& delivery) const;
  // The engine offers its reading to a thread waiting here.
  void OfferReading() override;

  const std::weak_ptr<detail::Engine> source_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Delivery> queue_;
  std::uint64_t dropped_up_to_ = 0;  // inner channels are numbered upwards
  bool reading_offered_ = false;
};

class Channel;

class Connection {
 public:
  // Connects once; a failure is returned at once and nothing is retried.
  static support::Result<std::shared_ptr<Connection>> Dial(const std::string& url,
                                                           DialOptions options = {});

  // Opens a channel on the current connection; a failure is returned at once.
  support::Result<std::shared_ptr<rabbitmq::Channel>> Channel();

  // Closes the connection cleanly: no redial follows, and its channels count
  // as closed.
  support::Status Close();

  explicit Connection(std::shared_ptr<detail::Engine> engine);
  ~Connection();

 private:
  std::shared_ptr<detail::Engine> engine_;
};

class Channel {
 public:
  Channel(std::shared_ptr<detail::Engine> engine, int id,
          std::shared_ptr<std::atomic<std::int32_t>> closed);

  // The name the broker declared. A named queue declared here is declared
  // again, the same way, on every later inner channel and before a consumer
  // that the broker cancelled resumes: it may have been deleted meanwhile.
  support::Result<std::string> QueueDeclare(const std::string& name,
                                            const QueueOptions& options = {});
  support::Status Qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global);
  support::Status Publish(const std::string& exchange, const std::string& routingKey,
                          bool mandatory, bool immediate, const Publishing& message);
  // Acknowledges on the inner channel the delivery arrived on; once that
  // channel is gone this fails with the not-open error and sends nothing.
  support::Status Ack(const Delivery& delivery, bool multiple);
  // Publish, then acknowledge `delivery`. Returns the publish's result; the
  // acknowledgement's is dropped. Without confirms both leave at once,
  // whatever became of the publish. On a confirming channel (SelectConfirms)
  // the acknowledgement is sent once the broker has confirmed the publish,
  // which it does after routing it or returning it; a publish it refuses
  // (basic.nack) hands the delivery back a retry pause later (basic.reject,
  // requeued), and a loss before the confirm leaves it unacknowledged:
  // either way the broker delivers it again, flagged redelivered.
  support::Status PublishAndAck(const std::string& exchange, const std::string& routingKey,
                                bool mandatory, bool immediate, const Publishing& message,
                                const Delivery& delivery);

  // From now on, and on every later inner channel, the broker confirms each
  // publish on this channel, and tells `on_returned` of each mandatory one it
  // could not route (see ReturnHandler).
  support::Status SelectConfirms(ReturnHandler on_returned = {});

  // Starts consuming, now and after every loss, with the same consumer tag.
  // Never fails: consumption may not have begun when it returns, and a
  // refused consume is retried after every pause.
  std::shared_ptr<DeliveryStream> Consume(const std::string& queue, const std::string& consumer,
                                          const ConsumeOptions& options = {});

  bool IsClosed() const;
  // The first call closes the inner channel and returns that result; every
  // later call returns the not-open error and sends nothing.
  support::Status Close();

 private:
  std::shared_ptr<detail::Engine> engine_;
  int id_;
  std::shared_ptr<std::atomic<std::int32_t>> closed_;
};

}  // namespace rabbitmq

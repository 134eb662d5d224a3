/*
 * Gives the program its connection, channels and delivery streams on top of one shared Engine.
 * Dial opens the connection and builds the engine; Connection and Channel then pass their calls on
 * to it, a Channel under the id it was opened with. A DeliveryStream is a queue that Push fills
 * and Next or NextFor empties, and a thread that finds it empty may read for the engine itself
 * instead of sleeping. The stream's mutex guards its queue, the reading offer and the mark of
 * dropped channels.
 */
#include "rabbitmq/connection.hpp"

#include <algorithm>

#include "rabbitmq/engine.hpp"

namespace rabbitmq {

using support::Result;
using support::Status;

std::optional<Delivery> DeliveryStream::Next(std::stop_token stop) {
  return Take(std::move(stop), std::nullopt);
}

std::optional<Delivery> DeliveryStream::NextFor(std::chrono::milliseconds timeout) {
  // The default stop token never asks to stop. The deadline is fixed once here, so being woken
  // without a delivery does not lengthen the wait.
  return Take({}, std::chrono::steady_clock::now() + timeout);
}

// The caller holds mutex_ and has seen that the queue is not empty.
std::optional<Delivery> DeliveryStream::PopLocked() {
  Delivery delivery = std::move(queue_.front());
  queue_.pop_front();
  return delivery;
}

std::optional<Delivery> DeliveryStream::Take(std::stop_token stop, Deadline deadline) {
  // Keeps the engine alive for the whole call. If it is already gone, queued deliveries are still
  // handed out, and after them only a stop or the deadline ends the wait.
  auto engine = source_.lock();
  std::unique_lock lock(mutex_);
  std::optional<Delivery> taken;
  for (;;) {
    // The queue comes before the stop and the deadline, so a delivery already here is given even
    // then: NextFor with a timeout of 0 takes one that waits.
    if (!queue_.empty()) {
      taken = PopLocked();
      break;
    }
    if (stop.stop_requested()) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
    // Cleared before asking to read, so an offer made while the mutex is released stays set and
    // ends the wait below at once. Cleared later, it could be lost.
    reading_offered_ = false;
    if (engine) {
      // Push, Drop and OfferReading lock the same mutex, so holding it while reading would block
      // the very deliveries waited for.
      lock.unlock();
      const bool read = engine->ReadFor(*this, stop, deadline);
      lock.lock();
      // Having read does not mean that this stream got something, so the queue, stop and deadline
      // are checked again.
      if (read) continue;
    }
    // Another thread reads: wait for what it hands over, or for its reading.
    auto arrived = [this] { return !queue_.empty() || reading_offered_; };
    // The outcome of either wait is not used: the top of the loop decides whether there is a
    // delivery, a stop or a timeout.
    if (deadline) {
      ready_.wait_until(lock, stop, *deadline, arrived);
    } else {
      ready_.wait(lock, stop, arrived);
    }
  }
  lock.unlock();
  // An offer this thread asked for and did not take goes back.
  if (engine) engine->StopWaiting(*this);
  return taken;
}

void DeliveryStream::OfferReading() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a waiter cannot miss it between checking its condition and going to
    // sleep.
    reading_offered_ = true;
  }
  ready_.notify_all();
}

bool DeliveryStream::Stale(const Delivery& delivery) const {
  // Generation 0 is never stale. After a drop up to 3, deliveries of generations 1 to 3 are stale
  // and those of 4 are kept.
  return delivery.channel_generation != 0 && delivery.channel_generation <= dropped_up_to_;
}

void DeliveryStream::Push(Delivery delivery) {
  {
    std::lock_guard lock(mutex_);
    // A delivery may arrive after its channel was dropped, so Drop's clean-up of the queue alone
    // would not keep it out.
    if (Stale(delivery)) return;
    queue_.push_back(std::move(delivery));
  }
  ready_.notify_one();
}

void DeliveryStream::Drop(std::uint64_t channel_generation) {
  std::lock_guard lock(mutex_);
  // The mark only rises: a late drop of an older generation does not let newer dropped ones back
  // in.
  dropped_up_to_ = std::max(dropped_up_to_, channel_generation);
  std::erase_if(queue_, [this](const Delivery& delivery) { return Stale(delivery); });
}

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& url, DialOptions options) {
  auto uri = ParseUri(url);
  if (!uri) return std::unexpected(uri.error());
  auto opened = detail::OpenConnection(*uri, options);
  if (!opened) return std::unexpected(opened.error());
  // `uri` and `options` are moved only now, after OpenConnection has used them.
  auto engine =
      std::make_shared<detail::Engine>(std::move(*uri), std::move(options), std::move(*opened));
  return std::make_shared<Connection>(std::move(engine));
}

Connection::Connection(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
Connection::~Connection() = default;

Result<std::shared_ptr<Channel>> Connection::Channel() {
  // 0 is open, 1 is closed. The engine and the wrapper share the flag, so either side can mark the
  // channel closed.
  auto closed = std::make_shared<std::atomic<std::int32_t>>(0);
  auto id = engine_->OpenChannel(closed);
  if (!id) return std::unexpected(id.error());
  // Qualified, because inside Connection the plain name means this method.
  return std::make_shared<rabbitmq::Channel>(engine_, *id, std::move(closed));
}

Status Connection::Close() { return engine_->CloseConnection(); }

Channel::Channel(std::shared_ptr<detail::Engine> engine, int id,
                 std::shared_ptr<std::atomic<std::int32_t>> closed)
    : engine_(std::move(engine)), id_(id), closed_(std::move(closed)) {}

Result<std::string> Channel::QueueDeclare(const std::string& name, const QueueOptions& options) {
  return engine_->QueueDeclare(id_, name, options);
}

Status Channel::Qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global) {
  return engine_->Qos(id_, prefetchCount, prefetchSize, global);
}

Status Channel::Publish(const std::string& exchange, const std::string& routingKey, bool mandatory,
                        bool immediate, const Publishing& message) {
  return engine_->Publish(id_, exchange, routingKey, mandatory, immediate, message);
}

Status Channel::Ack(const Delivery& delivery, bool multiple) {
  // Delivery tags are counted per inner channel, so the generation goes along to tell which one
  // the tag belongs to.
  return engine_->Ack(id_, delivery.channel_generation, delivery.delivery_tag, multiple);
}

Status Channel::SelectConfirms(ReturnHandler on_returned) {
  return engine_->SelectConfirms(id_, std::move(on_returned));
}

Status Channel::PublishAndAck(const std::string& exchange, const std::string& routingKey,
                              bool mandatory, bool immediate, const Publishing& message,
                              const Delivery& delivery) {
  return engine_->PublishAndAck(id_, exchange, routingKey, mandatory, immediate, message,
                                delivery.channel_generation, delivery.delivery_tag);
}

std::shared_ptr<DeliveryStream> Channel::Consume(const std::string& queue,
                                                 const std::string& consumer,
                                                 const ConsumeOptions& options) {
  // The stream refers to the engine only weakly, so the engine can hold the stream as its
  // consumer's sink without the two keeping each other alive.
  auto stream = std::make_shared<DeliveryStream>(engine_);
  // The values go by position, in ConsumerSpec's order; swapping two of the bools would still
  // compile.
  engine_->Consume(id_, {queue, consumer, options.auto_ack, options.exclusive, options.no_local,
                         options.args, stream});
  return stream;
}

bool Channel::IsClosed() const { return closed_->load() == 1; }

Status Channel::Close() {
  std::int32_t open = 0;
  // The exchange succeeds for one caller only. A second Close, or one after the engine has
  // finished the channel, gets NotOpenError and does not reach the engine, and IsClosed is true
  // from here on, even if CloseChannel fails.
  if (!closed_->compare_exchange_strong(open, 1)) return std::unexpected(NotOpenError());
  return engine_->CloseChannel(id_);
}

}  // namespace rabbitmq

#include "rabbitmq/connection.hpp"

#include <algorithm>

#include "rabbitmq/engine.hpp"
#include "rabbitmq/errors.hpp"

namespace rabbitmq {

using support::Result;
using support::Status;

support::Error NotOpenError() {
  return detail::BrokerException(504, "channel/connection is not open");
}

std::optional<Delivery> DeliveryStream::Next(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return std::nullopt;
  Delivery delivery = std::move(queue_.front());
  queue_.pop_front();
  return delivery;
}

std::optional<Delivery> DeliveryStream::NextFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
  Delivery delivery = std::move(queue_.front());
  queue_.pop_front();
  return delivery;
}

bool DeliveryStream::Stale(const Delivery& delivery) const {
  return delivery.channel_generation != 0 && delivery.channel_generation <= dropped_up_to_;
}

void DeliveryStream::Push(Delivery delivery) {
  {
    std::lock_guard lock(mutex_);
    if (Stale(delivery)) return;
    queue_.push_back(std::move(delivery));
  }
  ready_.notify_one();
}

void DeliveryStream::Drop(std::uint64_t channel_generation) {
  std::lock_guard lock(mutex_);
  dropped_up_to_ = std::max(dropped_up_to_, channel_generation);
  std::erase_if(queue_, [this](const Delivery& delivery) { return Stale(delivery); });
}

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& url, DialOptions options) {
  auto uri = ParseUri(url);
  if (!uri) return std::unexpected(uri.error());
  auto opened = detail::OpenConnection(*uri, options);
  if (!opened) return std::unexpected(opened.error());
  auto engine =
      std::make_shared<detail::Engine>(std::move(*uri), std::move(options), std::move(*opened));
  return std::make_shared<Connection>(std::move(engine));
}

Connection::Connection(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
Connection::~Connection() = default;

Result<std::shared_ptr<Channel>> Connection::Channel() {
  auto closed = std::make_shared<std::atomic<std::int32_t>>(0);
  auto id = engine_->OpenChannel(closed);
  if (!id) return std::unexpected(id.error());
  return std::make_shared<rabbitmq::Channel>(engine_, *id, std::move(closed));
}

Status Connection::Close() { return engine_->CloseConnection(); }

Channel::Channel(std::shared_ptr<detail::Engine> engine, int id,
                 std::shared_ptr<std::atomic<std::int32_t>> closed)
    : engine_(std::move(engine)), id_(id), closed_(std::move(closed)) {}

Result<std::string> Channel::QueueDeclare(const std::string& name, bool passive, bool durable,
                                          bool exclusive, bool autoDelete, bool /*noWait*/,
                                          const Table& args) {
  return engine_->QueueDeclare(id_, name, passive, durable, exclusive, autoDelete, args);
}

Status Channel::Qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global) {
  return engine_->Qos(id_, prefetchCount, prefetchSize, global);
}

Status Channel::Publish(const std::string& exchange, const std::string& routingKey, bool mandatory,
                        bool immediate, const Publishing& message) {
  return engine_->Publish(id_, exchange, routingKey, mandatory, immediate, message);
}

Status Channel::Ack(const Delivery& delivery, bool multiple) {
  return engine_->Ack(id_, delivery.channel_generation, delivery.delivery_tag, multiple);
}

Status Channel::PublishAndAck(const std::string& exchange, const std::string& routingKey,
                              bool mandatory, bool immediate, const Publishing& message,
                              const Delivery& delivery) {
  return engine_->PublishAndAck(id_, exchange, routingKey, mandatory, immediate, message,
                                delivery.channel_generation, delivery.delivery_tag);
}

Result<std::shared_ptr<DeliveryStream>> Channel::Consume(const std::string& queue,
                                                         const std::string& consumer, bool autoAck,
                                                         bool exclusive, bool noLocal,
                                                         bool /*noWait*/, const Table& args) {
  auto stream = std::make_shared<DeliveryStream>();
  engine_->Consume(id_, {queue, consumer, autoAck, exclusive, noLocal, args, stream});
  return stream;
}

bool Channel::IsClosed() const { return closed_->load() == 1; }

Status Channel::Close() {
  std::int32_t open = 0;
  if (!closed_->compare_exchange_strong(open, 1)) return std::unexpected(NotOpenError());
  return engine_->CloseChannel(id_);
}

}  // namespace rabbitmq

#include "kelbix/serve.hpp"

#include <cstdlib>

#include "support/logger.hpp"

namespace kelbix {
namespace {

namespace log = support::log;

// Runs `close` when the enclosing scope ends, on every return path.
template <class F>
class OnExit {
 public:
  explicit OnExit(F close) : close_(std::move(close)) {}
  ~OnExit() { close_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F close_;
};

void AnswerRequests(rabbitmq::Channel& channel, rabbitmq::DeliveryStream& deliveries,
                    const ActionHandler& action, std::stop_token stop) {
  while (auto delivery = deliveries.Next(stop)) {
    auto reply = action(delivery->body).first;
    rabbitmq::Publishing message{"text/plain", delivery->correlation_id, std::move(reply)};
    // Acknowledged whatever became of the reply: a request is handled once.
    auto published = channel.PublishAndAck("", delivery->reply_to.value_or(""), false, false,
                                           message, *delivery);
    if (!published) log::Printf("%s: %s", "Failed to publish a message", published.error());
  }
}

}  // namespace

void Serve(const std::string& host, const std::string& queue, const ActionHandler& action,
           const rabbitmq::DialOptions& options, std::stop_token stop) {
  auto connection = rabbitmq::Connection::Dial(host, options);
  if (!connection) {
    log::Printf("%s: %s", "Failed to connect to RabbitMQ", connection.error());
    return;
  }
  OnExit close_connection([&] { (void)(*connection)->Close(); });
  auto channel = (*connection)->Channel();
  if (!channel) {
    log::Printf("%s: %s", "Failed to open a channel", channel.error());
    return;
  }
  OnExit close_channel([&] { (void)(*channel)->Close(); });
  auto declared = (*channel)->QueueDeclare(queue, false, true, false, false, false,
                                           {{"x-queue-type", "classic"}});
  if (!declared) {
    log::Printf("%s: %s", "Failed to declare a queue", declared.error());
    return;
  }
  if (auto qos = (*channel)->Qos(1, 0, false); !qos) {
    log::Printf("%s: %s", "Failed to set QoS", qos.error());
    return;
  }
  auto deliveries =
      (*channel)->Consume(*declared, "consumer-" + *declared, false, true, false, false, {});
  log::Printf("Open queue: %s", queue);
  AnswerRequests(**channel, **deliveries, action, stop);
}

std::pair<std::string, support::Status> Action(const std::string& arg) {
  log::Line(arg);
  return {arg == "version" ? version : "unknown action", {}};
}

std::string GetQueue(const Config& config) { return std::to_string(config.KelbixId) + "-main"; }

rabbitmq::DialOptions BrokerDialOptions() {
  rabbitmq::DialOptions options;
  if (const char* user = std::getenv("KELBIX_BROKER_USER")) options.default_user = user;
  if (const char* password = std::getenv("KELBIX_BROKER_PASSWORD")) {
    options.default_password = password;
  }
  return options;
}

}  // namespace kelbix

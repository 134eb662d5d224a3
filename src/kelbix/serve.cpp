#include "kelbix/serve.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "kelbix/journal.hpp"
#include "support/jitter.hpp"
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

// The reply text to `delivery`: from the journal when the broker says it has
// been delivered before and the journal has its answer, else the handler's
// (then journalled before the acknowledgement can be lost). The handler is
// told the request's key and whether it was delivered before.
std::string Answer(const rabbitmq::Delivery& delivery, const ActionHandler& action,
                   RequestJournal* journal) {
  RequestIdentity identity{JournalKey(delivery.message_id, delivery.correlation_id,
                                      delivery.reply_to.value_or(""), delivery.body),
                           delivery.redelivered};
  if (journal == nullptr || identity.key.empty()) return action(delivery.body, identity).first;
  if (delivery.redelivered) {
    if (auto reply = journal->Find(identity.key)) return *reply;
  }
  auto reply = action(delivery.body, identity).first;
  const std::string& key = identity.key;
  if (auto recorded = journal->Record(key, reply); !recorded) {
    log::Printf("%s: %s", "Failed to journal a request", recorded.error());
  }
  return reply;
}

rabbitmq::Publishing Reply(const rabbitmq::Delivery& delivery, const ActionHandler& action,
                           const StatusHandler& status, RequestJournal* journal) {
  // Checked before Answer so that a status request stays out of the journal, unless its handler
  // returns nothing and it becomes an ordinary action.
  if (status && delivery.type == "status") {
    if (auto state = status()) return {"application/json", delivery.correlation_id, *state};
  }
  return {"text/plain", delivery.correlation_id, Answer(delivery, action, journal)};
}

void AnswerRequests(rabbitmq::Channel& channel, rabbitmq::DeliveryStream& deliveries,
                    const ActionHandler& action, const StatusHandler& status,
                    RequestJournal* journal, std::stop_token stop) {
  while (auto delivery = deliveries.Next(stop)) {
    auto message = Reply(*delivery, action, status, journal);
    // The channel confirms: the request is acknowledged once the broker has
    // the reply (or has returned it, its reply queue gone), and a reply lost
    // on the way brings the request back, answered then from the journal.
    // A request that asks for no reply gets its reply dropped unremarked.
    const bool mandatory = delivery->reply_to.has_value();
    auto published = channel.PublishAndAck("", delivery->reply_to.value_or(""), mandatory, false,
                                           message, *delivery);
    if (!published) log::Printf("%s: %s", "Failed to publish a message", published.error());
  }
}

// Replies the broker returns because their reply queue is gone (the
// requester with it): each queue is named once in the log, however many of
// its replies come back. Only the latest names are remembered, as reply
// queues are made anew by every requester.
class ReturnedReplies {
 public:
  void Note(const rabbitmq::ReturnedPublish& returned) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(named_, returned.routing_key) != named_.end()) return;
    if (named_.size() == kRemembered) named_.pop_front();
    named_.push_back(returned.routing_key);
    log::Printf("Reply returned by the broker, its request acknowledged: no queue \"%s\" (%d %s)",
                returned.routing_key, returned.reply_code, returned.reply_text);
  }

 private:
  static constexpr std::size_t kRemembered = 64;
  std::mutex mutex_;
  std::deque<std::string> named_;
};

// `step` is a bare pointer, so it must be text that outlives the failure, such as a string
// literal.
struct SetUpFailure {
  const char* step;
  support::Error error;

  std::string Text() const { return std::string(step) + ": " + error.message; }
};

std::unexpected<SetUpFailure> Failed(const char* step, support::Error error) {
  return std::unexpected(SetUpFailure{step, std::move(error)});
}

rabbitmq::QueueOptions QueueArguments(QueueType type) {
  if (type == QueueType::kQuorum) {
    return {.durable = true,
            .args = {{"x-queue-type", "quorum"}, {"x-single-active-consumer", true}}};
  }
  return {.durable = true, .args = {{"x-queue-type", "classic"}}};
}

// A declaration refused because the queue exists with other arguments
// (PRECONDITION_FAILED) is refused at every attempt until the queue or the
// setting changes: the error says which.
support::Error RefusalExplained(support::Error error) {
  constexpr int kPreconditionFailed = 406;
  if (rabbitmq::BrokerReplyCode(error) == kPreconditionFailed) {
    error.message += std::string("; the queue exists with other arguments: set ") +
                     kQueueTypeVariable +
                     " to the queue's type (\"classic\" or \"quorum\", a quorum queue with "
                     "x-single-active-consumer=true) and restart, or delete the queue so that "
                     "it is declared again; tried again meanwhile";
  }
  return error;
}

// One attempt: sets the queue up and, once that worked, serves it until
// `stop`. Gives the failed step otherwise.
std::expected<void, SetUpFailure> ServeOnce(const std::string& host, const std::string& queue,
                                            const ActionHandler& action,
                                            const ServeOptions& options, RequestJournal* journal,
                                            std::stop_token stop) {
  auto connection = rabbitmq::Connection::Dial(host, options.dial);
  if (!connection) return Failed("Failed to connect to RabbitMQ", connection.error());
  OnExit close_connection([&] { (void)(*connection)->Close(); });
  auto channel = (*connection)->Channel();
  if (!channel) return Failed("Failed to open a channel", channel.error());
  OnExit close_channel([&] { (void)(*channel)->Close(); });
  const bool quorum = options.queue_type == QueueType::kQuorum;
  auto declared = (*channel)->QueueDeclare(queue, QueueArguments(options.queue_type));
  if (!declared) return Failed("Failed to declare a queue", RefusalExplained(declared.error()));
  if (auto qos = (*channel)->Qos(1, 0, false); !qos)
    return Failed("Failed to set QoS", qos.error());
  auto returned = std::make_shared<ReturnedReplies>();
  if (auto confirms = (*channel)->SelectConfirms(
          [returned](const rabbitmq::ReturnedPublish& reply) { returned->Note(reply); });
      !confirms) {
    return Failed("Failed to select publisher confirms", confirms.error());
  }
  // One consumer at a time either way: a quorum queue's single active
  // consumer stands for the exclusive consume.
  auto deliveries = (*channel)->Consume(*declared, "consumer-" + *declared, {.exclusive = !quorum});
  log::Printf("Open queue: %s", queue);
  AnswerRequests(**channel, *deliveries, action, options.status, journal, stop);
  return {};
}

// Waits `pause`; false when `stop` came first.
bool Pause(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, pause, [] { return false; });
}

std::unique_ptr<RequestJournal> OpenJournal(const ServeOptions& options, const std::string& queue) {
  auto journal = RequestJournal::Open(options.journal_directory, queue);
  if (!journal) {
    // Serving matters more: without a journal a redelivered request runs again.
    log::Printf("%s: %s", "Request journal unavailable", journal.error());
    return nullptr;
  }
  return std::make_unique<RequestJournal>(std::move(*journal));
}

}  // namespace

void Serve(const std::string& host, const std::string& queue, const ActionHandler& action,
           const ServeOptions& options, std::stop_token stop) {
  auto journal = OpenJournal(options, queue);
  support::PauseRng pause_rng = support::SeededPauseRng();
  std::string last_failure;
  for (;;) {
    auto served = ServeOnce(host, queue, action, options, journal.get(), stop);
    if (served || stop.stop_requested()) return;
    if (served.error().Text() != last_failure) {
      last_failure = served.error().Text();
      log::Printf("%s: %s", served.error().step, served.error().error);
    }
    const auto pause = support::Jittered(options.retry_pause, pause_rng, options.dial.retry_jitter);
    if (!Pause(pause, stop)) return;
  }
}

std::pair<std::string, support::Status> Action(const std::string& arg) {
  log::Line(arg);
  // The match is exact: "version\n" gets "unknown action".
  return {arg == "version" ? version : "unknown action", {}};
}

support::Result<QueueType> QueueTypeSetting(const EnvLookup& lookup) {
  const auto value = lookup(kQueueTypeVariable);
  if (!value || *value == "classic") return QueueType::kClassic;
  if (*value == "quorum") return QueueType::kQuorum;
  return support::Fail(std::string("assigning ") + kQueueTypeVariable + " to a queue type: '" +
                       *value + "' is neither \"classic\" nor \"quorum\"");
}

std::string GetQueue(const Config& config) { return std::to_string(config.KelbixId) + "-main"; }

rabbitmq::DialOptions BrokerDialOptions(const EnvLookup& lookup) {
  rabbitmq::DialOptions options;
  if (auto user = lookup("KELBIX_BROKER_USER")) options.default_user = *user;
  if (auto password = lookup("KELBIX_BROKER_PASSWORD")) {
    options.default_password = *password;
  }
  return options;
}

}  // namespace kelbix

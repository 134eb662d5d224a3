// Request/reply service of one broker queue: every text request is answered
// with the handler's reply text, sent to the request's reply-to queue with
// its correlation id. Also the box's own main queue and its handler.
#pragma once

#include <chrono>
#include <concepts>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "kelbix/config.hpp"
#include "kelbix/job_uuid.hpp"
#include "rabbitmq/connection.hpp"
#include "support/error.hpp"
#include "support/version.hpp"

namespace kelbix {

// A reply text and an error. The reply is sent as it is, an empty one too;
// the error is for the handler's own callers and is never sent or logged.
using ActionReply = std::pair<std::string, support::Status>;

// Answers a request's body. A handler may also take the request's identity
// (its journal key and whether the broker delivered it before), as a
// printer's does to find a job it submitted for an earlier delivery.
class ActionHandler {
 public:
  ActionHandler() = default;
  template <class F>
  requires std::invocable<const F&, const std::string&, const RequestIdentity&> ActionHandler(
      F handler)
      : handler_(std::move(handler)) {}
  template <class F>
  requires(std::invocable<const F&, const std::string&> &&
           !std::invocable<const F&, const std::string&, const RequestIdentity&>)
      ActionHandler(F handler)
      : handler_([handler = std::move(handler)](const std::string& body, const RequestIdentity&) {
          return handler(body);
        }) {}

  ActionReply operator()(const std::string& body, const RequestIdentity& identity = {}) const {
    return handler_(body, identity);
  }
  explicit operator bool() const { return static_cast<bool>(handler_); }

 private:
  std::function<ActionReply(const std::string&, const RequestIdentity&)> handler_;
};

// Answers a request whose AMQP type property is "status" with the state of
// what the queue serves, as one line of JSON. Such a request changes
// nothing: it is never journalled, and a redelivered one is answered afresh.
// Nothing when what the queue serves has no such state (a drawer): the
// request then goes to the action like any other.
using StatusHandler = std::function<std::optional<std::string>()>;

// The main queue's reply to "version": fixed at build time.
inline const std::string version = "v" KELBIX_VERSION "\n";

// How the box's queues are declared (KELBIX_QUEUE_TYPE): the same for
// every queue it serves.
//   kClassic  a durable classic queue, consumed exclusively
//   kQuorum   a durable quorum queue with a single active consumer, consumed
//             without exclusivity: a consumer that a hung node still holds
//             does not keep the box's new one off the queue; the broker
//             hands the queue to the next consumer once it drops the old one
enum class QueueType { kClassic, kQuorum };

inline constexpr const char* kQueueTypeVariable = "KELBIX_QUEUE_TYPE";

// KELBIX_QUEUE_TYPE, read once at start: "classic" (also when unset) or
// "quorum". Any other value is refused with an error that quotes it.
support::Result<QueueType> QueueTypeSetting(const EnvLookup& lookup = ProcessEnv);

struct ServeOptions {
  rabbitmq::DialOptions dial;
  QueueType queue_type = QueueType::kClassic;
  // Where the request journal lives: beside kelbix.conf.
  std::filesystem::path journal_directory = ".";
  // Between attempts of a set-up that failed, jittered as the connection's
  // pauses are (dial.retry_jitter).
  std::chrono::milliseconds retry_pause{5000};
  // None: requests typed "status" go to the action like any other.
  StatusHandler status;
};

// Declares the durable queue of `options.queue_type`, consumes it with
// prefetch 1 and answers each request, one at a time, for as long as the
// process lives (or until `stop` is requested). A failed set-up step
// (connect, channel, declare, QoS) is logged, the first time and whenever
// its text changes, and the set-up is tried again after the retry pause
// until it succeeds. A declaration refused because the queue exists with
// other arguments (another type) is logged with what to do about it. A
// queue removed on the broker later is declared again, as here, by the
// connection's recovery. A redelivered request that the journal has
// answered before gets that reply again without running the handler.
void Serve(const std::string& host, const std::string& queue, const ActionHandler& action,
           const ServeOptions& options = {}, std::stop_token stop = {});

// Handler of the main queue: answers "version".
std::pair<std::string, support::Status> Action(const std::string& arg);

// The main queue's name, "<KelbixId>-main".
std::string GetQueue(const Config& config);

// Broker credentials for connection strings that carry none, from
// KELBIX_BROKER_USER and KELBIX_BROKER_PASSWORD, read once at start.
rabbitmq::DialOptions BrokerDialOptions(const EnvLookup& lookup = ProcessEnv);

}  // namespace kelbix

// The values that pass between the program, the connection's wrappers and
// the engine under them: what a dial is told, what arrives, what is sent.
// Apart from connection.hpp so that the engine needs nothing of the wrappers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace rabbitmq {

// An AMQP field table with text and boolean values, enough for queue
// arguments ("x-queue-type" is text, "x-single-active-consumer" a boolean).
using FieldValue = std::variant<std::string, bool>;
using Table = std::vector<std::pair<std::string, FieldValue>>;

struct DialOptions {
  // Used when the connection string carries no user information.
  std::string default_user;
  std::string default_password;
  std::chrono::seconds heartbeat{10};
  // Bounds a whole dial, name lookups aside.
  std::chrono::seconds connect_timeout{30};
  // Bounds each endpoint's TCP connect, TLS and AMQP handshakes, so that a
  // node that takes the connection and never answers costs a dial this
  // long, not the whole connect timeout, before the next one is tried.
  std::chrono::milliseconds endpoint_timeout{5000};
  // Pause before every redial, channel reopen and renewed consume, each
  // drawn anew from within `retry_jitter` of it either side (a share of it:
  // 5 s becomes 2.5-7.5 s), so that boxes that lost the same broker do not
  // come back on the same tick. 0 keeps every pause exact.
  std::chrono::milliseconds retry_pause{5000};
  double retry_jitter = 0.5;
};

struct Delivery {
  std::string body;
  std::optional<std::string> reply_to;
  std::optional<std::string> correlation_id;
  std::optional<std::string> content_type;
  // The sender's id of the request: a redelivered request carries it again.
  std::optional<std::string> message_id;
  // The AMQP type property: what kind of request it is, where a queue tells.
  std::optional<std::string> type;
  std::string consumer_tag;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  // Which inner channel it arrived on: it can only be acknowledged there.
  std::uint64_t channel_generation = 0;
};

struct Publishing {
  std::optional<std::string> content_type;
  std::optional<std::string> correlation_id;
  std::string body;
};

// A publish the broker could not route (published mandatory to a queue
// that does not exist), as its basic.return tells it.
struct ReturnedPublish {
  std::string exchange;
  std::string routing_key;
  int reply_code = 0;  // 312 NO_ROUTE
  std::string reply_text;
};

// Told of each returned publish on the reading thread, which holds the
// connection meanwhile: it must not call the connection.
using ReturnHandler = std::function<void(const ReturnedPublish&)>;

// How a queue is declared. A passive declaration only checks that the queue
// is there. The server answers every declaration (no no-wait form): the
// name it declared is the call's result.
struct QueueOptions {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
  Table args{};
};

// How a queue is consumed. The server answers every consume (no no-wait
// form), on the owner thread, which also renews it after every loss.
struct ConsumeOptions {
  bool auto_ack = false;
  bool exclusive = false;
  bool no_local = false;
  Table args{};
};

// "Exception (504) Reason: "channel/connection is not open"": what a call on
// a connection or channel that is not open, for now or for good, returns.
support::Error NotOpenError();

// The broker's reply code in an error of a call that the broker refused,
// e.g. 406 for a declaration of a queue that exists with other arguments;
// nothing for any other error.
std::optional<int> BrokerReplyCode(const support::Error& error);

namespace detail {

using Clock = std::chrono::steady_clock;

// What the engine needs of a consumer's stream, and all it knows of one:
// where it hands the deliveries it read, how it forgets those of a lost
// inner channel, and how it tells the thread waiting there that the reading
// is offered to it. The engine calls these holding none of its own locks but
// the role's (OfferReading), which a sink must not call back into.
class DeliverySink {
 public:
  virtual ~DeliverySink() = default;
  virtual void Push(Delivery delivery) = 0;
  // Forgets the deliveries of inner channels up to `channel_generation` not
  // yet taken, and refuses any of theirs pushed later.
  virtual void Drop(std::uint64_t channel_generation) = 0;
  virtual void OfferReading() = 0;
};

}  // namespace detail
}  // namespace rabbitmq

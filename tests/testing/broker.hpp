// The private RabbitMQ node that scripts/test starts (scripts/lib/broker.sh),
// as tests see it: where it listens, a plain client to play the other side
// of the agent's queues, and rabbitmqctl to drop connections or take the
// broker away and bring it back.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"
#include "testing/process.hpp"

namespace testing_support {

struct BrokerEnv {
  std::string amqp_url;  // amqp://kelbix:<password>@127.0.0.1:<port>/
  int amqp_port = 0;
  int amqps_port = 0;  // its certificate names "localhost", no IP address
  std::string ca_file;
  std::string password;     // of the user "kelbix", full rights on vhost "/"
  std::string rabbitmqctl;  // the program
  std::string node;

  // The URL of the same user and vhost at another address: a relay's port,
  // or "amqps" and "localhost" for the TLS listener.
  std::string UrlFor(std::string_view scheme, std::string_view host, int port) const;
};

// The broker from the environment; nullptr when none was started.
const BrokerEnv* Broker();

// For SetUp(): without a broker the test is skipped, or fails when CI is
// set, so that a CI run cannot pass by skipping. GoogleTest does not run
// the test body after a SetUp() that skipped or failed. Returns whether the
// broker is there.
bool RequireBroker();

// The same for a test body without a fixture.
#define KELBIX_REQUIRE_BROKER()                      \
  do {                                               \
    if (!::testing_support::RequireBroker()) return; \
  } while (false)

// Field table values as tests need them: queue arguments, headers.
using TableValue = std::variant<std::string, std::int64_t, bool>;
using Table = std::vector<std::pair<std::string, TableValue>>;

struct QueueOptions {
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
  Table arguments;  // e.g. {"x-queue-type", std::string("classic")}
};

struct PublishOptions {
  std::optional<std::string> reply_to;
  std::optional<std::string> correlation_id;
  std::optional<std::string> content_type;
  std::optional<std::uint8_t> delivery_mode;  // 2 for persistent
  std::optional<std::string> type;
};

struct Message {
  std::string body;
  std::optional<std::string> correlation_id;
  std::optional<std::string> content_type;
  std::optional<std::string> reply_to;
  std::uint8_t delivery_mode = 0;  // 0 when the sender set none
  bool has_headers = false;
  // Every property the sender set, as AMQP_BASIC_*_FLAG bits; tests that
  // expect a reply to carry nothing else compare against this.
  amqp_flags_t property_flags = 0;
  std::string exchange;
  std::string routing_key;
};

struct QueueState {
  std::uint32_t messages = 0;  // ready, not counting those delivered but unacknowledged
  std::uint32_t consumers = 0;
};

// A plain synchronous client on a connection of its own, independent of the
// agent's broker code, so that a fault there cannot hide in both ends.
// Without heartbeats: a test may leave it idle for as long as it likes.
class AmqpTestClient {
 public:
  AmqpTestClient();
  ~AmqpTestClient();
  AmqpTestClient(const AmqpTestClient&) = delete;
  AmqpTestClient& operator=(const AmqpTestClient&) = delete;

  // amqps URLs are verified against ca_file, host name included.
  support::Status Connect(std::string_view url, std::string_view ca_file = {});
  void Close();
  bool connected() const { return connection_ != nullptr; }
  // The client's own port, which the broker lists as the connection's peer port.
  int LocalPort() const;

  support::Status DeclareQueue(std::string_view name, const QueueOptions& options = {});
  // A server-named, exclusive, auto-delete queue for replies; its name.
  support::Result<std::string> DeclareReplyQueue();
  support::Status PurgeQueue(std::string_view name);
  support::Status DeleteQueue(std::string_view name);
  // By passive declaration: fails when the queue does not exist.
  support::Result<QueueState> QueueCounts(std::string_view name);

  // To the queue of that name, through the default exchange.
  support::Status Publish(std::string_view queue, std::string_view body,
                          const PublishOptions& options = {});
  // The same with a message id, as the cloud sets on its requests.
  support::Status Publish(std::string_view queue, std::string_view body,
                          const PublishOptions& options, std::string_view message_id);
  // The next message of the queue, taken off it (basic.get, polled until
  // the timeout). Nothing when none came in time or the connection failed;
  // last_error() tells which. A get that gets no answer at all (a silent
  // network) fails after 10 s and drops the connection.
  std::optional<Message> Receive(std::string_view queue, std::chrono::milliseconds timeout);

  // Takes the next message of the queue without acknowledging it and gives
  // it back (basic.reject with requeue): the broker then delivers it again
  // flagged as redelivered, as after a consumer's lost connection.
  support::Status TakeAndGiveBack(std::string_view queue);

  // Holds the queue with an exclusive consumer on a channel of its own,
  // until the client closes: others are then refused consuming from it.
  support::Status HoldExclusiveConsumer(std::string_view queue) {
    return HoldConsumer(queue, true);
  }
  // The same without exclusivity: on a queue with a single active consumer,
  // this one is the active one while it lasts, as the consumer of an agent
  // whose broker node hangs stays while the broker has not dropped it.
  support::Status HoldConsumer(std::string_view queue, bool exclusive = false);

  const std::string& last_error() const { return last_error_; }

 private:
  struct ConnectionDeleter {
    void operator()(amqp_connection_state_t connection) const;
  };
  using Connection = std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter>;

  support::Status Login(std::string_view url, std::string_view ca_file);
  support::Status Check(amqp_rpc_reply_t reply, std::string_view what, amqp_channel_t channel);
  support::Status OpenChannel();
  support::Status PublishWith(std::string_view queue, std::string_view body,
                              const PublishOptions& options,
                              std::optional<std::string_view> message_id);
  support::Result<std::optional<Message>> GetOnce(std::string_view queue,
                                                  std::chrono::milliseconds timeout);
  void SetRpcTimeout(std::optional<std::chrono::milliseconds> timeout);

  Connection connection_;
  amqp_channel_t channel_ = 0;       // for everything but held consumers
  amqp_channel_t last_channel_ = 0;  // channel numbers are never reused
  std::string last_error_;
};

// rabbitmqctl -n <node> <args>, run directly (no shell). Output in .out/.err.
ProcessResult Rabbitmqctl(std::vector<std::string> args);

// The fields of one line of a rabbitmqctl listing (list_queues and the
// like), which separates them by tabs; a field may be empty.
std::vector<std::string> ListingFields(std::string_view line);

struct BrokerConnection {
  std::string pid;   // what close_connection takes
  std::string name;  // "127.0.0.1:<peer port> -> 127.0.0.1:<port>"
  int peer_port = 0;
  std::string user;
  std::string client_properties;  // as rabbitmqctl prints them
};

support::Result<std::vector<BrokerConnection>> ListConnections();
// Closes the client connections `which` selects; how many it closed. The
// broker forgets a connection once its client acknowledges the close.
support::Result<int> CloseConnections(std::string_view reason,
                                      const std::function<bool(const BrokerConnection&)>& which);
// Every client connection except those from the given peer ports: a test's
// own clients (AmqpTestClient::LocalPort()).
support::Result<int> CloseConnections(std::string_view reason,
                                      std::span<const int> except_peer_ports = {});
struct BrokerQueue {
  std::string type;       // "classic", "quorum"
  std::string arguments;  // as rabbitmqctl prints them: [{"x-queue-type","quorum"},...]
};

// The queue of that name as the broker lists it; nothing when there is none.
support::Result<std::optional<BrokerQueue>> FindQueue(std::string_view name);

struct BrokerConsumer {
  std::string tag;
  bool active = false;  // false: waiting its turn at a single-active-consumer queue
};

// The consumers of the queue of that name, as the broker lists them.
support::Result<std::vector<BrokerConsumer>> ListConsumers(std::string_view queue);

// stop_app / start_app: the broker closes its listeners and every
// connection, and takes them back up; far quicker than restarting the node.
support::Status StopApp();
support::Status StartApp();

}  // namespace testing_support

// Opening a broker connection: the brokers' endpoints in a random order,
// for each a TCP or TLS connect, then the AMQP handshake and login with the
// agent's client properties.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rabbitmq/uri.hpp"
#include "rabbitmq/values.hpp"
#include "support/unique_fd.hpp"

namespace rabbitmq::detail {

struct AmqpConnectionDeleter {
  void operator()(amqp_connection_state_t connection) const;
};
using AmqpConnection = std::unique_ptr<amqp_connection_state_t_, AmqpConnectionDeleter>;

// One address of a broker that a dial may try.
struct Endpoint {
  std::string host;  // as the URI names it
  int port = 0;
  // Numeric for TCP. For TLS the name itself, which the library resolves:
  // the broker's certificate is checked against the name it was dialled by.
  std::string address;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "host:port", with the address in brackets when it is not the host.
std::string EndpointName(const Endpoint& endpoint);

// Every broker the URI names, in its order, a name with several addresses
// giving one endpoint for each. A name that does not resolve is left out;
// the error says why when none does.
support::Result<std::vector<Endpoint>> ResolveEndpoints(const Uri& uri);

// Draws that order a dial's endpoints. The process's own source is seeded
// once per process and may be drawn from by any thread.
using EndpointRandom = std::function<std::uint64_t()>;
EndpointRandom ProcessEndpointRandom();

// When a dial names the endpoint it reached in the log.
enum class DialLog {
  kAfterFailure,  // only when an endpoint before it failed
  kAlways,        // a redial: the log shows where the agent went
};

// Connects and logs in to the endpoints taken in a fresh random order,
// moving on after a refused or timed-out connection or a failed handshake,
// each endpoint bounded by the endpoint timeout and the whole dial by the
// connect timeout. Refused credentials are reported only when the broker
// says so (403), never for a dropped socket, and end the dial: every node
// of a cluster shares its users.
support::Result<AmqpConnection> OpenConnection(
    const Uri& uri, const DialOptions& options,
    const EndpointRandom& random = ProcessEndpointRandom(), DialLog log = DialLog::kAfterFailure);

// One dial at a time on a thread of its own, so that the owner thread goes
// on answering callers while it takes its time. The thread works on its own
// copies and reports to a slot it shares with the dialer, nothing else: a
// dial given up (no timeout bounds a name lookup that hangs) is let go to
// end on its own, and holds up neither the next dial nor the engine's end.
class Dialer {
 public:
  Dialer() = default;
  // Joins a dial that has finished; lets go of one that has not.
  ~Dialer() { Abandon(); }
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Starts a dial; one still under way is abandoned first.
  support::Status Start(const Uri& uri, const DialOptions& options);
  // The outcome of the dial under way once it has finished, taken once.
  std::optional<support::Result<AmqpConnection>> TakeResult();
  // Readable once the dial under way has finished; -1 without one.
  int ready_fd() const { return slot_ ? slot_->ready.get() : -1; }
  // The dial under way, if any, is given up: its result is dropped.
  void Abandon();

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<support::Result<AmqpConnection>> result;
    support::UniqueFd ready;  // an eventfd
  };
  std::shared_ptr<Slot> slot_;
  std::thread thread_;
};

}  // namespace rabbitmq::detail

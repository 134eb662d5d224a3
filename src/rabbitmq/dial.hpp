// Opening a broker connection: TCP or TLS connect, then the AMQP handshake
// and login with the agent's client properties.
#pragma once

#include <amqp.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "rabbitmq/uri.hpp"
#include "rabbitmq/values.hpp"
#include "support/unique_fd.hpp"

namespace rabbitmq::detail {

struct AmqpConnectionDeleter {
  void operator()(amqp_connection_state_t connection) const;
};
using AmqpConnection = std::unique_ptr<amqp_connection_state_t_, AmqpConnectionDeleter>;

// Connects and logs in; the connect timeout bounds TCP connect, TLS
// handshake and AMQP handshake together. Refused credentials are reported
// only when the broker says so (403), never for a dropped socket.
support::Result<AmqpConnection> OpenConnection(const Uri& uri, const DialOptions& options);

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

// Opening a broker connection: TCP or TLS connect, then the AMQP handshake
// and login with the agent's client properties.
#pragma once

#include <amqp.h>

#include <memory>

#include "rabbitmq/connection.hpp"
#include "rabbitmq/uri.hpp"

namespace rabbitmq::detail {

struct AmqpConnectionDeleter {
  void operator()(amqp_connection_state_t connection) const;
};
using AmqpConnection = std::unique_ptr<amqp_connection_state_t_, AmqpConnectionDeleter>;

// Connects and logs in; the connect timeout bounds TCP connect, TLS
// handshake and AMQP handshake together. Refused credentials are reported
// only when the broker says so (403), never for a dropped socket.
support::Result<AmqpConnection> OpenConnection(const Uri& uri, const DialOptions& options);

}  // namespace rabbitmq::detail

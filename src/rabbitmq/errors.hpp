// Texts of the errors the broker wrapper returns.
#pragma once

#include <amqp.h>

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace rabbitmq::detail {

// "Exception (<code>) Reason: "<text>"", the text quoted with backslash escapes.
support::Error BrokerException(int code, std::string_view text);

// The error that a failed RPC reply stands for. A server exception becomes a
// BrokerException with the broker's code and text.
support::Error ReplyError(const amqp_rpc_reply_t& reply);

// A library status code as an error, e.g. "a socket error occurred".
support::Error StatusError(int status);

}  // namespace rabbitmq::detail

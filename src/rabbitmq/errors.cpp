#include "rabbitmq/errors.hpp"

#include <charconv>
#include <string_view>

#include "rabbitmq/values.hpp"
#include "support/quote.hpp"

namespace rabbitmq {

support::Error NotOpenError() {
  return detail::BrokerException(504, "channel/connection is not open");
}

std::optional<int> BrokerReplyCode(const support::Error& error) {
  // The form BrokerException writes: "Exception (<code>) Reason: ...".
  constexpr std::string_view kPrefix = "Exception (";
  const std::string_view text = error.message;
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  int code = 0;
  const auto [end, failed] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (failed != std::errc{} ||
      !std::string_view(end, rest.data() + rest.size()).starts_with(") Reason: ")) {
    return std::nullopt;
  }
  return code;
}

}  // namespace rabbitmq

namespace rabbitmq::detail {

// Code 404 with text "gone" gives: Exception (404) Reason: "gone".
support::Error BrokerException(int code, std::string_view text) {
  return {"Exception (" + std::to_string(code) + ") Reason: " + support::QuoteText(text)};
}

support::Error StatusError(int status) { return {amqp_error_string2(status)}; }

support::Error ReplyError(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    // Callers come here only after a failure, so even a normal reply yields an error.
    case AMQP_RESPONSE_NORMAL:
      return {"unexpected normal reply"};
    case AMQP_RESPONSE_NONE:
      return {"missing reply"};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusError(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  // The method id tells which struct `decoded` points to, so it is checked before the cast.
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    // The broker's text is not NUL-terminated; its length must go with it.
    return BrokerException(close->reply_code, {static_cast<const char*>(close->reply_text.bytes),
                                               close->reply_text.len});
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
    return BrokerException(close->reply_code, {static_cast<const char*>(close->reply_text.bytes),
                                               close->reply_text.len});
  }
  return {"unexpected server method " + std::to_string(reply.reply.id)};
}

}  // namespace rabbitmq::detail

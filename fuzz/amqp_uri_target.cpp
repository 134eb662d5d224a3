/*
 * Feeds the input as one text to the AMQP URI redactor and parser, and aborts through Require when
 * an accepted URI lacks a host or virtual host or has a password without a user.
 */
#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"
#include "rabbitmq/uri.hpp"

namespace kelbix_fuzz {

int FuzzAmqpUri(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  (void)rabbitmq::RedactUri(text);
  auto uri = rabbitmq::ParseUri(text);
  if (!uri) return 0;
  Require(!uri->host.empty(), "a parsed URI has no host (\"localhost\" when it names none)");
  Require(!uri->vhost.empty(), "a parsed URI has no virtual host (\"/\" when it names none)");
  Require(!uri->password || uri->user, "a parsed URI has a password without a user");
  return 0;
}

}  // namespace kelbix_fuzz

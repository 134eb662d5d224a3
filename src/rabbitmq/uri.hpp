// AMQP URIs as connection strings: amqp://user:pass@host:port/vhost. Parsed
// here rather than by the client library, which rejects query parameters and
// non-ASCII percent escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace rabbitmq {

struct Uri {
  bool tls = false;   // "amqps"
  std::string host;   // "localhost" when the URI names none
  int port = 0;       // 5672 for amqp, 5671 for amqps when the URI names none
  std::string vhost;  // "/" when the path is empty or "/"
  // Absent when the URI carries no user information; the caller then uses
  // its configured defaults.
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// Errors quote no part of the URI, so none can show user information.
// Strict where a lax reading would put credentials elsewhere: a port above
// 65535, a raw "@" after the host (a password with an unescaped "/", "?" or
// "#") and a NUL byte in any decoded part are refused.
support::Result<Uri> ParseUri(std::string_view text);

// `text` with any user information removed, for messages.
std::string RedactUri(std::string_view text);

}  // namespace rabbitmq

// AMQP URIs as connection strings: amqp://user:pass@host:port/vhost, or
// with several brokers of one cluster, amqp://user:pass@h1:5672,h2,h3/vhost.
// Parsed here rather than by the client library, which rejects query
// parameters and non-ASCII percent escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace rabbitmq {

// A broker named after the first one, with its port (the scheme's default
// when it names none).
struct UriHost {
  std::string host;
  int port = 0;

  friend bool operator==(const UriHost&, const UriHost&) = default;
};

struct Uri {
  bool tls = false;   // "amqps"
  std::string host;   // the first broker; "localhost" when the URI names none
  int port = 0;       // 5672 for amqp, 5671 for amqps when the URI names none
  std::string vhost;  // "/" when the path is empty or "/"
  // Absent when the URI carries no user information; the caller then uses
  // its configured defaults.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // The brokers named after the first, in the order written: empty for a
  // URI with one host.
  std::vector<UriHost> more_hosts{};
};

// Errors quote no part of the URI, so none can show user information.
// Strict where a lax reading would put credentials elsewhere: a port above
// 65535, a raw "@" after the host (a password with an unescaped "/", "?" or
// "#") and a NUL byte in any decoded part are refused. An empty host is
// "localhost" in a URI with one host; in a list of brokers it is refused.
support::Result<Uri> ParseUri(std::string_view text);

// `text` with any user information removed, for messages.
std::string RedactUri(std::string_view text);

}  // namespace rabbitmq

#include "rabbitmq/uri.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.hpp"
#include "support/uri.hpp"

namespace rabbitmq {
namespace {

// No error below quotes any text of the URI. A password that was pasted
// without escaping, or a URI that forgot "@host" ("amqp://guest:secret"),
// puts password characters where the host, the port or the path is expected,
// so even a quoted port could give the password away.
constexpr char kWhitespace[] = "URI must not contain whitespace";
constexpr char kBadScheme[] = "AMQP scheme must be either 'amqp://' or 'amqps://'";
constexpr char kControlCharacter[] = "AMQP URI: contains a control character";
constexpr char kBadPort[] = "AMQP URI: port is not a decimal number from 0 to 65535";
constexpr char kAtAfterHost[] =
    "AMQP URI: '@' after the host; '@', '/', '?' and '#' in a user name or password must be "
    "percent-encoded";
constexpr char kUnclosedBracket[] = "AMQP URI: missing ']' after the IPv6 host";
constexpr char kAfterBracket[] = "AMQP URI: unexpected text after the IPv6 host";
constexpr char kNotIpv6[] = "AMQP URI: host in brackets is not an IPv6 address";
constexpr char kStrayBracket[] = "AMQP URI: '[' or ']' in a host that is not in brackets";
constexpr char kEmptyHostInList[] = "AMQP URI: empty host in the list of brokers";

constexpr int kAmqpPort = 5672;
constexpr int kAmqpsPort = 5671;

struct Credentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
};

bool IsWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the scheme asks for TLS; absent for schemes other than ours.
std::optional<bool> TlsOfScheme(std::optional<std::string_view> scheme) {
  if (!scheme) return std::nullopt;
  if (support::EqualsIgnoringCase(*scheme, "amqp")) return false;
  if (support::EqualsIgnoringCase(*scheme, "amqps")) return true;
  return std::nullopt;
}

// The splitter leaves brackets outside an IPv6 literal to the protocol: a
// bracket anywhere after a plain host is refused, in its port too.
support::Result<support::UriAuthority> SplitHost(std::string_view authority) {
  const support::UriResult<support::UriAuthority> split = support::SplitAuthority(authority);
  if (!split) {
    // Only the IPv6 literal's brackets keep an authority from splitting.
    return support::Fail(split.error() == support::UriFault::kUnclosedBracket ? kUnclosedBracket
                                                                              : kAfterBracket);
  }
  // Every IPv6 address has a colon; "[broker]" is a mistake, not a host.
  if (split->ip_literal && !split->host.contains(':')) return support::Fail(kNotIpv6);
  const auto has_bracket = [](std::string_view text) {
    return text.find_first_of("[]") != std::string_view::npos;
  };
  if (!split->ip_literal && (has_bracket(split->host) || has_bracket(split->port.value_or("")))) {
    return support::Fail(kStrayBracket);
  }
  return *split;
}

// The client library takes these as C strings and would cut them at a NUL,
// logging in as someone else or to another vhost than the URI says. `part`
// names where the bad escape is, never what it is.
support::Result<std::string> DecodePart(std::string_view text, std::string_view part) {
  std::optional<std::string> decoded = support::PercentDecode(text);
  if (!decoded) {
    return support::Fail("AMQP URI: malformed percent escape in the " + std::string(part));
  }
  if (decoded->contains('\0')) {
    return support::Fail("AMQP URI: the " + std::string(part) + " contains a NUL byte (%00)");
  }
  return std::move(*decoded);
}

support::Result<std::string> DecodeHost(std::string_view host) {
  support::Result<std::string> decoded = DecodePart(host, "host");
  if (decoded && decoded->empty()) return "localhost";
  return decoded;
}

support::Result<Credentials> DecodeCredentials(
    const std::optional<support::UriUserinfo>& userinfo) {
  if (!userinfo) return Credentials{};
  support::Result<std::string> user = DecodePart(userinfo->user, "user name");
  if (!user) return std::unexpected(user.error());
  if (!userinfo->password) return Credentials{.user = *user, .password = std::nullopt};
  support::Result<std::string> password = DecodePart(*userinfo->password, "password");
  if (!password) return std::unexpected(password.error());
  return Credentials{.user = *user, .password = *password};
}

support::Result<int> ParsePort(std::optional<std::string_view> digits, bool tls) {
  if (!digits || digits->empty()) return tls ? kAmqpsPort : kAmqpPort;
  const std::optional<std::uint16_t> port = support::UriPortNumber(*digits);
  if (!port) return support::Fail(kBadPort);
  return *port;
}

// The three-slash rule is applied to the path as split above, after the empty
// authority: "amqp:///vh" has path "/vh" and takes the ordinary rule ("vh"),
// "amqp:////vh" gives "/vh", and only "amqp://///vh" (path "///vh") takes the
// rule and gives "vh". Slashes are counted before decoding, as "%2F" is data.
std::string_view EncodedVhost(const support::UriParts& parts) {
  std::string_view path = parts.path;
  if (parts.authority && parts.authority->empty() && path.starts_with("///")) {
    path.remove_prefix(3);
  } else if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  return path;
}

// Nothing left after the slashes names no vhost, so "amqp://///" connects to
// the default one just as "amqp:///" does.
support::Result<std::string> DecodeVhost(const support::UriParts& parts) {
  const std::string_view encoded = EncodedVhost(parts);
  if (encoded.empty()) return "/";
  return DecodePart(encoded, "virtual host");
}

// The brokers after the first, each "host[:port]" after a ",". The list
// starts after the last "@", so that a "," in a password stays there.
support::Result<std::vector<UriHost>> ParseMoreHosts(std::string_view list, bool tls) {
  std::vector<UriHost> hosts;
  while (!list.empty()) {
    list.remove_prefix(1);  // the ","
    const std::string_view item = list.substr(0, list.find(','));
    list.remove_prefix(item.size());
    const support::Result<support::UriAuthority> split = SplitHost(item);
    if (!split) return std::unexpected(split.error());
    if (split->host.empty()) return support::Fail(kEmptyHostInList);
    support::Result<std::string> host = DecodePart(split->host, "host");
    if (!host) return std::unexpected(host.error());
    const support::Result<int> port = ParsePort(split->port, tls);
    if (!port) return std::unexpected(port.error());
    hosts.push_back({.host = std::move(*host), .port = *port});
  }
  return hosts;
}

// Query and fragment are left unread: nothing in them configures the
// connection.
support::Result<Uri> ParseParts(const support::UriParts& parts, bool tls) {
  // The first broker is read with the user information, just as the only
  // one of a URI with one host.
  const std::string_view whole = parts.authority.value_or("");
  const std::size_t at = whole.rfind('@');
  const std::size_t comma = whole.find(',', at == std::string_view::npos ? 0 : at + 1);
  const std::string_view first = whole.substr(0, comma);
  const std::string_view rest = comma == std::string_view::npos ? "" : whole.substr(comma);
  const support::Result<support::UriAuthority> authority = SplitHost(first);
  if (!authority) return std::unexpected(authority.error());
  if (!rest.empty() && authority->host.empty()) return support::Fail(kEmptyHostInList);
  support::Result<Credentials> credentials = DecodeCredentials(authority->userinfo);
  if (!credentials) return std::unexpected(credentials.error());
  support::Result<std::string> host = DecodeHost(authority->host);
  if (!host) return std::unexpected(host.error());
  const support::Result<int> port = ParsePort(authority->port, tls);
  if (!port) return std::unexpected(port.error());
  support::Result<std::vector<UriHost>> more_hosts = ParseMoreHosts(rest, tls);
  if (!more_hosts) return std::unexpected(more_hosts.error());
  support::Result<std::string> vhost = DecodeVhost(parts);
  if (!vhost) return std::unexpected(vhost.error());
  return Uri{.tls = tls,
             .host = std::move(*host),
             .port = *port,
             .vhost = std::move(*vhost),
             .user = std::move(credentials->user),
             .password = std::move(credentials->password),
             .more_hosts = std::move(*more_hosts)};
}

}  // namespace

// The scheme is judged before the rest of the syntax: for "http://..." the
// wrong scheme is the useful complaint, not whatever else is amiss.
support::Result<Uri> ParseUri(std::string_view text) {
  if (std::ranges::any_of(text, IsWhitespace)) return support::Fail(kWhitespace);
  const support::UriResult<support::UriParts> parts = support::SplitUri(text);
  const std::optional<bool> tls = parts ? TlsOfScheme(parts->scheme) : std::nullopt;
  if (!tls) return support::Fail(kBadScheme);
  if (support::HasControlCharacter(text)) return support::Fail(kControlCharacter);
  support::Result<Uri> uri = ParseParts(*parts, *tls);
  // Vhosts with an "@" are written with %40.
  if (uri && support::HasAtAfterAuthority(*parts)) return support::Fail(kAtAfterHost);
  return uri;
}

std::string RedactUri(std::string_view text) { return support::RedactUserinfo(text, ""); }

}  // namespace rabbitmq

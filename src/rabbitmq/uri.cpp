#include "rabbitmq/uri.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/hex.hpp"
#include "support/text.hpp"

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

constexpr int kMaxPort = 65535;
constexpr int kAmqpPort = 5672;
constexpr int kAmqpsPort = 5671;

// A URI as RFC 3986 splits it, still percent-encoded. Query and fragment are
// dropped unread: nothing in them configures the connection.
struct Parts {
  std::optional<std::string_view> authority;  // absent without "//"
  std::string_view path;
};

struct Authority {
  std::optional<std::string_view> userinfo;  // absent without "@"
  std::string_view host;                     // without the brackets of an IPv6 literal
  std::string_view port;                     // empty when absent, as after "host:"
};

struct Credentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
};

bool IsWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSchemeChar(char c) {
  return IsAsciiLetter(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
}

// The scheme before the first ":", if the text has one at all.
std::optional<std::string_view> SchemeOf(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAsciiLetter(text[0])) {
    return std::nullopt;
  }
  const std::string_view scheme = text.substr(0, colon);
  if (!std::ranges::all_of(scheme, IsSchemeChar)) return std::nullopt;
  return scheme;
}

// Whether the scheme asks for TLS; absent for schemes other than ours.
std::optional<bool> TlsOfScheme(std::optional<std::string_view> scheme) {
  if (!scheme) return std::nullopt;
  if (support::EqualsIgnoringCase(*scheme, "amqp")) return false;
  if (support::EqualsIgnoringCase(*scheme, "amqps")) return true;
  return std::nullopt;
}

Parts SplitParts(std::string_view text, std::string_view scheme) {
  std::string_view rest = text.substr(scheme.size() + 1);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  Parts parts{.authority = std::nullopt, .path = rest};
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t path_start = std::min(rest.find('/'), rest.size());
    parts.authority = rest.substr(0, path_start);
    parts.path = rest.substr(path_start);
  }
  return parts;
}

support::Result<Authority> SplitBracketedHost(std::string_view host_port) {
  const std::size_t close = host_port.find(']');
  if (close == std::string_view::npos) return support::Fail(kUnclosedBracket);
  const std::string_view host = host_port.substr(1, close - 1);
  const std::string_view after = host_port.substr(close + 1);
  if (!after.empty() && after[0] != ':') return support::Fail(kAfterBracket);
  // Every IPv6 address has a colon; "[broker]" is a mistake, not a host.
  if (host.find(':') == std::string_view::npos) return support::Fail(kNotIpv6);
  const std::string_view port = after.empty() ? after : after.substr(1);
  return Authority{.userinfo = std::nullopt, .host = host, .port = port};
}

support::Result<Authority> SplitHostPort(std::string_view host_port) {
  if (host_port.starts_with('[')) return SplitBracketedHost(host_port);
  if (host_port.find_first_of("[]") != std::string_view::npos) return support::Fail(kStrayBracket);
  const std::size_t colon = std::min(host_port.find(':'), host_port.size());
  const std::string_view port = colon < host_port.size() ? host_port.substr(colon + 1) : "";
  return Authority{.userinfo = std::nullopt, .host = host_port.substr(0, colon), .port = port};
}

// Splits at the last "@": a password pasted with a raw "@" then still ends up
// whole in the password instead of in the host.
support::Result<Authority> SplitAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return SplitHostPort(authority);
  support::Result<Authority> split = SplitHostPort(authority.substr(at + 1));
  if (split) split->userinfo = authority.substr(0, at);
  return split;
}

// Any byte may be escaped, so names in UTF-8 or in no encoding at all pass
// through unchanged. `part` names where the bad escape is, never what it is.
support::Result<std::string> PercentDecode(std::string_view text, std::string_view part) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    const int high = i + 1 < text.size() ? support::HexDigit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? support::HexDigit(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return support::Fail("AMQP URI: malformed percent escape in the " + std::string(part));
    }
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// RFC 3986 ports are digits only, so neither sign is accepted. A number no
// TCP port can have is refused here rather than left to the resolver, whose
// error would name it together with the "host": in "amqp://guest:20240607"
// those are the user name and the password.
support::Result<int> ParsePort(std::string_view digits, bool tls) {
  if (digits.empty()) return tls ? kAmqpsPort : kAmqpPort;
  if (!std::ranges::all_of(digits, IsDigit)) return support::Fail(kBadPort);
  std::int32_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port > kMaxPort) {
    return support::Fail(kBadPort);
  }
  return port;
}

// The client library takes these as C strings and would cut them at a NUL,
// logging in as someone else or to another vhost than the URI says.
support::Result<std::string> WithoutNul(support::Result<std::string> decoded,
                                        std::string_view part) {
  if (decoded && decoded->contains('\0')) {
    return support::Fail("AMQP URI: the " + std::string(part) + " contains a NUL byte (%00)");
  }
  return decoded;
}

support::Result<std::string> DecodePart(std::string_view text, std::string_view part) {
  return WithoutNul(PercentDecode(text, part), part);
}

support::Result<std::string> DecodeHost(std::string_view host) {
  support::Result<std::string> decoded = DecodePart(host, "host");
  if (decoded && decoded->empty()) return "localhost";
  return decoded;
}

// The user name ends at the first ":"; the password may hold more of them.
support::Result<Credentials> DecodeCredentials(std::optional<std::string_view> userinfo) {
  if (!userinfo) return Credentials{};
  const std::size_t colon = userinfo->find(':');
  support::Result<std::string> user = DecodePart(userinfo->substr(0, colon), "user name");
  if (!user) return std::unexpected(user.error());
  if (colon == std::string_view::npos) return Credentials{.user = *user, .password = std::nullopt};
  support::Result<std::string> password = DecodePart(userinfo->substr(colon + 1), "password");
  if (!password) return std::unexpected(password.error());
  return Credentials{.user = *user, .password = *password};
}

// The three-slash rule is applied to the path as split above, after the empty
// authority: "amqp:///vh" has path "/vh" and takes the ordinary rule ("vh"),
// "amqp:////vh" gives "/vh", and only "amqp://///vh" (path "///vh") takes the
// rule and gives "vh". Slashes are counted before decoding, as "%2F" is data.
std::string_view EncodedVhost(const Parts& parts) {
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
support::Result<std::string> DecodeVhost(const Parts& parts) {
  const std::string_view encoded = EncodedVhost(parts);
  if (encoded.empty()) return "/";
  return DecodePart(encoded, "virtual host");
}

support::Result<Uri> ParseParts(const Parts& parts, bool tls) {
  const support::Result<Authority> authority = SplitAuthority(parts.authority.value_or(""));
  if (!authority) return std::unexpected(authority.error());
  support::Result<Credentials> credentials = DecodeCredentials(authority->userinfo);
  if (!credentials) return std::unexpected(credentials.error());
  support::Result<std::string> host = DecodeHost(authority->host);
  if (!host) return std::unexpected(host.error());
  const support::Result<int> port = ParsePort(authority->port, tls);
  if (!port) return std::unexpected(port.error());
  support::Result<std::string> vhost = DecodeVhost(parts);
  if (!vhost) return std::unexpected(vhost.error());
  return Uri{.tls = tls,
             .host = std::move(*host),
             .port = *port,
             .vhost = std::move(*vhost),
             .user = std::move(credentials->user),
             .password = std::move(credentials->password)};
}

// Where user information would begin: after the scheme and its "//".
std::size_t HierPartStart(std::string_view text) {
  const std::optional<std::string_view> scheme = SchemeOf(text);
  std::size_t start = scheme ? scheme->size() + 1 : 0;
  if (text.substr(start).starts_with("//")) start += 2;
  return start;
}

// A raw "@" in the path, query or fragment is the end of a password whose
// "/", "?" or "#" was not escaped ("amqp://guest:12/34@broker"): the host
// and port split off before it are pieces of the user information, and a
// dial to them would name them in its error. Vhosts with an "@" are written
// with %40.
bool HasAtAfterAuthority(std::string_view text) {
  const std::optional<std::string_view> scheme = SchemeOf(text);
  const std::string_view rest = text.substr(scheme ? scheme->size() + 1 : 0);
  std::size_t authority_end = 0;
  if (rest.starts_with("//")) authority_end = std::min(rest.find_first_of("/?#", 2), rest.size());
  return rest.find('@', authority_end) != std::string_view::npos;
}

}  // namespace

// The scheme is judged before the rest of the syntax: for "http://..." the
// wrong scheme is the useful complaint, not whatever else is amiss.
support::Result<Uri> ParseUri(std::string_view text) {
  if (std::ranges::any_of(text, IsWhitespace)) return support::Fail(kWhitespace);
  const std::optional<std::string_view> scheme = SchemeOf(text);
  const std::optional<bool> tls = TlsOfScheme(scheme);
  if (!tls) return support::Fail(kBadScheme);
  if (std::ranges::any_of(text, IsControl)) return support::Fail(kControlCharacter);
  support::Result<Uri> uri = ParseParts(SplitParts(text, *scheme), *tls);
  if (uri && HasAtAfterAuthority(text)) return support::Fail(kAtAfterHost);
  return uri;
}

// Cuts up to the last "@" of the whole text, not of the authority alone: a
// password pasted with a raw "/", "?" or "#" ends the authority early, and its
// rest would otherwise stay in plain sight. A vhost with a raw "@" loses more
// than it needs to, which only costs detail in a message.
std::string RedactUri(std::string_view text) {
  const std::size_t start = HierPartStart(text);
  const std::size_t last_at = text.rfind('@');
  if (last_at == std::string_view::npos || last_at < start) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(last_at + 1));
}

}  // namespace rabbitmq

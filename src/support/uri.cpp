/*
 * Cuts URI text at its delimiters and hands back views, so the caller's text must outlive the
 * parts. SplitUri divides the whole, its authority can go on to SplitAuthority, and the port found
 * there to UriPortNumber. Splitting does not decode, so an escaped delimiter such as "%40" cannot
 * move a cut; PercentDecode is a separate step for a part already split off. The redaction
 * functions also take text that SplitUri refuses, but find the scheme through the same SchemeOf.
 */
#include "support/uri.hpp"

#include <algorithm>
#include <cstddef>

#include "support/hex.hpp"

namespace support {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSchemeChar(char c) {
  return IsAsciiLetter(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
}

bool IsScheme(std::string_view text) {
  return !text.empty() && IsAsciiLetter(text.front()) && std::ranges::all_of(text, IsSchemeChar);
}

// A ":" before any "/", "?" or "#" ends a scheme, or makes the text no URI.
UriResult<std::optional<std::string_view>> SchemeOf(std::string_view text) {
  const std::size_t end = text.find_first_of(":/?#");
  if (end == std::string_view::npos || text[end] != ':') return std::nullopt;
  const std::string_view scheme = text.substr(0, end);
  if (scheme.empty()) return std::unexpected(UriFault::kMissingScheme);
  if (!IsScheme(scheme)) return std::unexpected(UriFault::kColonInFirstSegment);
  return scheme;
}

// Where user information would begin: after the scheme and its "//". A text
// that does not split has no scheme here.
std::size_t UserinfoStart(std::string_view text) {
  const UriResult<std::optional<std::string_view>> scheme = SchemeOf(text);
  std::size_t start = scheme && *scheme ? (*scheme)->size() + 1 : 0;
  if (text.substr(start).starts_with("//")) start += 2;
  return start;
}

std::optional<std::size_t> LastUserinfoAt(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < UserinfoStart(text)) return std::nullopt;
  return at;
}

// `host_port` must begin with "[", as SplitHostPort has checked. In "[::1]:5672" the bracket
// closes at index 4, so the host is the 3 bytes from index 1 and the port is "5672". "[::1]" has
// no port, "[::1]:" an empty one.
UriResult<UriAuthority> SplitBracketedHost(std::string_view host_port) {
  const std::size_t close = host_port.find(']');
  if (close == std::string_view::npos) return std::unexpected(UriFault::kUnclosedBracket);
  const std::string_view after = host_port.substr(close + 1);
  if (!after.empty() && after.front() != ':') return std::unexpected(UriFault::kTextAfterBracket);
  return UriAuthority{
      .userinfo = std::nullopt,
      .host = host_port.substr(1, close - 1),
      .ip_literal = true,
      .port = after.empty() ? std::nullopt : std::optional(after.substr(1)),
  };
}

UriResult<UriAuthority> SplitHostPort(std::string_view host_port) {
  if (host_port.starts_with('[')) return SplitBracketedHost(host_port);
  // The first colon ends the host, so "h:1:2" gives the port "1:2", which UriPortNumber then
  // refuses. Without a colon the npos length takes the whole text as host.
  const std::size_t colon = host_port.find(':');
  return UriAuthority{
      .userinfo = std::nullopt,
      .host = host_port.substr(0, colon),
      .ip_literal = false,
      .port = colon == std::string_view::npos ? std::nullopt
                                              : std::optional(host_port.substr(colon + 1)),
  };
}

UriUserinfo SplitUserinfo(std::string_view userinfo) {
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {.user = userinfo, .password = std::nullopt};
  return {.user = userinfo.substr(0, colon), .password = userinfo.substr(colon + 1)};
}

}  // namespace

Error ErrorOf(UriFault fault) {
  switch (fault) {
    case UriFault::kMissingScheme:
      return {"URI: missing scheme before ':'"};
    case UriFault::kColonInFirstSegment:
      return {"URI: ':' in the first path segment of a reference without a scheme"};
    case UriFault::kUnclosedBracket:
      return {"URI: missing ']' after the IPv6 host"};
    case UriFault::kTextAfterBracket:
      return {"URI: unexpected text after the IPv6 host"};
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new fault lacks its case.
  return {"URI: malformed"};
}

UriResult<UriParts> SplitUri(std::string_view text) {
  UriParts parts;
  const UriResult<std::optional<std::string_view>> scheme = SchemeOf(text);
  if (!scheme) return std::unexpected(scheme.error());
  parts.scheme = *scheme;
  std::string_view rest = text.substr(parts.scheme ? parts.scheme->size() + 1 : 0);
  // The fragment must go before the query is looked for: "p#a?b" has the fragment "a?b" and no
  // query, and the other order would find a query "b" in it.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  parts.path = rest;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Without a "/" the search gives npos, and substr would throw on that; the clamp to the size
    // leaves an empty path instead. "///p" has an authority that is present but empty.
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    parts.authority = rest.substr(0, slash);
    parts.path = rest.substr(slash);
  }
  return parts;
}

UriResult<UriAuthority> SplitAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return SplitHostPort(authority);
  // Colons before the "@" belong to the user information, so only the text after it is searched
  // for a port. "u:p@q@h:1" is cut at index 5: host "h", port "1", password "p@q".
  UriResult<UriAuthority> split = SplitHostPort(authority.substr(at + 1));
  if (split) split->userinfo = SplitUserinfo(authority.substr(0, at));
  return split;
}

std::optional<std::uint16_t> UriPortNumber(std::string_view digits) {
  if (digits.empty() || !std::ranges::all_of(digits, IsDigit)) return std::nullopt;
  // Leading zeros go before the length is judged, so "0005672" is 5672. The last digit stays even
  // if it is a zero: "000" becomes "0" and gives port 0, which is accepted.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  constexpr unsigned kMaxPort = 65535;
  // At most five digits remain, so the sum below cannot pass 99999 and cannot overflow.
  if (digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) port = port * 10 + static_cast<unsigned>(c - '0');
  if (port > kMaxPort) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool HasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::optional<std::size_t> FindBadEscape(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    // The length is tested first, so that "%4" at the end of the text is reported without reading
    // past it.
    if (i + 2 >= text.size() || HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0) return i;
  }
  return std::nullopt;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  // With each escape checked beforehand, the loop may read two bytes after a "%" without a bounds
  // test.
  if (FindBadEscape(text)) return std::nullopt;
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      decoded += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      // Skipping both digits means one pass of decoding: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

bool HasAtAfterAuthority(const UriParts& parts) {
  return parts.path.contains('@') || (parts.query && parts.query->contains('@')) ||
         (parts.fragment && parts.fragment->contains('@'));
}

bool MayCarryUserinfo(std::string_view text) { return LastUserinfoAt(text).has_value(); }

std::string RedactUserinfo(std::string_view text, std::string_view replacement) {
  const std::optional<std::size_t> at = LastUserinfoAt(text);
  if (!at) return std::string(text);
  std::string redacted(text.substr(0, UserinfoStart(text)));
  redacted += replacement;
  redacted += text.substr(*at + 1);
  return redacted;
}

}  // namespace support

// Just enough of RFC 3986 to place an operation path under the configured
// base URL: split a URL into its parts, resolve a relative reference
// against a base, and write the result back as text. Parts are kept in
// their escaped form, so nothing is decoded and escaped again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace apispec {

struct Url {
  std::string Scheme;                    // lower case; empty for a relative reference
  std::optional<std::string> Authority;  // present when the text has "//"
  std::string Path;
  std::optional<std::string> Query;
  std::optional<std::string> Fragment;

  // The host of the authority, without user information, port or the
  // brackets of an IPv6 literal; empty when there is no authority.
  std::string Host() const;
  std::string String() const;
  // String() with the user information masked, for messages.
  std::string Redacted() const;
};

// `text`, which need not parse, with everything that may be user information
// masked as "xxxxx": from the authority's start up to the last '@' of the
// text. Only this form of a URL appears in messages.
std::string RedactUrlText(std::string_view text);

// Whether a raw '@' stands after the authority. In a URL of ours that is a
// password whose '/', '?' or '#' was not escaped, so the host and port that
// were split off are pieces of the user information.
bool HasAtOutsideAuthority(const Url& url);

// Whether `host` (as Url::Host() gives it) is this machine's loopback: an
// IPv4 literal in 127.0.0.0/8, the IPv6 literal ::1, or "localhost". A name
// that merely begins with "127." is an ordinary name for DNS.
bool IsLoopbackHost(std::string_view host);

// Errors read `parse "<text>": <reason>`, the text redacted; when it carries
// user information, the reason quotes none of it.
support::Result<Url> ParseUrl(std::string_view text);

// RFC 3986 section 5.2.2 (strict form).
Url ResolveReference(const Url& base, const Url& reference);

// `segment` escaped so that it stays one path segment: only unreserved
// characters are left as they are.
std::string EscapePathSegment(std::string_view segment);

}  // namespace apispec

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
  // String() with any password in the user information masked, for messages.
  std::string Redacted() const;
};

// Errors read `parse "<text>": <reason>`.
support::Result<Url> ParseUrl(std::string_view text);

// RFC 3986 section 5.2.2 (strict form).
Url ResolveReference(const Url& base, const Url& reference);

// `segment` escaped so that it stays one path segment: only unreserved
// characters are left as they are.
std::string EscapePathSegment(std::string_view segment);

}  // namespace apispec

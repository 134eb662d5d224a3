// RFC 3986 URIs split into their parts, for the protocols that read one:
// AMQP connection strings and the cloud API's base URL. Only the structure
// is judged here; which characters a part may hold, which faults are named
// first and in which words is each protocol's rule. Parts stay percent-encoded
// and point into the text they were split from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// What keeps a text from being split. A protocol that words its errors
// itself tells the faults apart; others take ErrorOf.
enum class UriFault {
  kMissingScheme,        // ":" before anything else ("://host")
  kColonInFirstSegment,  // "1http://host": neither a scheme nor a relative path
  kUnclosedBracket,      // "[::1" without "]"
  kTextAfterBracket,     // "[::1]x": only ":port" may follow an IPv6 literal
};

// The fault in words that quote nothing of the text: the text may carry a
// password.
Error ErrorOf(UriFault fault);

template <class T>
using UriResult = std::expected<T, UriFault>;

struct UriParts {
  std::optional<std::string_view> scheme;     // as written; absent in a relative reference
  std::optional<std::string_view> authority;  // present when "//" follows the scheme
  std::string_view path;
  std::optional<std::string_view> query;     // after the first "?", present even when empty
  std::optional<std::string_view> fragment;  // after the first "#"
};

// After the scheme, splits at the first "#", then the first "?", then at "//"
// and the next "/".
UriResult<UriParts> SplitUri(std::string_view text);

struct UriUserinfo {
  std::string_view user;                     // up to the first ":"
  std::optional<std::string_view> password;  // absent without ":"; may hold more ":"
};

struct UriAuthority {
  std::optional<UriUserinfo> userinfo;  // absent without "@"
  std::string_view host;                // without the brackets of an IPv6 literal
  bool ip_literal = false;              // the host was written in brackets
  // After the host's ":", unjudged, so that a protocol decides when a bad
  // port is named among its other complaints (UriPortNumber reads it);
  // absent without ":", empty after a bare one.
  std::optional<std::string_view> port;
};

// Splits at the last "@": a password pasted with a raw "@" then still ends up
// whole in the user information instead of in the host.
UriResult<UriAuthority> SplitAuthority(std::string_view authority);

// A port as RFC 3986 writes it: decimal digits only, leading zeros allowed,
// neither sign. Absent when empty, not digits or above 65535: a number no TCP
// port can have is refused here rather than left to the resolver, whose
// error would name it together with the host, and those may be pieces of a
// password.
std::optional<std::uint16_t> UriPortNumber(std::string_view digits);

// Whether `text` holds a byte below 0x20 or DEL, which no part of a URI may
// carry unescaped. Bytes above 0x7F are the protocols' to judge.
bool HasControlCharacter(std::string_view text);

// Where `text` holds a "%" that is not followed by two hexadecimal digits.
std::optional<std::size_t> FindBadEscape(std::string_view text);

// `text` with its escapes decoded; absent when one is malformed. Any byte
// may be escaped, so text in UTF-8 or in no encoding at all passes through.
std::optional<std::string> PercentDecode(std::string_view text);

// Whether a raw "@" stands after the authority: in the path, the query or the
// fragment. In a connection string that is the end of a password whose "/",
// "?" or "#" was not escaped ("scheme://user:12/34@host"), and the host and
// port split off before it are pieces of the user information.
bool HasAtAfterAuthority(const UriParts& parts);

// Whether `text`, which need not split, may carry user information: an "@"
// after where the user information would begin (after "scheme:" and "//").
// The last "@" of the whole text counts, not that of the authority alone,
// because a raw "/", "?" or "#" in a password ends the authority early and
// leaves the rest of it behind.
bool MayCarryUserinfo(std::string_view text);

// `text` with everything that may be user information, up to and including
// that last "@", replaced by `replacement`. A path with a raw "@" loses more
// than it needs to, which only costs detail in a message.
std::string RedactUserinfo(std::string_view text, std::string_view replacement);

}  // namespace support

/*
 * Parses URL text into parts, resolves references against a base and writes URLs back as text.
 * ParseUrl lets the support splitter cut the text, then checks port, host characters and percent
 * escapes, keeping every part as written except the scheme, which is lowered. Characters that may
 * not stand as they are get escaped only in String, which leaves each '%' alone and so relies on
 * the escapes having been checked. Error messages carry the redacted URL.
 */
#include "apispec/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/hex.hpp"
#include "support/quote.hpp"
#include "support/uri.hpp"

namespace apispec {
namespace {

// The cast matters where char is signed: a byte above 0x7F would otherwise reach isalpha as a
// negative int, which is undefined.
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || std::string_view("-._~").contains(c);
}

bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").contains(c); }

// Characters a path may carry as they are; '%' only starts an escape that
// parsing has already checked.
bool IsPathChar(char c) {
  return IsUnreserved(c) || IsSubDelim(c) || std::string_view(":@/%").contains(c);
}

// '#' stays out of this set, so one inside a query is written as "%23" and cannot start a
// fragment.
bool IsQueryChar(char c) { return IsPathChar(c) || c == '?'; }

bool IsHostChar(char c) {
  // Brackets and ':' are let through for IPv6 literals; a '%' passes here and is checked by
  // BadEscape afterwards.
  return IsUnreserved(c) || IsSubDelim(c) || std::string_view("%:[]").contains(c);
}

std::string PercentEncode(char c) {
  std::string escaped(1, '%');
  support::AppendHex(escaped, static_cast<unsigned char>(c), support::HexLetters::kUpper);
  return escaped;
}

template <class Allowed>
std::string EscapeExcept(std::string_view text, Allowed allowed) {
  std::string escaped;
  // Works byte by byte, so a space becomes "%20" and a two-byte UTF-8 letter becomes two escapes.
  for (char c : text) escaped += allowed(c) ? std::string(1, c) : PercentEncode(c);
  return escaped;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// How a reason names the piece of the text it is about: quoted, unless the
// text carries user information. A password pasted without escaping can
// end the authority early ("user:pa/ss@host"), and then its pieces stand
// where a port, a host or an escape is expected.
std::string Piece(std::string_view piece, bool quote) {
  // The leading space belongs to the piece, so a message without it has no double space.
  return quote ? " " + support::QuoteText(piece) : std::string();
}

// Returns the reason when `text` holds a '%' not followed by two hex digits.
std::optional<std::string> BadEscape(std::string_view text, bool quote) {
  const std::optional<std::size_t> at = support::FindBadEscape(text);
  if (!at) return std::nullopt;
  // substr stops at the end of the text, so a cut-off escape such as "a%4" is reported as "%4".
  return "invalid URL escape" + Piece(text.substr(*at, 3), quote);
}

std::string_view ReasonOf(support::UriFault fault) {
  switch (fault) {
    case support::UriFault::kMissingScheme:
      return "missing protocol scheme";
    case support::UriFault::kColonInFirstSegment:
      return "first path segment in URL cannot contain colon";
    case support::UriFault::kUnclosedBracket:
    case support::UriFault::kTextAfterBracket:
      return "missing ']' in host";
  }
  return "malformed URL";
}

std::optional<std::string> BadAuthority(std::string_view authority, bool quote) {
  const support::UriResult<support::UriAuthority> split = support::SplitAuthority(authority);
  if (!split) return std::string(ReasonOf(split.error()));
  // An empty port, as in "host:", is accepted.
  if (split->port && !split->port->empty() && !support::UriPortNumber(*split->port)) {
    return "invalid port" + Piece(":" + std::string(*split->port), quote) + " after host";
  }
  for (char c : split->host) {
    if (!IsHostChar(c)) return "invalid character" + Piece({&c, 1}, quote) + " in host name";
  }
  // Scans the whole authority, since the loop above sees only the host and would miss a bad escape
  // in the user information.
  return BadEscape(authority, quote);
}

// The splitter's view of `url`, whose parts are kept as the text had them.
support::UriParts PartsOf(const Url& url) {
  // The views point into the strings of `url`, so the result must not outlive it.
  const auto view = [](const std::optional<std::string>& part) {
    return part ? std::optional<std::string_view>(*part) : std::nullopt;
  };
  return {.scheme = url.Scheme.empty() ? std::nullopt : std::optional<std::string_view>(url.Scheme),
          .authority = view(url.Authority),
          .path = url.Path,
          .query = view(url.Query),
          .fragment = view(url.Fragment)};
}

// Step E of remove_dot_segments: the first segment of `input`, with its
// leading '/' if any.
std::size_t FirstSegmentLength(std::string_view input) {
  // The search skips a leading '/', so "/a/b" gives 2 and "//b" gives 1; the length is never 0 for
  // non-empty input, which keeps the caller's loop moving.
  const auto next = input.find('/', input.starts_with('/') ? 1 : 0);
  return next == std::string_view::npos ? input.size() : next;
}

void DropLastSegment(std::string& output) {
  const auto slash = output.rfind('/');
  // The slash goes with its segment: "/a/b" becomes "/a". Empty output stays empty, so a ".."
  // above the root has no effect.
  output.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::string input(path);
  std::string output;
  // Each pass shortens the input. For "/a/b/../c" the output grows to "/a/b", "/../c" then cuts it
  // back to "/a" and leaves "/c", and the result is "/a/c".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      // Erases three of the four characters, because the last '/' starts the next segment.
      input.erase(0, 3);
      DropLastSegment(output);
    } else if (input == "/..") {
      input = "/";
      DropLastSegment(output);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      const auto length = FirstSegmentLength(input);
      output += input.substr(0, length);
      input.erase(0, length);
    }
  }
  return output;
}

// RFC 3986 section 5.2.3.
std::string Merge(const Url& base, std::string_view referencePath) {
  // Without this slash the reference path would have nothing to part it from the host.
  if (base.Authority && base.Path.empty()) return "/" + std::string(referencePath);
  const auto slash = base.Path.rfind('/');
  if (slash == std::string::npos) return std::string(referencePath);
  return base.Path.substr(0, slash + 1) + std::string(referencePath);
}

}  // namespace

support::Result<Url> ParseUrl(std::string_view text) {
  // Decided on the whole text before splitting, since a stray delimiter in a password can move its
  // pieces into any part.
  const bool quote = !support::MayCarryUserinfo(text);
  const auto fail = [&](std::string_view reason) {
    return support::Fail("parse " + support::QuoteText(RedactUrlText(text)) + ": " +
                         std::string(reason));
  };
  if (support::HasControlCharacter(text)) return fail("invalid control character in URL");
  const support::UriResult<support::UriParts> parts = support::SplitUri(text);
  if (!parts) return fail(ReasonOf(parts.error()));
  const auto copy = [](std::optional<std::string_view> part) {
    return part ? std::optional<std::string>(*part) : std::nullopt;
  };
  Url url{.Scheme = Lower(parts->scheme.value_or("")),
          .Authority = copy(parts->authority),
          .Path = std::string(parts->path),
          .Query = copy(parts->query),
          .Fragment = copy(parts->fragment)};

  if (parts->authority) {
    if (auto reason = BadAuthority(*parts->authority, quote)) return fail(*reason);
  }
  // The path is wrapped in an optional to share a type with the query and fragment; the authority
  // has had its own escape check.
  for (const auto part : {std::optional(parts->path), parts->query, parts->fragment}) {
    if (!part) continue;
    if (auto reason = BadEscape(*part, quote)) return fail(*reason);
  }
  return url;
}

Url ResolveReference(const Url& base, const Url& reference) {
  Url target;
  // The base's fragment is never carried over.
  target.Fragment = reference.Fragment;
  if (!reference.Scheme.empty()) {
    target = reference;
    target.Path = RemoveDotSegments(reference.Path);
    return target;
  }
  target.Scheme = base.Scheme;
  if (reference.Authority) {
    target.Authority = reference.Authority;
    target.Path = RemoveDotSegments(reference.Path);
    target.Query = reference.Query;
    return target;
  }
  target.Authority = base.Authority;
  if (reference.Path.empty()) {
    target.Path = base.Path;
    // "#f" alone keeps the base's query, while a query that is present but empty replaces it.
    target.Query = reference.Query ? reference.Query : base.Query;
  } else {
    const bool absolute = reference.Path.starts_with('/');
    target.Path = RemoveDotSegments(absolute ? reference.Path : Merge(base, reference.Path));
    target.Query = reference.Query;
  }
  return target;
}

std::string Url::Host() const {
  if (!Authority) return {};
  const support::UriResult<support::UriAuthority> split = support::SplitAuthority(*Authority);
  // An authority that does not split gives the same empty host as no authority.
  return split ? std::string(split->host) : std::string();
}

std::string Url::String() const {
  std::string text;
  if (!Scheme.empty()) text += Scheme + ":";
  if (Authority) {
    text += "//" + *Authority;
    // Keeps a relative path from running into the host: "h" and "a" are written as "//h/a".
    if (!Path.empty() && !Path.starts_with('/')) text += '/';
  }
  text += EscapeExcept(Path, IsPathChar);
  if (Query) text += "?" + EscapeExcept(*Query, IsQueryChar);
  if (Fragment) text += "#" + EscapeExcept(*Fragment, IsQueryChar);
  return text;
}

std::string Url::Redacted() const { return RedactUrlText(String()); }

// Takes plain text, not a Url, so that ParseUrl can also redact input it rejects.
std::string RedactUrlText(std::string_view text) { return support::RedactUserinfo(text, "xxxxx@"); }

bool HasAtOutsideAuthority(const Url& url) { return support::HasAtAfterAuthority(PartsOf(url)); }

bool IsLoopbackHost(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string name(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // Only ::1 matches, and it must come without brackets, which inet_pton does not accept.
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return Lower(host) == "localhost";
}

std::string EscapePathSegment(std::string_view segment) {
  // Stricter than path escaping: '/' and '%' are encoded too, so "a/b%" becomes "a%2Fb%25" and
  // stays one segment. Pass raw text, as a second call would escape the escapes.
  return EscapeExcept(segment, IsUnreserved);
}

}  // namespace apispec

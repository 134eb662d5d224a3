#include "apispec/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "support/hex.hpp"
#include "support/quote.hpp"

namespace apispec {
namespace {

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || std::string_view("-._~").contains(c);
}

bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").contains(c); }

// Characters a path may carry as they are; '%' only starts an escape that
// parsing has already checked.
bool IsPathChar(char c) {
  return IsUnreserved(c) || IsSubDelim(c) || std::string_view(":@/%").contains(c);
}

bool IsQueryChar(char c) { return IsPathChar(c) || c == '?'; }

bool IsHostChar(char c) {
  return IsUnreserved(c) || IsSubDelim(c) || std::string_view("%:[]").contains(c);
}

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

std::string PercentEncode(char c) {
  std::string escaped(1, '%');
  support::AppendHex(escaped, static_cast<unsigned char>(c), support::HexLetters::kUpper);
  return escaped;
}

template <class Allowed>
std::string EscapeExcept(std::string_view text, Allowed allowed) {
  std::string escaped;
  for (char c : text) escaped += allowed(c) ? std::string(1, c) : PercentEncode(c);
  return escaped;
}

bool IsScheme(std::string_view text) {
  return !text.empty() && IsAlpha(text.front()) && std::ranges::all_of(text, [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
  });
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
  return quote ? " " + support::QuoteText(piece) : std::string();
}

// Returns the reason when `text` holds a '%' not followed by two hex digits.
std::optional<std::string> BadEscape(std::string_view text, bool quote) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return "invalid URL escape" + Piece(text.substr(i, 3), quote);
    }
  }
  return std::nullopt;
}

// Host and port of an authority, without the user information.
std::string_view HostPort(std::string_view authority) {
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// Splits host and port; the port keeps its ':' so that "h:" is told from "h".
std::pair<std::string_view, std::string_view> SplitPort(std::string_view hostPort) {
  const auto searchFrom = hostPort.starts_with('[') ? hostPort.find(']') : 0;
  if (searchFrom == std::string_view::npos) return {hostPort, {}};
  const auto colon = hostPort.find(':', searchFrom);
  if (colon == std::string_view::npos) return {hostPort, {}};
  return {hostPort.substr(0, colon), hostPort.substr(colon)};
}

// Leading zeros aside, at most 65535.
bool FitsPort(std::string_view digits) {
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
}

std::optional<std::string> BadAuthority(std::string_view authority, bool quote) {
  const auto [host, port] = SplitPort(HostPort(authority));
  if (host.starts_with('[') && !host.ends_with(']')) return "missing ']' in host";
  const std::string_view digits = port.substr(std::min<std::size_t>(1, port.size()));
  if (!std::ranges::all_of(digits, IsDigit) || !FitsPort(digits)) {
    return "invalid port" + Piece(port, quote) + " after host";
  }
  for (char c : host) {
    if (!IsHostChar(c)) return "invalid character" + Piece({&c, 1}, quote) + " in host name";
  }
  return BadEscape(authority, quote);
}

// Where user information could begin: after the scheme and its "//".
std::size_t UserinfoStart(std::string_view text) {
  std::size_t start = 0;
  const auto end = text.find_first_of(":/?#");
  if (end != std::string_view::npos && text[end] == ':' && IsScheme(text.substr(0, end))) {
    start = end + 1;
  }
  if (text.substr(start).starts_with("//")) start += 2;
  return start;
}

// The end of what may be user information: the last '@' of the whole text,
// not of the authority alone, because a raw '/', '?' or '#' in a password
// ends the authority early and leaves the rest of it behind.
std::optional<std::size_t> UserinfoEnd(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at < UserinfoStart(text)) return std::nullopt;
  return at;
}

// What follows the scheme: "//authority", then the path.
void SplitHierarchy(std::string_view rest, Url& url) {
  if (!rest.starts_with("//")) {
    url.Path = rest;
    return;
  }
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  url.Authority = std::string(rest.substr(0, slash));
  url.Path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
}

// Step E of remove_dot_segments: the first segment of `input`, with its
// leading '/' if any.
std::size_t FirstSegmentLength(std::string_view input) {
  const auto next = input.find('/', input.starts_with('/') ? 1 : 0);
  return next == std::string_view::npos ? input.size() : next;
}

void DropLastSegment(std::string& output) {
  const auto slash = output.rfind('/');
  output.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::string input(path);
  std::string output;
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
  if (base.Authority && base.Path.empty()) return "/" + std::string(referencePath);
  const auto slash = base.Path.rfind('/');
  if (slash == std::string::npos) return std::string(referencePath);
  return base.Path.substr(0, slash + 1) + std::string(referencePath);
}

}  // namespace

support::Result<Url> ParseUrl(std::string_view text) {
  const bool quote = !UserinfoEnd(text);
  const auto fail = [&](std::string_view reason) {
    return support::Fail("parse " + support::QuoteText(RedactUrlText(text)) + ": " +
                         std::string(reason));
  };
  if (std::ranges::any_of(text, IsControl)) return fail("invalid control character in URL");

  Url url;
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto end = rest.find_first_of(":/?#");
  if (end != std::string_view::npos && rest[end] == ':') {
    const auto candidate = rest.substr(0, end);
    if (candidate.empty()) return fail("missing protocol scheme");
    if (!IsScheme(candidate)) return fail("first path segment in URL cannot contain colon");
    url.Scheme = Lower(candidate);
    rest.remove_prefix(end + 1);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.Query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  SplitHierarchy(rest, url);

  if (url.Authority) {
    if (auto reason = BadAuthority(*url.Authority, quote)) return fail(*reason);
  }
  for (const auto* part :
       {&url.Path, url.Query ? &*url.Query : nullptr, url.Fragment ? &*url.Fragment : nullptr}) {
    if (part == nullptr) continue;
    if (auto reason = BadEscape(*part, quote)) return fail(*reason);
  }
  return url;
}

Url ResolveReference(const Url& base, const Url& reference) {
  Url target;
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
  const auto host = SplitPort(HostPort(*Authority)).first;
  if (host.starts_with('[') && host.ends_with(']'))
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

std::string Url::String() const {
  std::string text;
  if (!Scheme.empty()) text += Scheme + ":";
  if (Authority) {
    text += "//" + *Authority;
    if (!Path.empty() && !Path.starts_with('/')) text += '/';
  }
  text += EscapeExcept(Path, IsPathChar);
  if (Query) text += "?" + EscapeExcept(*Query, IsQueryChar);
  if (Fragment) text += "#" + EscapeExcept(*Fragment, IsQueryChar);
  return text;
}

std::string Url::Redacted() const { return RedactUrlText(String()); }

std::string RedactUrlText(std::string_view text) {
  const auto end = UserinfoEnd(text);
  if (!end) return std::string(text);
  return std::string(text.substr(0, UserinfoStart(text))) + "xxxxx" +
         std::string(text.substr(*end));
}

bool HasAtOutsideAuthority(const Url& url) {
  return url.Path.contains('@') || (url.Query && url.Query->contains('@')) ||
         (url.Fragment && url.Fragment->contains('@'));
}

bool IsLoopbackHost(std::string_view host) {
  const std::string name(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return Lower(host) == "localhost";
}

std::string EscapePathSegment(std::string_view segment) {
  return EscapeExcept(segment, IsUnreserved);
}

}  // namespace apispec

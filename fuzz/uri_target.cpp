/*
 * Checks the URI helpers by properties that must hold for whatever input arrives, not by listed
 * results. The text is split both as a whole URI and as a bare authority, and the parts put
 * together again must equal what was split. Redaction and percent-decoding are then checked on the
 * same raw text, even when it did not split.
 */
#include <string>

#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"
#include "support/uri.hpp"

namespace kelbix_fuzz {
namespace {

// The parts are pieces of the text with only their delimiters left out, so
// putting the delimiters back gives the text again.
std::string Joined(const support::UriParts& parts) {
  std::string text;
  if (parts.scheme) text += std::string(*parts.scheme) + ":";
  if (parts.authority) text += "//" + std::string(*parts.authority);
  text += parts.path;
  // Presence decides, not emptiness: "a?" joins back only when its query is present and empty.
  if (parts.query) text += "?" + std::string(*parts.query);
  if (parts.fragment) text += "#" + std::string(*parts.fragment);
  return text;
}

std::string Joined(const support::UriAuthority& authority) {
  std::string text;
  if (authority.userinfo) {
    text += authority.userinfo->user;
    if (authority.userinfo->password) text += ":" + std::string(*authority.userinfo->password);
    text += "@";
  }
  text += authority.ip_literal ? "[" + std::string(authority.host) + "]" : authority.host;
  if (authority.port) text += ":" + std::string(*authority.port);
  return text;
}

// A port's digits as its number is written: "0080" is 80, "000" is 0.
std::string_view WithoutLeadingZeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // For "000" the last digit is kept: substr(2) gives "0". `digits` must not be empty, or size() -
  // 1 wraps and substr throws.
  return digits.substr(first == std::string_view::npos ? digits.size() - 1 : first);
}

void CheckAuthority(std::string_view authority) {
  const auto split = support::SplitAuthority(authority);
  if (!split) return;
  Require(Joined(*split) == authority, "an authority's parts do not join back into it");
  Require(split->host.find('@') == std::string_view::npos, "a host holds an '@'");
  if (const auto port = split->port ? support::UriPortNumber(*split->port) : std::nullopt) {
    Require(std::to_string(*port) == WithoutLeadingZeros(*split->port),
            "a port number is not the port's digits");
  }
}

}  // namespace

int FuzzUri(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  if (const auto parts = support::SplitUri(text)) {
    Require(Joined(*parts) == text, "a URI's parts do not join back into it");
    if (parts->authority) CheckAuthority(*parts->authority);
  }
  // The raw text goes in too, so the authority splitter also meets input that SplitUri would
  // refuse or cut differently.
  CheckAuthority(text);
  const std::string redacted = support::RedactUserinfo(text, "");
  if (support::MayCarryUserinfo(text)) {
    Require(redacted.find('@') == std::string::npos, "a redacted URI still holds an '@'");
  } else {
    Require(redacted == text, "a URI without user information was redacted");
  }
  // Exactly one of the two must hold a value: either the text decodes or it has a bad escape.
  Require(support::PercentDecode(text).has_value() != support::FindBadEscape(text).has_value(),
          "decoding and the search for bad escapes disagree");
  return 0;
}

}  // namespace kelbix_fuzz

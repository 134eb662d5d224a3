#include <optional>

#include "apispec/url.hpp"
#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"

namespace kelbix_fuzz {
namespace {

// Writing may escape what the text left bare (a "[" in a path), but what
// it writes must parse and be written the same way again.
std::optional<apispec::Url> ParseAndCheck(std::string_view text) {
  auto url = apispec::ParseUrl(text);
  if (!url) return std::nullopt;
  (void)url->Host();
  (void)url->Redacted();
  auto again = apispec::ParseUrl(url->String());
  Require(again.has_value(), "a parsed URL written back does not parse");
  Require(again->String() == url->String(), "a written URL parses into one written otherwise");
  return *url;
}

}  // namespace

// Two texts: the base URL, then a reference resolved against it.
int FuzzApiUrl(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::string base_text = input.Text();
  const std::string reference_text(input.Rest());
  auto base = ParseAndCheck(base_text);
  auto reference = ParseAndCheck(reference_text);
  if (base && reference) {
    apispec::Url resolved = apispec::ResolveReference(*base, *reference);
    (void)resolved.String();
    (void)resolved.Redacted();
  }
  const std::string segment = apispec::EscapePathSegment(reference_text);
  Require(segment.find_first_of("/?#") == std::string::npos,
          "an escaped path segment still holds a delimiter");
  return 0;
}

}  // namespace kelbix_fuzz

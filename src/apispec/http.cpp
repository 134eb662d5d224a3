/*
 * Header fields sit in one flat list in insertion order, and each lookup scans it comparing names
 * without regard to case.
 */
#include "apispec/http.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace apispec {

using support::EqualsIgnoringCase;

void HttpHeaders::Set(std::string_view name, std::string value) {
  auto first = std::ranges::find_if(
      fields_, [&](const Field& f) { return EqualsIgnoringCase(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its place and its spelling, and later duplicates go: setting "accept" to
  // "z" on Accept: a, X: b, ACCEPT: c leaves Accept: z, X: b.
  first->second = std::move(value);
  const auto later = std::next(first);
  fields_.erase(std::remove_if(later, fields_.end(),
                               [&](const Field& f) { return EqualsIgnoringCase(f.first, name); }),
                fields_.end());
}

void HttpHeaders::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  auto found = std::ranges::find_if(
      fields_, [&](const Field& f) { return EqualsIgnoringCase(f.first, name); });
  if (found == fields_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [fieldName, value] : fields_) {
    if (EqualsIgnoringCase(fieldName, name)) values.push_back(value);
  }
  return values;
}

// A field with an empty value still counts as present, because Get returns an empty string for it,
// not nullopt.
bool HttpHeaders::Has(std::string_view name) const { return Get(name).has_value(); }

}  // namespace apispec

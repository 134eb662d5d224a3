/*
 * Cuts fuzz input into separate texts and ends the process when a checked condition fails.
 */
#include "fuzz/input.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelbix_fuzz {

// A doubled backslash yields one; a backslash before another byte ends the text and consumes both.
// From a\\b\cd the text is a\b and d remains. A lone backslash at the end is kept.
std::string Input::Text() {
  std::string text;
  while (!rest_.empty()) {
    const char c = rest_.front();
    rest_.remove_prefix(1);
    if (c != '\\' || rest_.empty()) {
      text += c;
      continue;
    }
    const char next = rest_.front();
    rest_.remove_prefix(1);
    if (next != '\\') break;
    text += '\\';
  }
  return text;
}

void Require(bool holds, std::string_view what) {
  if (holds) return;
  // The precision bounds the read, as a string_view need not end in NUL.
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace kelbix_fuzz

// Which device events the agent acts on: a set of alternative rules, each an
// action pattern and property patterns, read from JSON such as
//   {"rules": [{"action": "add", "env": {"DEVICETYPE": "LP"}}]}
// Patterns are Perl-like regular expressions (PCRE2) that match anywhere in
// the text. PCRE2 keeps its backtracking state on the heap, within limits
// set here, so no property value from an event can exhaust the stack.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "udev/uevent.hpp"

namespace udev {

// One compiled pattern; matches when it occurs anywhere in the text.
class Pattern {
 public:
  static support::Result<Pattern> Compile(std::string_view pattern);
  // A match that hits the engine's limits counts as no match.
  bool FoundIn(std::string_view text) const;

 private:
  struct Code;
  explicit Pattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

class Matcher {
 public:
  struct Rule {
    Pattern action;
    std::vector<std::pair<std::string, Pattern>> env;
  };

  // Fails on text that is not JSON of that shape, or on a pattern that does
  // not compile. A rule without "action" takes any action, one without
  // "env" any properties.
  static support::Result<Matcher> Parse(std::string_view rules);

  // Whether some rule matches: its action pattern matches the action and
  // each of its property patterns matches that property, which the event
  // must have.
  bool Admits(const Event& event) const;

 private:
  explicit Matcher(std::vector<Rule> rules) : rules_(std::move(rules)) {}
  std::vector<Rule> rules_;
};

}  // namespace udev

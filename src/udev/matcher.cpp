/*
 * Compiles JSON rules into PCRE2 patterns and tests device events against them. Matcher::Parse
 * goes through ParseRule and CompileValue and stops at the first fault, so a Matcher that exists
 * holds only compiled patterns. Admits then asks Pattern::FoundIn for the action and the
 * properties. Copies of a Pattern share its compiled code and limits, which stay unchanged after
 * Compile, while the match data belongs to the thread.
 */
#include "udev/matcher.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include "support/quote.hpp"

namespace udev {
namespace {

// Far above what the event filter's short patterns need, far below what
// could stall the listener on a hostile property value.
constexpr std::uint32_t kMatchLimit = 100'000;
// PCRE2 counts this limit in kibibytes, so 1024 allows 1 MiB.
constexpr PCRE2_SIZE kHeapLimitKiB = 1024;

using CodePtr = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

std::string PcreMessage(int code) {
  PCRE2_UCHAR buffer[256];
  // A negative result means that the code is unknown or its text did not fit; the number is
  // reported then.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
    return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// The one place where the JSON library's exceptions are caught.
support::Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return support::Fail(e.what());
  }
}

support::Result<Pattern> CompileValue(const nlohmann::json& value, std::string_view where) {
  // get_ref throws on any other type, and nothing here would catch that: ParseJson guards the
  // parsing alone.
  if (!value.is_string()) return support::Fail(std::string(where) + " must be a string");
  return Pattern::Compile(value.get_ref<const std::string&>());
}

support::Result<Matcher::Rule> ParseRule(const nlohmann::json& rule) {
  if (!rule.is_object()) return support::Fail("a rule must be an object");
  // A missing action becomes the empty pattern, which matches any text. The object test above has
  // to come first, because value() throws on other types.
  auto action = CompileValue(rule.value("action", nlohmann::json("")), "\"action\"");
  if (!action) return std::unexpected(action.error());
  Matcher::Rule parsed{std::move(*action), {}};
  const auto env = rule.find("env");
  if (env == rule.end()) return parsed;
  if (!env->is_object()) return support::Fail("\"env\" must be an object");
  for (const auto& [name, value] : env->items()) {
    auto pattern = CompileValue(value, "\"env\" value of " + support::QuoteText(name));
    if (!pattern) return std::unexpected(pattern.error());
    parsed.env.emplace_back(name, std::move(*pattern));
  }
  return parsed;
}

}  // namespace

// Defined here so that the header needs no PCRE2 include. Both pointers name their deleter even
// while null, since a unique_ptr with a function pointer as deleter cannot be default-constructed.
struct Pattern::Code {
  CodePtr code{nullptr, pcre2_code_free};
  MatchContextPtr context{nullptr, pcre2_match_context_free};
};

support::Result<Pattern> Pattern::Compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  // The length is passed along, so the pattern needs no NUL at its end.
  code->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                                 &error, &offset, nullptr));
  if (!code->code) {
    return support::Fail("pattern " + support::QuoteText(pattern) + ": " + PcreMessage(error) +
                         " at offset " + std::to_string(offset));
  }
  // Without JIT (a sandbox that forbids executable memory) the interpreter
  // does the same work, only slower.
  (void)pcre2_jit_compile(code->code.get(), PCRE2_JIT_COMPLETE);
  code->context.reset(pcre2_match_context_create(nullptr));
  if (!code->context) return support::Fail("pattern: out of memory");
  pcre2_set_match_limit(code->context.get(), kMatchLimit);
  pcre2_set_heap_limit(code->context.get(), kHeapLimitKiB);
  return Pattern(std::move(code));
}

bool Pattern::FoundIn(std::string_view text) const {
  // Only whether it matches counts, so one pair of offsets is enough for any
  // pattern; one block per thread, as the filter may be used from several,
  // and none allocated per event.
  thread_local const MatchDataPtr data(pcre2_match_data_create(1, nullptr), pcre2_match_data_free);
  if (!data) return false;
  // A match returns the number of offset pairs set, or 0 when the pattern has groups that the
  // single pair cannot hold, so 0 counts as found. No match, a limit reached and other errors are
  // negative.
  return pcre2_match(code_->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                     0, data.get(), code_->context.get()) >= 0;
}

support::Result<Matcher> Matcher::Parse(std::string_view rules) {
  auto doc = ParseJson(rules);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return support::Fail("the rules must be a JSON object");
  const auto list = doc->find("rules");
  if (list == doc->end() || !list->is_array()) return support::Fail("\"rules\" must be an array");
  std::vector<Rule> parsed;
  // An empty array is valid and gives a Matcher that admits no event.
  for (const auto& rule : *list) {
    auto one = ParseRule(rule);
    if (!one) return std::unexpected(one.error());
    parsed.push_back(std::move(*one));
  }
  return Matcher(std::move(parsed));
}

bool Matcher::Admits(const Event& event) const {
  for (const auto& rule : rules_) {
    // The search is not anchored and heeds case: "bind" also takes the action "unbind", which
    // "^bind$" would not.
    if (!rule.action.FoundIn(event.action)) continue;
    bool all = true;
    for (const auto& [name, pattern] : rule.env) {
      const auto value = event.properties.find(name);
      // The property must exist before its pattern is tried, so even a pattern that matches empty
      // text fails on a missing one.
      if (value == event.properties.end() || !pattern.FoundIn(value->second)) {
        all = false;
        break;
      }
    }
    // A rule without property patterns gets here with `all` still true, so its action alone
    // decides.
    if (all) return true;
  }
  return false;
}

}  // namespace udev

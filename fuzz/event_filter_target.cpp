#include "cmd/kelbix/discovery.hpp"
#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"
#include "udev/matcher.hpp"
#include "udev/uevent.hpp"

namespace kelbix_fuzz {

// Two texts: rules (also tried as one bare pattern), then a uevent message
// matched against them and against the agent's own filter.
int FuzzEventFilter(const std::uint8_t* data, std::size_t size) {
  static const udev::Matcher kAgentFilter = [] {
    auto matcher = udev::Matcher::Parse(app::kUdevRules);
    Require(matcher.has_value(), "the agent's own filter does not build");
    return *matcher;
  }();
  Input input(data, size);
  const std::string rules = input.Text();
  const std::string_view message = input.Rest();

  auto event = udev::ParseUevent(message);
  if (event) (void)kAgentFilter.Admits(*event);

  if (auto pattern = udev::Pattern::Compile(rules)) {
    (void)pattern->FoundIn(message);
    if (event) {
      for (const auto& [name, value] : event->properties) (void)pattern->FoundIn(value);
    }
  }
  auto matcher = udev::Matcher::Parse(rules);
  if (matcher && event) (void)matcher->Admits(*event);
  return 0;
}

}  // namespace kelbix_fuzz

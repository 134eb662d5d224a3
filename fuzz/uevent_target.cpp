/*
 * Parses the input as a uevent message, then writes the event out in both message forms and parses
 * each again, failing when a field changes on the way.
 */
#include "fuzz/input.hpp"
#include "fuzz/targets.hpp"
#include "udev/uevent.hpp"

namespace kelbix_fuzz {
namespace {

bool SameEvent(const udev::Event& a, const udev::Event& b) {
  return a.action == b.action && a.devpath == b.devpath && a.properties == b.properties;
}

}  // namespace

int FuzzUevent(const std::uint8_t* data, std::size_t size) {
  auto event = udev::ParseUevent(AsText(data, size));
  if (!event) return 0;
  Require(!event->devpath.empty(), "a parsed event has no device path");

  // udev's form carries the action and the path as properties.
  udev::Event expected = *event;
  // The input may already hold properties of these names; insert would keep their old values, and
  // the comparison below would then expect those.
  expected.properties.insert_or_assign("ACTION", event->action);
  expected.properties.insert_or_assign("DEVPATH", event->devpath);
  auto again = udev::ParseUevent(udev::FormatUdevMessage(*event));
  Require(again.has_value(), "an event in udev's form does not parse");
  Require(SameEvent(*again, expected), "an event in udev's form parses into another event");

  // The kernel's form needs a path that starts with "/".
  if (event->devpath.starts_with('/')) {
    // Compared with the event itself, not with `expected`: this form must add no properties.
    auto kernel = udev::ParseUevent(udev::FormatKernelMessage(*event));
    Require(kernel.has_value(), "an event in the kernel's form does not parse");
    Require(SameEvent(*kernel, *event), "an event in the kernel's form parses into another event");
  }
  return 0;
}

}  // namespace kelbix_fuzz

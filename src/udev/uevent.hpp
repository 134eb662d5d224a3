// Device events as they arrive on the kernel's uevent netlink protocol, in
// both forms seen there: the kernel's own ("add@/devices/...", then
// KEY=VALUE strings) and the one udev sends again after its rules ran (a
// "libudev" header that locates a block of KEY=VALUE strings). Parsing is a
// pure function of the message bytes, so it is tested and fuzzed on bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace udev {

struct Event {
  std::string action;   // as sent: "add", "remove", ...
  std::string devpath;  // "/devices/..."
  std::map<std::string, std::string, std::less<>> properties;

  // The property's value; the empty text when the event lacks it.
  std::string Property(std::string_view name) const;
};

// The multicast groups of the protocol: the kernel's raw events, and udev's
// events with the properties its rules set.
inline constexpr unsigned kKernelGroup = 1;
inline constexpr unsigned kUdevGroup = 2;

// One whole netlink message. Fails when it is neither form, a property has
// no "=" or an empty name, or the action is not one of add, remove, change,
// move, online, offline, bind, unbind (case ignored).
support::Result<Event> ParseUevent(std::string_view message);

// The message udev would send for `event` (tests, benchmarks, fuzz seeds).
std::string FormatUdevMessage(const Event& event);
// The message the kernel would send for `event`.
std::string FormatKernelMessage(const Event& event);

}  // namespace udev

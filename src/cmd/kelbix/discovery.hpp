// Hot-plug discovery: device events from udev become served peripherals.
// Every receipt printer or cash drawer that is plugged in is registered with
// the cloud once, remembered in kelbix.conf and served on its own queue; the
// remembered ones are served again at start. The listener also owns the
// orderly end of the process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/kelbix/program.hpp"
#include "cmd/kelbix/shutdown.hpp"
#include "peripheral/peripheral.hpp"
#include "support/error.hpp"
#include "udev/matcher.hpp"
#include "udev/monitor.hpp"

namespace app {

// The events the agent acts on: added HID devices and printers, as the
// box's udev rules mark them.
inline constexpr std::string_view kUdevRules =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}}]})";

// The event filter built from kUdevRules (or `rules`); an error reads
// "wrong udev rule syntax, err: ...".
support::Result<udev::Matcher> getUdevMatcher(std::string_view rules = kUdevRules);

// Which unit of its model a device event is (peripheral/unit.hpp), as the
// box's rules tell it: udev's USB serial (ID_SERIAL_SHORT) and port
// (ID_PATH), and the event's sysfs path. All empty for an event that tells
// no unit.
struct UnitSeen {
  std::string serial;
  std::string port;
  std::string devpath;
};

// The unit an event tells.
UnitSeen unitOf(const udev::Event& event);

// Fills a record for the device, gives it its unit's names (nameUnit) and
// puts it among the program's pending peripherals (in place of an earlier
// record with the same key); the first printer plugged in before the box is
// attached is the one the activation slip goes to. False, nothing queued,
// for a drawer that cannot be found (logged), a unit that is not served
// (logged) or kNone (a device of another kind). Drawers are found through
// the program's HID access. `plugIn` tells which plug-in of the device the
// event is (plugInOf), empty when unknown.
bool queueDevice(Program& program, const std::string& vendorId, const std::string& productId,
                 const std::string& name, peripheral::PeripheralKind kind,
                 const std::string& devName, const std::string& plugIn = {},
                 const UnitSeen& seen = {});

// queueDevice, then a pass at once (runPass): a printer's slip comes out and,
// once the box is online, activated and attached, the device is registered
// (unless remembered), remembered and served. Never waits for the cloud:
// what has to wait is taken up by a later pass.
void addDevice(Program& program, const std::string& vendorId, const std::string& productId,
               const std::string& name, peripheral::PeripheralKind kind, const std::string& devName,
               const std::string& plugIn = {}, const UnitSeen& seen = {});

// Registers (unless remembered), remembers and serves each pending
// peripheral once the box is activated and attached. One whose registration
// fails stays pending, its failure logged once per distinct error; gives the
// retry pause while any is left.
std::optional<Pause> servePending(Program& program);

// Queues every peripheral remembered in the configuration as registered, in
// list order, each with the unit that holds its names as it was last seen;
// entries of other forms are skipped. The next pass serves them, and the
// events replayed at start refresh them.
void addRegisteredPeripherals(Program& program);

// Acts on one admitted event: an "add" with usable ids goes to addDevice.
void handleEvent(Program& program, const udev::Event& event);

// Takes events and errors from the monitor, one at a time, and runs each
// pass when it is due, until the monitor stops.
void handleEvents(Program& program, udev::Monitor& monitor);

// Opens and binds the event socket (the process ends with status 1 when it
// cannot) and tells the service manager that the agent has started. Done
// first thing: events that come while the box waits for the network or its
// attachment wait in the socket.
std::unique_ptr<udev::Monitor> openUdevMonitor();

// Starts the monitor, has the signal watcher stop it on the way out, and
// handles events for the rest of the process's life.
[[noreturn]] void listenUdev(Program& program, SignalWatcher& watcher, udev::Monitor& monitor,
                             udev::Matcher matcher);

}  // namespace app

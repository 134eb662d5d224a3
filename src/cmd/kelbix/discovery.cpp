#include "cmd/kelbix/discovery.hpp"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "cmd/kelbix/activation.hpp"
#include "cmd/kelbix/peripherals.hpp"
#include "cmd/kelbix/predicates.hpp"
#include "cmd/kelbix/services.hpp"
#include "cmd/kelbix/shutdown.hpp"
#include "cmd/kelbix/slip_record.hpp"
#include "peripheral/peripheral.hpp"
#include "support/hex.hpp"
#include "support/logger.hpp"
#include "support/quote.hpp"

namespace app {
namespace {

namespace log = support::log;

// USB ids as the box's rules write them. Anything else would register a junk
// peripheral and put outside text into a spooler queue name.
bool IsUsbId(std::string_view id) {
  return id.size() == 4 &&
         std::ranges::all_of(id, [](char c) { return support::HexDigit(c) >= 0; });
}

// The kind an event's DEVICETYPE names, as the box's rules write it: "HID"
// a drawer, "LP" a printer; anything else none.
peripheral::PeripheralKind KindOfDeviceType(std::string_view type) {
  if (type == "HID") return peripheral::PeripheralKind::kDrawer;
  if (type == "LP") return peripheral::PeripheralKind::kPrinter;
  return peripheral::PeripheralKind::kNone;
}

}  // namespace

support::Result<udev::Matcher> getUdevMatcher(std::string_view rules) {
  auto matcher = udev::Matcher::Parse(rules);
  if (!matcher) return support::Fail("wrong udev rule syntax, err: " + matcher.error().message);
  return matcher;
}

UnitSeen unitOf(const udev::Event& event) {
  return {event.Property("ID_SERIAL_SHORT"), event.Property("ID_PATH"), event.devpath};
}

bool queueDevice(Program& program, const std::string& vendorId, const std::string& productId,
                 const std::string& name, peripheral::PeripheralKind kind,
                 const std::string& devName, const std::string& plugIn, const UnitSeen& seen) {
  const kelbix::Config& config = program.config();
  peripheral::Peripheral device;
  device.Hid = program.hooks.hid;
  device.Sysfs = program.hooks.sysfs;
  device.DevPath = seen.devpath;
  device.Unit = {seen.serial, seen.port,
                 !seen.serial.empty() && peripheral::SerialSharedInSysfs(device.Sysfs, seen.devpath,
                                                                         vendorId, productId)};
  switch (kind) {
    case peripheral::PeripheralKind::kDrawer:
      if (auto found = device.SetDeviceHID(config.KelbixId, vendorId, productId, name, devName);
          !found) {
        log::Line(found.error());
        return false;
      }
      break;
    case peripheral::PeripheralKind::kPrinter:
      device.SetDeviceLP(config.KelbixId, vendorId, productId, name);
      device.PrintTimeout = program.print_timeout;
      break;
    case peripheral::PeripheralKind::kNone:
      return false;
  }
  if (!nameUnit(device, program.store)) return false;
  if (device.CanPrint() && program.config().ConnectionString.empty()) {
    program.activation.PrinterPluggedIn(device, plugIn);
  }
  auto& pending = program.pending;
  const auto same = std::ranges::find_if(
      pending, [&](const PendingPeripheral& entry) { return entry.device.Key() == device.Key(); });
  if (same != pending.end()) {
    same->device = std::move(device);
  } else {
    pending.push_back({std::move(device), {}});
  }
  return true;
}

void addDevice(Program& program, const std::string& vendorId, const std::string& productId,
               const std::string& name, peripheral::PeripheralKind kind, const std::string& devName,
               const std::string& plugIn, const UnitSeen& seen) {
  if (queueDevice(program, vendorId, productId, name, kind, devName, plugIn, seen)) {
    runPass(program);
  }
}

std::optional<Pause> servePending(Program& program) {
  const kelbix::Config& config = program.config();
  if (!isActivated(config) || !isConnected(config)) return std::nullopt;
  auto& pending = program.pending;
  for (auto entry = pending.begin(); entry != pending.end();) {
    auto& device = entry->device;
    // The box's id may have come (or changed) since the device was added.
    device.KelbixId = config.KelbixId;
    if (!isRegistered(device, config)) {
      if (auto registered = device.RegisterDevice(config); !registered) {
        if (entry->failures.IsNew(registered.error())) log::Line(registered.error());
        ++entry;
        continue;
      }
      // A failed store is logged; the peripheral is served all the same and
      // stored when its next add event registers it again.
      (void)addPeripheralToConfig(device, program.store);
    }
    program.services.ServePeripheral(config.ConnectionString, std::move(device));
    entry = pending.erase(entry);
  }
  if (pending.empty()) return std::nullopt;
  return program.hooks.pauses.retry;
}

void addRegisteredPeripherals(Program& program) {
  const auto remembered = program.config().Peripherals;
  for (const auto& text : remembered) {
    // An entry of no form this agent writes is read as an older one did:
    // its first eight characters are the ids.
    auto entry = peripheral::ParseListEntry(text);
    if (!entry) {
      const auto ids = peripheral::ParseKey(text);
      if (!ids) continue;
      entry = peripheral::ListEntry{ids->VendorId, ids->ProductId, {}, {}};
    }
    if (entry->Owner) continue;
    // A remembered drawer is one attached now; anything else is a printer.
    const auto kind =
        peripheral::FindDeviceInfo(*program.hooks.hid, entry->VendorId, entry->ProductId)
            ? peripheral::PeripheralKind::kDrawer
            : peripheral::PeripheralKind::kPrinter;
    // The unit that holds the names, as last seen, names the record until
    // its event comes; a model's first unit remembered before units were
    // told apart names none.
    UnitSeen seen;
    if (const auto owner =
            rememberedOwner(program.config(), entry->VendorId, entry->ProductId, entry->Suffix)) {
      seen.serial = owner->Serial;
      seen.port = owner->Port;
    }
    // A drawer of a named unit is reached at its node, which only its event
    // tells: the event replayed at start serves it.
    if (kind == peripheral::PeripheralKind::kDrawer && !seen.port.empty()) continue;
    (void)queueDevice(program, entry->VendorId, entry->ProductId, "", kind, "", {}, seen);
  }
}

void handleEvent(Program& program, const udev::Event& event) {
  if (event.action != "add") return;
  const auto kind = KindOfDeviceType(event.Property("DEVICETYPE"));
  const auto vendor = event.Property("VENDORID");
  const auto product = event.Property("PRODUCTID");
  if (kind != peripheral::PeripheralKind::kNone && !(IsUsbId(vendor) && IsUsbId(product))) {
    log::Printf("Ignoring device %s: VENDORID and PRODUCTID must be four hexadecimal digits",
                support::QuoteText(event.devpath));
    return;
  }
  const auto name = event.Property("MANUFACTURER") + " - " + event.Property("PRODUCT");
  addDevice(program, vendor, product, name, kind, event.Property("DEVNAME"),
            plugInOf(event.devpath, event.Property("USEC_INITIALIZED")), unitOf(event));
}

void handleEvents(Program& program, udev::Monitor& monitor) {
  for (;;) {
    if (program.next_pass && std::chrono::steady_clock::now() >= *program.next_pass) {
      runPass(program);
    }
    auto item = monitor.Next(program.next_pass);
    if (monitor.Stopped()) return;
    if (!item) continue;  // the next pass is due
    if (auto* event = std::get_if<udev::Event>(&*item)) {
      handleEvent(program, *event);
    } else {
      log::Line("Error in netlink udev detection:", std::get<support::Error>(*item));
    }
  }
}

std::unique_ptr<udev::Monitor> openUdevMonitor() {
  auto monitor = udev::Monitor::Open(udev::kUdevGroup);
  if (!monitor) log::FatalLine("Unable to connect to Netlink Kobject UEvent socket");
  // The socket is bound: from now on no add event is missed (they wait in
  // it until listenUdev reads them), so the service manager may take the
  // agent as started and have udev replay the events of devices already
  // plugged in, however long the box then waits for the network or the back
  // office.
  (void)sd_notify(0, "READY=1");
  return std::move(*monitor);
}

void listenUdev(Program& program, SignalWatcher& watcher, udev::Monitor& monitor,
                udev::Matcher matcher) {
  log::Line("Monitoring UEvent kernel message to user-space...");
  monitor.Start(std::move(matcher));
  watcher.OnShutdown([&monitor] { monitor.Stop(); });
  handleEvents(program, monitor);
  // Stopped: the signal watcher is ending the process.
  for (;;) ::pause();
}

}  // namespace app

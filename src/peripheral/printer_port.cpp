// The printer's side of a status request: the USB bus in sysfs tells whether
// the printer is there and who has it; the kernel's printer driver (usblp)
// reads its port status.
#include <fcntl.h>
#include <linux/lp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "peripheral/printer_status.hpp"
#include "support/unique_fd.hpp"

namespace peripheral {
namespace {

namespace fs = std::filesystem;
using Source = PortReading::Source;

// The first line of a sysfs attribute, or "" when there is none.
std::string Attribute(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

bool SameId(const std::string& attribute, std::string_view id) {
  return attribute.size() == id.size() &&
         std::equal(attribute.begin(), attribute.end(), id.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// The printer-class interfaces of the USB devices with these ids, in name
// order (the same printer first every time).
std::vector<fs::path> PrinterInterfaces(const fs::path& sysfs, std::string_view vendor_id,
                                        std::string_view product_id) {
  const fs::path bus = sysfs / "bus/usb/devices";
  std::vector<std::string> devices;
  std::vector<std::string> interfaces;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(bus, error)) {
    std::string name = entry.path().filename();
    if (name.find(':') != std::string::npos) {
      interfaces.push_back(std::move(name));
    } else if (SameId(Attribute(entry.path() / "idVendor"), vendor_id) &&
               SameId(Attribute(entry.path() / "idProduct"), product_id)) {
      devices.push_back(std::move(name));
    }
  }
  std::ranges::sort(interfaces);
  std::vector<fs::path> found;
  for (const auto& interface : interfaces) {
    const auto device = interface.substr(0, interface.find(':'));
    if (std::ranges::find(devices, device) == devices.end()) continue;
    if (Attribute(bus / interface / "bInterfaceClass") == "07") found.push_back(bus / interface);
  }
  return found;
}

// The device node of the driver's printer under the interface, from its
// uevent's DEVNAME (e.g. usb/lp0).
std::optional<fs::path> DriverNode(const fs::path& interface, const fs::path& dev) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(interface / "usbmisc", error)) {
    std::ifstream uevent(entry.path() / "uevent");
    for (std::string line; std::getline(uevent, line);) {
      if (line.starts_with("DEVNAME=")) return dev / line.substr(8);
    }
  }
  return std::nullopt;
}

PortReading ReadThroughDriver(const fs::path& node) {
  // Non-blocking: the driver allows one opener at a time and says EBUSY
  // rather than wait.
  support::UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // Gone (the backend just took it) or in use: the printer is busy.
    if (errno == ENOENT || errno == ENODEV || errno == EBUSY) return {Source::kHeld};
    return {Source::kUnknown};
  }
  int status = 0;
  if (::ioctl(fd.get(), LPGETSTATUS, &status) != 0) {
    return {errno == ENODEV ? Source::kHeld : Source::kUnknown};
  }
  return {Source::kPort, static_cast<std::uint8_t>(status)};
}

}  // namespace

PortReading ReadPrinterPort(std::string_view vendor_id, std::string_view product_id,
                            const fs::path& sysfs, const fs::path& dev) {
  const auto interfaces = PrinterInterfaces(sysfs, vendor_id, product_id);
  if (interfaces.empty()) return {Source::kUnplugged};
  const fs::path& interface = interfaces.front();
  std::error_code error;
  const std::string driver = fs::read_symlink(interface / "driver", error).filename();
  // usbfs: a program (the spooler's USB backend) has claimed the interface.
  if (driver == "usbfs") return {Source::kHeld};
  if (driver != "usblp") return {Source::kUnknown};
  auto node = DriverNode(interface, dev);
  if (!node) return {Source::kHeld};  // bound a moment ago, its node still to come
  return ReadThroughDriver(*node);
}

}  // namespace peripheral

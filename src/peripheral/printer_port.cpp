// The printer's side of a status request: the USB bus in sysfs tells whether
// the printer is there and who has it; the kernel's printer driver (usblp)
// reads its port status, and carries ESC/POS real-time status requests to a
// printer that says it speaks ESC/POS.
#include <fcntl.h>
#include <linux/lp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "peripheral/printer_status.hpp"
#include "peripheral/sysfs.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace peripheral {
namespace {

namespace fs = std::filesystem;
using Source = PortReading::Source;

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
    } else if (support::EqualsIgnoringCase(SysfsAttribute(entry.path() / "idVendor"), vendor_id) &&
               support::EqualsIgnoringCase(SysfsAttribute(entry.path() / "idProduct"),
                                           product_id)) {
      devices.push_back(std::move(name));
    }
  }
  std::ranges::sort(interfaces);
  std::vector<fs::path> found;
  for (const auto& interface : interfaces) {
    const auto device = interface.substr(0, interface.find(':'));
    if (std::ranges::find(devices, device) == devices.end()) continue;
    if (SysfsAttribute(bus / interface / "bInterfaceClass") == "07")
      found.push_back(bus / interface);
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

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Whether the printer's IEEE 1284 device id names ESC/POS among its command
// sets ("CMD:ESC/POS;" or "COMMAND SET:..."). Another printer could print a
// real-time status request as text, so it is sent none.
bool SpeaksEscPos(const fs::path& interface) {
  const std::string id = SysfsAttribute(interface / "ieee1284_id");
  std::size_t start = 0;
  while (start < id.size()) {
    std::size_t end = id.find(';', start);
    if (end == std::string::npos) end = id.size();
    const std::string field = id.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = std::string_view(field).substr(0, colon);
    if ((support::EqualsIgnoringCase(key, "CMD") ||
         support::EqualsIgnoringCase(key, "COMMAND SET")) &&
        Upper(field.substr(colon + 1)).find("ESC") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// ESC/POS DLE EOT 2 (offline cause) and DLE EOT 4 (roll paper sensor). The
// printer answers each with one byte whose bits 1 and 4 are set and bits 0
// and 7 clear, at once, even in the middle of a job.
constexpr std::array<std::uint8_t, 6> kRealTimeRequests{0x10, 0x04, 0x02, 0x10, 0x04, 0x04};
constexpr std::uint8_t kAnswerMask = 0x93;
constexpr std::uint8_t kAnswerBits = 0x12;
constexpr std::uint8_t kCoverOpen = 0x04;     // of the offline cause
constexpr std::uint8_t kPaperNearEnd = 0x0c;  // of the roll paper sensor
// A printer that does not answer costs a status request this much.
constexpr std::chrono::milliseconds kAnswerWait{300};

}  // namespace

void askRealTimeStatus(int fd, PortReading& reading) {
  // An answer that came too late for an earlier request must not pass for
  // this one's.
  std::array<std::uint8_t, 64> stale{};
  while (::read(fd, stale.data(), stale.size()) > 0) {
  }
  if (::write(fd, kRealTimeRequests.data(), kRealTimeRequests.size()) !=
      static_cast<ssize_t>(kRealTimeRequests.size())) {
    return;
  }
  std::array<std::uint8_t, 2> answers{};
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (got < answers.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, answers.data() + got, answers.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EAGAIN) {
      break;  // a printer that sends nothing back (unidirectional)
    }
  }
  const auto valid = [](std::uint8_t answer) { return (answer & kAnswerMask) == kAnswerBits; };
  if (got >= 1 && valid(answers[0])) reading.cover_open = (answers[0] & kCoverOpen) != 0;
  if (got >= 2 && valid(answers[1])) reading.paper_near_end = (answers[1] & kPaperNearEnd) != 0;
}

namespace {

PortReading ReadThroughDriver(const fs::path& node, bool escpos) {
  // Non-blocking: the driver allows one opener at a time and says EBUSY
  // rather than wait. Written to only for real-time status requests.
  const int flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  support::UniqueFd fd(::open(node.c_str(), (escpos ? O_RDWR : O_RDONLY) | flags));
  if (!fd && escpos && errno == EACCES) {
    escpos = false;
    fd.reset(::open(node.c_str(), O_RDONLY | flags));
  }
  if (!fd) {
    // Gone (the backend just took it) or in use: the printer is busy.
    if (errno == ENOENT || errno == ENODEV || errno == EBUSY) return {Source::kHeld};
    return {Source::kUnknown};
  }
  int status = 0;
  if (::ioctl(fd.get(), LPGETSTATUS, &status) != 0) {
    return {errno == ENODEV ? Source::kHeld : Source::kUnknown};
  }
  PortReading reading{Source::kPort, static_cast<std::uint8_t>(status)};
  if (escpos) askRealTimeStatus(fd.get(), reading);
  return reading;
}

}  // namespace

PortReading readPrinterPort(std::string_view vendor_id, std::string_view product_id,
                            const fs::path& sysfs, const fs::path& dev, PrinterUnit unit) {
  std::error_code error;
  fs::path interface;
  if (!unit.devpath.empty()) {
    interface = SysfsPath(sysfs, unit.devpath);
    if (!fs::exists(interface / "bInterfaceClass", error)) return {Source::kUnplugged};
  } else {
    const auto interfaces = PrinterInterfaces(sysfs, vendor_id, product_id);
    // An interface "1-1:1.0" is of the device "1-1" beside it.
    const auto found = std::ranges::find_if(interfaces, [&](const fs::path& candidate) {
      const std::string name = candidate.filename();
      return unit.serial.empty() ||
             SysfsAttribute(candidate.parent_path() / name.substr(0, name.find(':')) / "serial") ==
                 unit.serial;
    });
    if (found == interfaces.end()) return {Source::kUnplugged};
    interface = *found;
  }
  const std::string driver = fs::read_symlink(interface / "driver", error).filename();
  // usbfs: a program (the spooler's USB backend) has claimed the interface.
  if (driver == "usbfs") return {Source::kHeld};
  if (driver != "usblp") return {Source::kUnknown};
  auto node = DriverNode(interface, dev);
  if (!node) return {Source::kHeld};  // bound a moment ago, its node still to come
  return ReadThroughDriver(*node, SpeaksEscPos(interface));
}

}  // namespace peripheral

// The cash drawer: found by its USB ids on every request, opened with one
// output report, asked for its state by reading one input report.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "peripheral/hid.hpp"
#include "peripheral/peripheral.hpp"
#include "support/hex.hpp"
#include "support/logger.hpp"
#include "support/quote.hpp"

namespace peripheral {
namespace {

using namespace std::chrono_literals;

// The output report that fires the drawer's solenoid, set at build time
// (KELBIX_DRAWER_OPEN_COMMAND, hexadecimal) for drawer models that want
// another one.
constexpr std::string_view kOpenCommandHex = KELBIX_DRAWER_OPEN_COMMAND;

static_assert(!kOpenCommandHex.empty() && support::DecodeHex(kOpenCommandHex),
              "KELBIX_DRAWER_OPEN_COMMAND must be bytes in hexadecimal, two digits each");

consteval auto DecodeOpenCommand() {
  const auto decoded = support::DecodeHex(kOpenCommandHex);
  std::array<std::uint8_t, kOpenCommandHex.size() / 2> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>((*decoded)[i]);
  }
  return bytes;
}
constexpr auto kOpenCommand = DecodeOpenCommand();

// A drawer that never sends its state must not hold its queue for ever.
constexpr auto kStatusReadTimeout = 1000ms;

constexpr std::uint8_t kStateClosed = 0x00;
constexpr std::uint8_t kStateOpen = 0x80;
// What the state buffer holds before the read: no drawer reports it, so a
// read that fails or delivers nothing leaves an unknown state.
constexpr std::uint8_t kStateNotRead = 0x01;

// Ids are unsigned 16-bit numbers in hexadecimal, without prefix or sign.
support::Result<std::uint16_t> ParseHidId(const std::string& text) {
  const auto invalid = [&text](const char* why) {
    return support::Fail("invalid HID id " + support::QuoteText(text) + ": " + why);
  };
  if (text.empty()) return invalid("empty");
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = support::HexDigit(c);
    if (digit < 0) return invalid("not hexadecimal");
    value = value * 16 + static_cast<std::uint32_t>(digit);
    value = std::min<std::uint32_t>(value, 0x10000);  // enough to tell "too large"
  }
  if (value > 0xFFFF) return invalid("larger than ffff");
  return static_cast<std::uint16_t>(value);
}

// The attached HID devices with the ids written in hexadecimal.
support::Result<std::vector<HidDeviceInfo>> EnumerateHid(HidAccess& hid,
                                                         const std::string& vendorId,
                                                         const std::string& productId) {
  auto vendor = ParseHidId(vendorId);
  if (!vendor) return std::unexpected(vendor.error());
  auto product = ParseHidId(productId);
  if (!product) return std::unexpected(product.error());
  return hid.Enumerate(*vendor, *product);
}

std::string Hex4(std::uint16_t value) {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
  return text;
}

// One line for the log: device texts are quoted, so none can break it.
std::string DescribeHidDevices(const std::vector<HidDeviceInfo>& devices) {
  std::string line = "[";
  for (const auto& device : devices) {
    if (line.size() > 1) line += " ";
    line += "{path=" + support::QuoteText(device.Path) + " vendor=" + Hex4(device.VendorId) +
            " product=" + Hex4(device.ProductId) + " release=" + Hex4(device.ReleaseNumber) +
            " serial=" + support::QuoteText(device.SerialNumber) +
            " manufacturer=" + support::QuoteText(device.Manufacturer) +
            " name=" + support::QuoteText(device.Product) +
            " usage_page=" + Hex4(device.UsagePage) + " usage=" + Hex4(device.Usage) +
            " interface=" + std::to_string(device.InterfaceNumber) + "}";
  }
  return line + "]";
}

using Reply = std::pair<std::string, support::Status>;

Reply Failed(support::Error error) { return {"", std::unexpected(std::move(error))}; }

// Finds and opens the drawer of the record, logging why when it cannot.
support::Result<std::unique_ptr<HidDevice>> OpenDrawer(const Peripheral& drawer) {
  auto device = FindDeviceInfo(*drawer.Hid, drawer.VendorId, drawer.ProductId,
                               drawer.Unit.Known() ? drawer.DevName : "");
  if (!device) {
    support::log::Line("Finding HID error: ", device.error());
    return std::unexpected(device.error());
  }
  auto opened = drawer.Hid->Open(*device);
  if (!opened) {
    support::log::Line("Open error: ", opened.error());
    return std::unexpected(opened.error());
  }
  return opened;
}

}  // namespace

std::span<const std::uint8_t> DrawerOpenCommand() { return kOpenCommand; }

// A drawer whose node is known is opened there only: with several drawers of
// one model, another one's would open the wrong drawer.
support::Result<HidDeviceInfo> FindDeviceInfo(HidAccess& hid, const std::string& vendorId,
                                              const std::string& productId,
                                              const std::string& path) {
  auto devices = EnumerateHid(hid, vendorId, productId);
  if (!devices) return std::unexpected(devices.error());
  const auto found = std::ranges::find_if(
      *devices, [&](const HidDeviceInfo& device) { return path.empty() || device.Path == path; });
  if (found == devices->end()) return support::Fail("can't find hid. vendor id: " + vendorId);
  return std::move(*found);
}

support::Status Peripheral::SetDeviceHID(apispec::KelbixId kelbixId, const std::string& vendorId,
                                         const std::string& productId, const std::string& name,
                                         const std::string& devName) {
  auto devices = EnumerateHid(*Hid, vendorId, productId);
  if (!devices) return std::unexpected(devices.error());
  support::log::Line("HID devices found:", DescribeHidDevices(*devices));
  const auto found = std::ranges::find_if(*devices, [&](const HidDeviceInfo& device) {
    return !Unit.Known() || device.Path == devName;
  });
  if (found == devices->end()) return support::Fail("device not found");
  Device = std::move(*found);
  DevName = devName;
  setKind(kelbixId, vendorId, productId, name, PeripheralKind::kDrawer);
  return {};
}

std::pair<std::string, support::Status> Peripheral::CashDrawerOpen(const std::string&) const {
  auto device = OpenDrawer(*this);
  if (!device) return Failed(device.error());
  auto written = (*device)->Write(kOpenCommand);
  if (!written) {
    support::log::Line("Write failed:", written.error());
    return Failed(written.error());
  }
  support::log::Printf("Written %d bytes\n", *written);
  return {"OK", {}};
}

std::pair<std::string, support::Status> Peripheral::CashDrawerStatus(const std::string&) const {
  auto device = OpenDrawer(*this);
  if (!device) return Failed(device.error());
  // No request is sent first: the drawer reports its state by itself.
  std::array<std::uint8_t, 1> state{kStateNotRead};
  if (auto read = (*device)->Read(state, kStatusReadTimeout); !read) {
    support::log::Line("Unable to read status: ", read.error());
  }
  switch (state[0]) {
    case kStateClosed:
      return {"closed", {}};
    case kStateOpen:
      return {"open", {}};
    default:
      return Failed({"unknown status"});
  }
}

}  // namespace peripheral

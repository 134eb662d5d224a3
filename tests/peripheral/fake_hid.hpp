// This machine's kernel has no uhid, so no virtual HID device can be made for
// the drawer tests: the drawer is this fake behind the HID interface, handed
// to the records (Peripheral::Hid) and lookups under test. It records what
// the code under test asks of it and scripts what a read gives or which step
// fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peripheral/hid.hpp"

namespace peripheral::fake {

class FakeHid final : public HidAccess {
 public:
  // What the next requests meet.
  struct Script {
    std::optional<std::string> open_error;
    std::optional<std::string> write_error;
    std::optional<std::string> read_error;
    // The state byte a read delivers; none: the read times out empty.
    std::optional<std::uint8_t> state;
  };

  FakeHid() = default;
  FakeHid(const FakeHid&) = delete;
  FakeHid& operator=(const FakeHid&) = delete;

  // The attached devices, in enumeration order.
  std::vector<HidDeviceInfo> devices;
  Script script;

  // What happened.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> enumerated;
  std::vector<std::string> opened;  // device paths
  int closed = 0;
  std::vector<std::vector<std::uint8_t>> writes;
  std::vector<std::chrono::milliseconds> read_timeouts;

  std::vector<HidDeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    enumerated.emplace_back(vendorId, productId);
    std::vector<HidDeviceInfo> found;
    for (const auto& device : devices) {
      if (device.VendorId == vendorId && device.ProductId == productId) found.push_back(device);
    }
    return found;
  }

  support::Result<std::unique_ptr<HidDevice>> Open(const HidDeviceInfo& device) override {
    if (script.open_error) return support::Fail(*script.open_error);
    opened.push_back(device.Path);
    return std::make_unique<Device>(*this);
  }

  int StillOpen() const { return static_cast<int>(opened.size()) - closed; }

 private:
  class Device final : public HidDevice {
   public:
    explicit Device(FakeHid& hid) : hid_(hid) {}
    ~Device() override { ++hid_.closed; }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    support::Result<std::size_t> Write(std::span<const std::uint8_t> report) override {
      if (hid_.script.write_error) return support::Fail(*hid_.script.write_error);
      hid_.writes.emplace_back(report.begin(), report.end());
      return report.size();
    }

    support::Result<std::size_t> Read(std::span<std::uint8_t> buffer,
                                      std::chrono::milliseconds timeout) override {
      hid_.read_timeouts.push_back(timeout);
      if (hid_.script.read_error) return support::Fail(*hid_.script.read_error);
      if (!hid_.script.state || buffer.empty()) return 0;
      buffer[0] = *hid_.script.state;
      return 1;
    }

   private:
    FakeHid& hid_;
  };
};

// A drawer as enumeration describes it.
inline HidDeviceInfo DrawerDevice(std::string path, std::uint16_t vendorId = 0x04b8,
                                  std::uint16_t productId = 0x0e28) {
  HidDeviceInfo device;
  device.Path = std::move(path);
  device.VendorId = vendorId;
  device.ProductId = productId;
  device.Product = "Cash Drawer";
  return device;
}

}  // namespace peripheral::fake

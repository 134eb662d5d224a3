// HID device access by vendor and product id, as the cash drawer needs it.
// The drawer logic only sees this interface, handed to it in the record, so
// it can be tested without a device; the system's implementation is hidapi
// on hidraw (hidapi_access.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "peripheral/peripheral.hpp"
#include "support/error.hpp"

namespace peripheral {

// An open HID device, closed when destroyed.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Sends one output report: the first byte is the report number, 0 for a
  // device without numbered reports. Gives the count of bytes written.
  virtual support::Result<std::size_t> Write(std::span<const std::uint8_t> report) = 0;
  // Reads the next input report into `buffer` (cut to its size), waiting at
  // most `timeout` for one. Gives the count of bytes read: 0 when none came.
  virtual support::Result<std::size_t> Read(std::span<std::uint8_t> buffer,
                                            std::chrono::milliseconds timeout) = 0;
};

class HidAccess {
 public:
  virtual ~HidAccess() = default;
  // The attached HID devices with exactly these ids, possibly none.
  virtual std::vector<HidDeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) = 0;
  virtual support::Result<std::unique_ptr<HidDevice>> Open(const HidDeviceInfo& device) = 0;
};

}  // namespace peripheral

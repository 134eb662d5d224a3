// HID access through hidapi's hidraw backend: SystemHidAccess()
// (peripheral.hpp), the process's one. hidapi is set up on first use and
// shut down when the process ends, once each.
#pragma once

#include <hidapi.h>

#include <cstdint>
#include <vector>

#include "peripheral/hid.hpp"

namespace peripheral {

namespace detail {
// The descriptions in hidapi's enumeration list whose ids are exactly these.
// hidapi reads a zero id as "any", which must not let a drawer record with
// id 0000 reach some other device.
std::vector<HidDeviceInfo> describeMatching(const hid_device_info* list, std::uint16_t vendorId,
                                            std::uint16_t productId);
}  // namespace detail

}  // namespace peripheral

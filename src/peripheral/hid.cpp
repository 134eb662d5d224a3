/*
 * One atomic pointer, not owned here, overrides the system's HID access; null restores it.
 */
#include "peripheral/hid.hpp"

#include <atomic>

#include "peripheral/hidapi_access.hpp"

namespace peripheral {
namespace {
std::atomic<HidAccess*> installed{nullptr};
}  // namespace

HidAccess& hidAccess() {
  HidAccess* access = installed.load();
  return access != nullptr ? *access : SystemHidAccess();
}

// Returns the previous override, null if none.
HidAccess* SetHidAccess(HidAccess* access) { return installed.exchange(access); }

}  // namespace peripheral

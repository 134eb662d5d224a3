#include "peripheral/hidapi_access.hpp"

#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "support/logger.hpp"

namespace peripheral {
namespace {

// hidapi's texts are wide strings (UTF-32 here); the rest of the agent
// speaks UTF-8. Anything that is not a character becomes U+FFFD.
std::string Utf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ErrorText(hid_device* device, const char* fallback) {
  std::string text = Utf8(hid_error(device));
  return text.empty() ? fallback : text;
}

using DeviceHandle = std::unique_ptr<hid_device, decltype(&hid_close)>;
using EnumerationList = std::unique_ptr<hid_device_info, decltype(&hid_free_enumeration)>;

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(DeviceHandle handle) : handle_(std::move(handle)) {}

  support::Result<std::size_t> Write(std::span<const std::uint8_t> report) override {
    const int written = hid_write(handle_.get(), report.data(), report.size());
    if (written < 0) return support::Fail(ErrorText(handle_.get(), "hid_write failed"));
    return static_cast<std::size_t>(written);
  }

  support::Result<std::size_t> Read(std::span<std::uint8_t> buffer,
                                    std::chrono::milliseconds timeout) override {
    const auto millis =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
    const int read = hid_read_timeout(handle_.get(), buffer.data(), buffer.size(), millis);
    if (read < 0) return support::Fail(ErrorText(handle_.get(), "hid_read failed"));
    return static_cast<std::size_t>(read);
  }

 private:
  DeviceHandle handle_;
};

// hidapi keeps the error of its last enumeration or open in one global, so
// those calls, and the reading of that error, take turns. Calls on an open
// device keep their errors with the device and need no lock.
class HidapiAccess final : public HidAccess {
 public:
  HidapiAccess() = default;
  ~HidapiAccess() override {
    std::lock_guard lock(mutex_);
    if (set_up_) hid_exit();
  }
  HidapiAccess(const HidapiAccess&) = delete;
  HidapiAccess& operator=(const HidapiAccess&) = delete;

  std::vector<HidDeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    std::lock_guard lock(mutex_);
    SetUp();
    EnumerationList list(hid_enumerate(vendorId, productId), &hid_free_enumeration);
    return detail::describeMatching(list.get(), vendorId, productId);
  }

  support::Result<std::unique_ptr<HidDevice>> Open(const HidDeviceInfo& device) override {
    std::lock_guard lock(mutex_);
    SetUp();
    DeviceHandle handle(hid_open_path(device.Path.c_str()), &hid_close);
    if (!handle) return support::Fail(ErrorText(nullptr, "hid_open_path failed"));
    return std::make_unique<HidapiDevice>(std::move(handle));
  }

 private:
  // Every record names this access from its creation, printers too (some
  // at static initialisation): hidapi is set up by the first call that
  // needs it, with the lock held.
  void SetUp() {
    if (set_up_) return;
    set_up_ = true;
    if (hid_init() != 0) {
      support::log::Line("HID access could not be set up:", ErrorText(nullptr, "hid_init failed"));
    }
  }

  std::mutex mutex_;
  bool set_up_ = false;
};

}  // namespace

namespace detail {

std::vector<HidDeviceInfo> describeMatching(const hid_device_info* list, std::uint16_t vendorId,
                                            std::uint16_t productId) {
  std::vector<HidDeviceInfo> found;
  for (const hid_device_info* info = list; info != nullptr; info = info->next) {
    if (info->vendor_id != vendorId || info->product_id != productId) continue;
    found.push_back(HidDeviceInfo{
        .Path = info->path != nullptr ? info->path : "",
        .VendorId = info->vendor_id,
        .ProductId = info->product_id,
        .ReleaseNumber = info->release_number,
        .SerialNumber = Utf8(info->serial_number),
        .Manufacturer = Utf8(info->manufacturer_string),
        .Product = Utf8(info->product_string),
        .UsagePage = info->usage_page,
        .Usage = info->usage,
        .InterfaceNumber = info->interface_number,
    });
  }
  return found;
}

}  // namespace detail

HidAccess& SystemHidAccess() {
  static HidapiAccess access;
  return access;
}

}  // namespace peripheral

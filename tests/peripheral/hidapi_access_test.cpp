// hidapi's hidraw backend on this machine, which has no HID device with the
// ids asked for, and its enumeration list read into descriptions.
#include "peripheral/hidapi_access.hpp"

#include <gtest/gtest.h>

#include <string>

#include "peripheral/peripheral.hpp"
#include "testing/log_capture.hpp"

namespace peripheral {
namespace {

TEST(HidapiAccess, FindsNoDeviceWithIdsNoDeviceCarries) {
  // Zero ids mean "any device" to hidapi; nothing real carries them.
  testing_support::LogCapture log;
  auto found = FindDeviceInfo(SystemHidAccess(), "0000", "0000");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "can't find hid. vendor id: 0000");

  // Hid is not set here, unlike in the tests with the fake. The ids are valid hexadecimal, so the
  // request gets past parsing and fails in the lookup.
  Peripheral drawer;
  drawer.VendorId = "fffe";
  drawer.ProductId = "0e28";
  drawer.Kind = PeripheralKind::kDrawer;
  auto [reply, error] = drawer.Action("open");
  EXPECT_EQ(reply, "");
  EXPECT_FALSE(error);
  EXPECT_EQ(log.Count("Finding HID error:  can't find hid. vendor id: fffe\n"), 1) << log.records();
}

TEST(HidapiAccess, KeepsOnlyDevicesWithExactlyTheIdsAndReadsTheirTexts) {
  hid_device_info third{};
  third.path = const_cast<char*>("/dev/hidraw7");
  third.vendor_id = 0x04b8;
  third.product_id = 0x0e28;
  third.release_number = 0x0100;
  third.serial_number = const_cast<wchar_t*>(L"S3-423");
  // Covers one character that takes two bytes in UTF-8 (U+00E9 becomes c3 a9) and one that takes
  // four (U+1F4B0 becomes f0 9f 92 b0). The null product text below must come out as an empty
  // string.
  third.manufacturer_string = const_cast<wchar_t*>(L"Caisse \u00e9tage \U0001F4B0");
  third.product_string = nullptr;
  third.usage_page = 0xff00;
  third.usage = 1;
  third.interface_number = 2;
  // The list is built from its tail, each entry copied from the one after it. A copy also takes
  // over the next pointer, so each must be relinked; otherwise `first` would point straight at
  // `third` and skip `second`.
  hid_device_info second = third;
  second.path = const_cast<char*>("/dev/hidraw5");
  second.product_id = 0x0000;
  second.next = &third;
  hid_device_info first = second;
  first.path = const_cast<char*>("/dev/hidraw4");
  first.vendor_id = 0x0000;
  first.product_id = 0x0e28;
  first.next = &second;

  // The first entry matches only by product and the second only by vendor, each with zero for the
  // other id, so one match of three proves that both ids are compared.
  auto found = detail::describeMatching(&first, 0x04b8, 0x0e28);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, "/dev/hidraw7");
  EXPECT_EQ(found[0].VendorId, 0x04b8);
  EXPECT_EQ(found[0].ProductId, 0x0e28);
  EXPECT_EQ(found[0].ReleaseNumber, 0x0100);
  EXPECT_EQ(found[0].SerialNumber, "S3-423");
  EXPECT_EQ(found[0].Manufacturer, "Caisse \xc3\xa9tage \xf0\x9f\x92\xb0");
  EXPECT_EQ(found[0].Product, "");
  EXPECT_EQ(found[0].UsagePage, 0xff00);
  EXPECT_EQ(found[0].Usage, 1);
  EXPECT_EQ(found[0].InterfaceNumber, 2);

  // Zero is compared like any other number: no entry has both ids zero, so nothing matches. A null
  // list is simply empty.
  EXPECT_TRUE(detail::describeMatching(&first, 0x0000, 0x0000).empty());
  EXPECT_TRUE(detail::describeMatching(nullptr, 0x04b8, 0x0e28).empty());
}

}  // namespace
}  // namespace peripheral

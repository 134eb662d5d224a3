// Which operation a request of a peripheral's queue reaches. The drawer is
// the fake HID device of fake_hid.hpp; a printer's requests are covered with
// the real spooler in printing_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "fake_hid.hpp"
#include "peripheral/peripheral.hpp"
#include "testing/log_capture.hpp"

namespace peripheral {
namespace {

using fake::DrawerDevice;
using fake::FakeHid;

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    hid_.devices = {DrawerDevice("/dev/hidraw2")};
    hid_.script.state = 0x80;
  }

  // Asks `record` and expects an empty reply, no error, and no device touched.
  void ExpectIgnored(const Peripheral& record, const std::string& request) {
    SCOPED_TRACE(::testing::PrintToString(request));
    auto [reply, error] = record.Action(request);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(error);
    EXPECT_TRUE(hid_.enumerated.empty());
  }

  // A drawer record reached through the fake.
  Peripheral Drawer() {
    Peripheral drawer;
    drawer.VendorId = "04b8";
    drawer.ProductId = "0e28";
    drawer.Kind = PeripheralKind::kDrawer;
    drawer.Hid = &hid_;
    return drawer;
  }

  testing_support::LogCapture log_;
  FakeHid hid_;
};

TEST_F(Dispatch, ADrawerTakesExactlyOpenAndStatus) {
  const Peripheral drawer = Drawer();
  EXPECT_EQ(drawer.Action("open").first, "OK");
  EXPECT_EQ(hid_.writes.size(), 1u);
  EXPECT_EQ(drawer.Action("status").first, "open");
  EXPECT_EQ(hid_.read_timeouts.size(), 1u);

  hid_.enumerated.clear();
  for (const char* request : {"open\n", "OPEN", "status\n", "Status", " open", "", "version"}) {
    ExpectIgnored(drawer, request);
  }
  EXPECT_EQ(hid_.writes.size(), 1u);
}

TEST_F(Dispatch, ARecordOfNoKindAnswersEverythingEmpty) {
  Peripheral neither = Drawer();
  neither.Kind = PeripheralKind::kNone;
  for (const char* request : {"open", "status", "hello", ""}) ExpectIgnored(neither, request);
  EXPECT_EQ(neither.PrinterStatus(), std::nullopt);
  Peripheral blank;
  blank.Hid = &hid_;
  ExpectIgnored(blank, "open");
}

}  // namespace
}  // namespace peripheral

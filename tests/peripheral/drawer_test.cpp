// The cash drawer logic against a fake HID device (see fake_hid.hpp).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_hid.hpp"
#include "peripheral/peripheral.hpp"
#include "testing/log_capture.hpp"

namespace peripheral {
namespace {

using namespace std::chrono_literals;
using fake::DrawerDevice;
using fake::FakeHid;
using testing_support::LogCapture;

// Fills the fields directly instead of calling SetDeviceHID, so the fake has recorded no
// enumeration yet and Device stays as constructed; a request made on the record has to find the
// device by its ids. The record keeps a pointer to `hid`, which must therefore outlive it.
Peripheral DrawerRecord(HidAccess& hid, const std::string& vendorId = "04b8",
                        const std::string& productId = "0e28") {
  Peripheral drawer;
  drawer.Hid = &hid;
  drawer.KelbixId = 7;
  drawer.VendorId = vendorId;
  drawer.ProductId = productId;
  drawer.Kind = PeripheralKind::kDrawer;
  return drawer;
}

// Copied into a vector because the fake keeps each write as a vector of bytes, so the two compare
// directly.
std::vector<std::uint8_t> OpenCommand() {
  auto command = DrawerOpenCommand();
  return {command.begin(), command.end()};
}

struct IdCase {
  const char* vendor;
  const char* product;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> parsed;  // none: a parse error
};

// Runs each pair of ids through both FindDeviceInfo and SetDeviceHID, which must accept and refuse
// the same texts. The range is judged by value, not by length: "00004b8" has seven digits but is
// still 0x04b8, while "10000" is 0x10000, one above the largest sixteen-bit number.
TEST(DrawerIds, AreHexadecimalSixteenBitNumbers) {
  const IdCase cases[] = {
      {"04b8", "0e28", std::pair{0x04b8, 0x0e28}},
      {"04B8", "0E28", std::pair{0x04b8, 0x0e28}},
      {"ffff", "0", std::pair{0xffff, 0x0000}},
      {"00004b8", "e28", std::pair{0x04b8, 0x0e28}},
      {"0x04b8", "0e28", std::nullopt},
      {"", "0e28", std::nullopt},
      {"10000", "0e28", std::nullopt},
      // Longer ids that would be an attached drawer's if cut to 16 or 32 bits.
      {"104b8", "0e28", std::nullopt},
      {"04b8", "10e28", std::nullopt},
      {"1000004b8", "0e28", std::nullopt},
      {"04b8", "100000e28", std::nullopt},
      {"-4b8", "0e28", std::nullopt},
      {"+4b8", "0e28", std::nullopt},
      {" 4b8", "0e28", std::nullopt},
      {"04b8", "0e2g", std::nullopt},
      {"04b8", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + "/" + c.product);
    FakeHid hid;
    // Both devices are attached in each case, so an accepted pair has something to find ("ffff"
    // and "0" reach the second), and a refused one would wrongly succeed if its digits were cut:
    // 0x1000004b8 reduced to 32 bits is 0x04b8.
    hid.devices = {DrawerDevice("/dev/hidraw3", 0x04b8, 0x0e28),
                   DrawerDevice("/dev/hidraw4", 0xffff, 0x0000)};
    auto found = FindDeviceInfo(hid, c.vendor, c.product);
    Peripheral record;
    record.Hid = &hid;
    // The record names no unit, so the device name, which matches neither fake path, does not stop
    // the lookup by ids.
    auto set = record.SetDeviceHID(7, c.vendor, c.product, "Drawer", "/dev/usb/hiddev0");
    if (c.parsed) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(found->VendorId, c.parsed->first);
      EXPECT_EQ(found->ProductId, c.parsed->second);
      EXPECT_TRUE(set);
      // One enumeration comes from FindDeviceInfo and one from SetDeviceHID, each with the parsed
      // numbers.
      EXPECT_EQ(hid.enumerated, (std::vector{*c.parsed, *c.parsed}));
    } else {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().message.find("invalid HID id"), std::string::npos);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message, found.error().message);
      // A refused id leaves the fresh record without a kind, and the ids are rejected before the
      // HID layer is asked for anything.
      EXPECT_EQ(record.Kind, PeripheralKind::kNone);
      EXPECT_TRUE(hid.enumerated.empty());
    }
  }
}

TEST(DrawerIds, AParseErrorQuotesTheIdSoItCannotBreakTheLogLine) {
  FakeHid hid;
  auto found = FindDeviceInfo(hid, "04b8\nforged record", "0e28");
  ASSERT_FALSE(found);
  // The newline in the id comes back as a backslash followed by an n, so the message stays on one
  // line.
  EXPECT_EQ(found.error().message, "invalid HID id \"04b8\\nforged record\": not hexadecimal");
}

TEST(FindDeviceInfo, GivesTheFirstDeviceWithTheIdsOrNamesTheVendorIdAsPassed) {
  FakeHid hid;
  // The ids parse, but nothing is attached. The message must keep the capitals of "04B8" rather
  // than print the parsed number again.
  auto none = FindDeviceInfo(hid, "04B8", "0e28");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "can't find hid. vendor id: 04B8");

  // The first device shares only the vendor id and must be passed over; the other two match fully,
  // and the earlier one wins.
  hid.devices = {DrawerDevice("/dev/hidraw1", 0x04b8, 0x0202), DrawerDevice("/dev/hidraw2"),
                 DrawerDevice("/dev/hidraw5")};
  auto found = FindDeviceInfo(hid, "04b8", "0e28");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->Path, "/dev/hidraw2");
}

// Two drawers of one model: a record that names its unit opens its own
// node only, never the other drawer, and a gone node is not found.
TEST(SetDeviceHID, ARecordOfANamedUnitKeepsToItsOwnNode) {
  FakeHid hid;
  hid.devices = {DrawerDevice("/dev/hidraw2"), DrawerDevice("/dev/hidraw5")};
  Peripheral record;
  record.Hid = &hid;
  // The unit has to be set before SetDeviceHID, because it changes how that call chooses among
  // devices with equal ids. Here the device name asks for the second drawer, where a record
  // without a unit would get the first.
  record.Unit = {"BOX0002", "platform-dummy_hcd.1-usb-0:1:1.0"};
  ASSERT_TRUE(record.SetDeviceHID(42, "04b8", "0e28", "Drawer", "/dev/hidraw5"));
  EXPECT_EQ(record.Device.Path, "/dev/hidraw5");
  EXPECT_EQ(record.CashDrawerOpen("open").first, "OK");
  ASSERT_EQ(hid.opened.size(), 1u);
  EXPECT_EQ(hid.opened.back(), "/dev/hidraw5");
  // Removes /dev/hidraw5 and leaves /dev/hidraw2 attached with the same ids. The empty reply and
  // the unchanged count of opened paths show that the request does not fall back to the other
  // drawer.
  hid.devices.pop_back();
  EXPECT_EQ(record.CashDrawerOpen("open").first, "");
  EXPECT_EQ(hid.opened.size(), 1u);
  // A fresh record with the same unit is refused at setup too, although a drawer with matching ids
  // is still attached.
  Peripheral unplugged;
  unplugged.Hid = &hid;
  unplugged.Unit = record.Unit;
  EXPECT_FALSE(unplugged.SetDeviceHID(42, "04b8", "0e28", "Drawer", "/dev/hidraw5"));
}

TEST(SetDeviceHID, MakesTheRecordACashDrawerWithTheFoundDevice) {
  LogCapture log;
  FakeHid hid;
  hid.devices = {DrawerDevice("/dev/hidraw2"), DrawerDevice("/dev/hidraw5")};
  Peripheral record;
  record.Hid = &hid;
  record.SetDeviceLP(3, "04b8", "0202", "Printer");  // whatever it was, a drawer must not print
  auto set = record.SetDeviceHID(42, "04b8", "0e28", "ICD Cash Drawer", "/dev/usb/hiddev0");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(record.KelbixId, 42);
  EXPECT_EQ(record.VendorId, "04b8");
  EXPECT_EQ(record.ProductId, "0e28");
  EXPECT_EQ(record.Name, "ICD Cash Drawer");
  EXPECT_EQ(record.DevName, "/dev/usb/hiddev0");
  EXPECT_EQ(record.Kind, PeripheralKind::kDrawer);
  EXPECT_FALSE(record.CanPrint());
  // With no unit named, the first of the two equal drawers is taken, whatever DevName says.
  EXPECT_EQ(record.Device.Path, "/dev/hidraw2");
  // The whole list in one record.
  EXPECT_EQ(log.Count("\n"), 1) << log.records();
  // This checks how the list starts and the next check looks for the second device; as only one
  // newline was logged, both must be in the same record.
  EXPECT_EQ(log.Count("HID devices found: [{path=\"/dev/hidraw2\" vendor=04b8 product=0e28"), 1)
      << log.records();
  EXPECT_EQ(log.Count("{path=\"/dev/hidraw5\""), 1) << log.records();
}

TEST(SetDeviceHID, WithNoSuchDeviceLogsTheEmptyListAndLeavesTheRecord) {
  LogCapture log;
  FakeHid hid;
  hid.devices = {DrawerDevice("/dev/hidraw1", 0x04b8, 0x0202)};
  Peripheral record;
  record.Hid = &hid;
  record.SetDeviceLP(3, "04b8", "0202", "Printer");
  // Copied before the failing call, so the fields can be compared with what SetDeviceLP left in
  // them.
  const Peripheral before = record;
  auto set = record.SetDeviceHID(42, "04b8", "0e28", "Drawer", "/dev/usb/hiddev0");
  ASSERT_FALSE(set);
  // This text differs from the one FindDeviceInfo gives for the same situation, so the two
  // messages are not interchangeable.
  EXPECT_EQ(set.error().message, "device not found");
  EXPECT_EQ(record.Name, before.Name);
  EXPECT_EQ(record.ProductId, before.ProductId);
  EXPECT_EQ(record.Kind, PeripheralKind::kPrinter);
  // The attached device has the right vendor but another product, and the logged list holds only
  // matches, so it is empty.
  EXPECT_EQ(log.Count("HID devices found: []\n"), 1) << log.records();
}

// Gives each test one attached drawer and a record that reaches it. Tests change the script or the
// device list before making a request, and TearDown then checks that the handle was released on
// success and failure alike.
class DrawerRequests : public ::testing::Test {
 protected:
  DrawerRequests() { hid_.devices = {DrawerDevice("/dev/hidraw2")}; }

  // Every device opened was closed again, whatever happened.
  void TearDown() override { EXPECT_EQ(hid_.StillOpen(), 0); }

  LogCapture log_;
  FakeHid hid_;
  // Declared after hid_ because members are initialised in declaration order and this one stores
  // the address of hid_. The device is attached later, in the constructor body, which is soon
  // enough because building the record looks nothing up.
  Peripheral drawer_ = DrawerRecord(hid_);
};

TEST_F(DrawerRequests, OpenWritesTheOpenCommandOnce) {
  auto [reply, error] = drawer_.CashDrawerOpen("open");
  EXPECT_EQ(reply, "OK");
  EXPECT_TRUE(error);
  EXPECT_EQ(hid_.opened, std::vector<std::string>{"/dev/hidraw2"});
  EXPECT_EQ(hid_.writes, std::vector<std::vector<std::uint8_t>>{OpenCommand()});
  EXPECT_EQ(log_.Count("Written " + std::to_string(OpenCommand().size()) + " bytes\n"), 1)
      << log_.records();
  // Opening is a plain write: the drawer is not read afterwards to confirm that it moved.
  EXPECT_TRUE(hid_.read_timeouts.empty());
}

TEST_F(DrawerRequests, AnUnpluggedDrawerIsLoggedAndAnsweredEmpty) {
  hid_.devices.clear();
  // Both requests share the lookup and its error handling, so the loop calls them through member
  // pointers. The empty argument shows that the request text is not checked before the lookup.
  for (auto request : {&Peripheral::CashDrawerOpen, &Peripheral::CashDrawerStatus}) {
    auto [reply, error] = (drawer_.*request)("");
    EXPECT_EQ(reply, "");
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message, "can't find hid. vendor id: 04b8");
  }
  // One record per request, hence two; the double space after the colon is part of the expected
  // text.
  EXPECT_EQ(log_.Count("Finding HID error:  can't find hid. vendor id: 04b8\n"), 2)
      << log_.records();
  EXPECT_TRUE(hid_.opened.empty());
}

TEST_F(DrawerRequests, BadIdsInTheRecordAreAFindingError) {
  drawer_.VendorId = "0x04b8";
  auto [reply, error] = drawer_.CashDrawerOpen("open");
  EXPECT_EQ(reply, "");
  ASSERT_FALSE(error);
  // Ids that do not parse are logged with the same prefix as a missing drawer, but here the
  // enumeration is never reached.
  EXPECT_EQ(log_.Count("Finding HID error:  " + error.error().message + "\n"), 1) << log_.records();
  EXPECT_TRUE(hid_.enumerated.empty());
}

TEST_F(DrawerRequests, ADrawerThatCannotBeOpenedIsLoggedAndAnsweredEmpty) {
  // The fake fails before it records the path, so opened and closed both stay at zero and the
  // check in TearDown still balances. The scripted error stays set for both requests.
  hid_.script.open_error = "Permission denied";
  for (auto request : {&Peripheral::CashDrawerOpen, &Peripheral::CashDrawerStatus}) {
    auto [reply, error] = (drawer_.*request)("");
    EXPECT_EQ(reply, "");
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message, "Permission denied");
  }
  EXPECT_EQ(log_.Count("Open error:  Permission denied\n"), 2) << log_.records();
  EXPECT_TRUE(hid_.writes.empty());
  EXPECT_TRUE(hid_.read_timeouts.empty());
}

TEST_F(DrawerRequests, AFailedWriteIsLoggedAndAnsweredEmpty) {
  hid_.script.write_error = "Broken pipe";
  auto [reply, error] = drawer_.CashDrawerOpen("open");
  EXPECT_EQ(reply, "");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message, "Broken pipe");
  EXPECT_EQ(log_.Count("Write failed: Broken pipe\n"), 1) << log_.records();
  // The success record must be absent; "Write failed" does not contain "Written", so the count is
  // unambiguous.
  EXPECT_EQ(log_.Count("Written"), 0);
  // The drawer was opened once, so the failed write is not retried on a new handle, and TearDown
  // requires that handle to be closed.
  EXPECT_EQ(hid_.opened.size(), 1u);
}

struct StatusCase {
  const char* name;
  std::optional<std::uint8_t> state;  // none: nothing arrives in time
  // Takes precedence over the state in the fake's Read, so the failing row can carry 0x00 and
  // still must not be answered as closed.
  std::optional<std::string> read_error;
  const char* reply;
  bool unknown;
  const char* logged;  // "" when nothing is logged
};

// The whole byte decides, not a single bit: 0x80 is open but 0x81 is unknown, and 0x00 is closed
// but 0x01 is unknown.
TEST_F(DrawerRequests, StatusAnswersWhatTheStateByteSays) {
  const StatusCase cases[] = {
      {"closed", 0x00, std::nullopt, "closed", false, ""},
      {"open", 0x80, std::nullopt, "open", false, ""},
      {"no state at all", 0x01, std::nullopt, "", true, ""},
      {"another byte", 0x81, std::nullopt, "", true, ""},
      {"read times out empty", std::nullopt, std::nullopt, "", true, ""},
      {"read fails", 0x00, "Input/output error", "", true,
       "Unable to read status:  Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps records of earlier rows out of the counts.
    LogCapture log;
    hid_.script.state = c.state;
    hid_.script.read_error = c.read_error;
    // Emptied so that the size check below counts the reads of this row only.
    hid_.read_timeouts.clear();
    auto [reply, error] = drawer_.CashDrawerStatus("status");
    EXPECT_EQ(reply, c.reply);
    if (c.unknown) {
      ASSERT_FALSE(error);
      // A failed read gives the caller the same message as an unrecognised byte or a timeout; its
      // own cause appears only in the log.
      EXPECT_EQ(error.error().message, "unknown status");
    } else {
      EXPECT_TRUE(error);
    }
    EXPECT_EQ(log.records().empty(), std::string(c.logged).empty()) << log.records();
    if (*c.logged != '\0') {
      EXPECT_EQ(log.Count(c.logged), 1) << log.records();
    }
    // A drawer that never answers cannot hold the queue for ever.
    ASSERT_EQ(hid_.read_timeouts.size(), 1u);
    // The wait must be above zero and at most five seconds; in hidapi zero returns at once and a
    // negative timeout blocks without end.
    EXPECT_GT(hid_.read_timeouts[0], 0ms);
    EXPECT_LE(hid_.read_timeouts[0], 5s);
    // Checked in each row, since TearDown would see only the total after the last one.
    EXPECT_EQ(hid_.StillOpen(), 0);
  }
  EXPECT_TRUE(hid_.writes.empty());  // nothing is sent to ask for the state
}

}  // namespace
}  // namespace peripheral

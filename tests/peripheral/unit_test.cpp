// Telling units of one model apart: matching a unit to the owner of its
// names, new names, the configuration's entries and the spooler's tags, and
// a serial shared by two devices in a sysfs tree of the test's own.
#include "peripheral/unit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace peripheral {
namespace {

namespace fs = std::filesystem;
using testing_support::WriteFile;

// The two ports differ in the controller's number alone. At 32 characters each they stay well
// inside the 64 that IsSafeIdentity accepts.
const std::string kPortA = "platform-dummy_hcd.0-usb-0:1:1.0";
const std::string kPortB = "platform-dummy_hcd.1-usb-0:1:1.0";

// MatchOwner returns an index into the owners, or nullopt when the unit is new. The numbers beside
// the rows below are those indexes, so reordering the owners changes the expected results.
TEST(MatchOwnerTest, SerialsFollowTheUnitPortsOnlyWhereNoSerialTellsItApart) {
  const std::vector<UnitOwner> owners{
      {"", "KBXA0001", kPortA},      // 0: a unit with a serial of its own
      {"b02af2a6", "SAME", kPortA},  // 1, 2: two units sharing a serial
      {"0de6c063", "SAME", kPortB},
      {"822d0af5", "", kPortB},  // 3: a unit without a serial
  };
  // The third field of a UnitIdentity says that the serial is shared at present. SAME in port B
  // finds owner 2 with or without it. In an unknown port the flag decides: shared gives no owner,
  // since either unit could be meant, while shared no more falls back to owner 1, the first with
  // that serial. A port never stands in for a serial that differs: NEW1 in port B does not become
  // owner 3.
  struct Case {
    const char* what;
    UnitIdentity unit;
    std::optional<std::size_t> owner;
  };
  const Case cases[] = {
      {"own serial, same port", {"KBXA0001", kPortA}, 0},
      {"own serial, another port", {"KBXA0001", "platform-x-usb-0:3:1.0"}, 0},
      {"a serial never seen, in a known port", {"NEW1", kPortB}, std::nullopt},
      {"shared serial: the port decides", {"SAME", kPortB, true}, 2},
      {"shared serial in a port never seen", {"SAME", "platform-y", true}, std::nullopt},
      {"a serial shared no more: the owner in its port", {"SAME", kPortB}, 2},
      {"a serial shared no more, moved: the first owner", {"SAME", "platform-y"}, 1},
      {"no serial: the port", {"", kPortB}, 3},
      {"no serial in a port whose owner had one", {"", kPortA}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchOwner(owners, c.unit), c.owner) << c.what;
  }
}

// The suffix depends on the owners already there. With none it is empty, even for a unit that has
// a serial. After that it is a hash of the unit's identity, so the same unit gets the same suffix
// again as long as no other owner holds it.
TEST(NewOwnerSuffixTest, TheFirstUnitGetsThePlainNamesEachFurtherOneItsOwnStableSuffix) {
  const UnitIdentity second{"KBXB0002", kPortB};
  EXPECT_EQ(NewOwnerSuffix({}, second), "");
  std::vector<UnitOwner> owners{{"", "KBXA0001", kPortA}};
  // FNV-1a 64 of "serial:KBXB0002", its first eight digits: the box's
  // spooler queue helper makes the same from the same text.
  EXPECT_EQ(NewOwnerSuffix(owners, second), "b02af2a6");
  // Without a serial the suffix comes from the port. The shared serial below gives the same
  // 822d0af5, which shows that it is left out of the hash.
  EXPECT_EQ(NewOwnerSuffix(owners, {"", kPortB}), "822d0af5");
  EXPECT_EQ(NewOwnerSuffix(owners, {"KBXB0002", kPortB, true}), "822d0af5")
      << "a shared serial names nothing";
  // Taken by another owner: made again from "<text>#2".
  owners.push_back({"b02af2a6", "OTHER", kPortA});
  EXPECT_EQ(NewOwnerSuffix(owners, second), "0de6c063");
  // A suffix is exactly eight lower-case hex digits; capitals and a seven-digit text are refused.
  EXPECT_TRUE(IsNameSuffix("0de6c063"));
  EXPECT_FALSE(IsNameSuffix("0DE6C063"));
  EXPECT_FALSE(IsNameSuffix("0de6c06"));
}

// An empty serial is fine, but a space is refused although it prints: the spooler's tag separates
// its fields by spaces. The limit is inclusive, so 64 characters pass and 65 fail, for a serial as
// for a port.
TEST(IdentityTest, OnlyShortPrintableSerialsAndPortsAreKept) {
  EXPECT_TRUE(IsSafeIdentity({"KBXA0001", kPortA}));
  EXPECT_TRUE(IsSafeIdentity({"", kPortA}));
  EXPECT_FALSE(IsSafeIdentity({"KBX A", kPortA}));
  EXPECT_FALSE(IsSafeIdentity({"KBX\nA", kPortA}));
  EXPECT_FALSE(IsSafeIdentity({"", std::string(65, 'p')}));
  EXPECT_TRUE(IsSafeIdentity({std::string(64, 's'), kPortA}));
}

// An entry is the vendor and product ids, a suffix if there is one, then the identity after an @.
// The letter s opens a serial and p a port. The plain entry must carry its port as well, since the
// owner read back is compared whole.
TEST(ListEntryTest, EntriesReadBackAndAnOlderAgentsIdsComeFirst) {
  const UnitOwner plain{"", "KBXA0001", kPortA};
  const UnitOwner further{"b02af2a6", "", kPortB};
  const std::string plain_entry = OwnerEntry("04b8", "0e15", plain);
  const std::string further_entry = OwnerEntry("04b8", "0e15", further);
  EXPECT_EQ(plain_entry.substr(0, 10), "04b80e15@s");
  EXPECT_EQ(further_entry.substr(0, 19), "04b80e15-b02af2a6@p");
  // Nothing that would split the list, start a comment or want quotes.
  EXPECT_EQ(further_entry.find_first_not_of("0123456789abcdef-@ps"), std::string::npos);
  // Naming std::pair in the first element fixes the type of the list, so the second can be a bare
  // brace list.
  for (const auto& [entry, owner] : {std::pair{plain_entry, plain}, {further_entry, further}}) {
    auto parsed = ParseListEntry(entry);
    ASSERT_TRUE(parsed) << entry;
    EXPECT_EQ(parsed->VendorId, "04b8");
    EXPECT_EQ(parsed->ProductId, "0e15");
    EXPECT_EQ(parsed->Suffix, owner.Suffix);
    ASSERT_TRUE(parsed->Owner);
    EXPECT_EQ(*parsed->Owner, owner);
  }
  // An entry without an @ part still names its ids and suffix, but says nothing of which unit owns
  // them, so Owner stays empty.
  auto registered = ParseListEntry("04b80e15-b02af2a6");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->Suffix, "b02af2a6");
  EXPECT_FALSE(registered->Owner);
  // One defect each: ids too short, letters after the ids, a suffix too short or in capitals, an
  // unknown letter after the @, half a hex pair, capital hex, a port given twice, a vendor that is
  // not hex, and an @ with nothing behind it.
  for (const char* other :
       {"04b80e1", "04b80e15XYZ", "04b80e15-b02af2a", "04b80e15-B02AF2A6", "04b80e15@x00",
        "04b80e15@s4", "04b80e15@s4B", "04b80e15@p70@p70", "zzzz0e15", "04b80e15@"}) {
    EXPECT_FALSE(ParseListEntry(other)) << other;
  }
}

// The tag carries no suffix, so the owner read back has an empty one. An empty serial keeps its
// "serial=" field, whereas a tag without a port is refused.
TEST(SpoolerTagTest, TheHelpersDescriptionReadsBackWithOrWithoutASerial) {
  EXPECT_EQ(SpoolerTag({"KBXA0001", kPortA}), "Kelbix unit serial=KBXA0001 port=" + kPortA);
  EXPECT_EQ(ParseSpoolerTag(SpoolerTag({"KBXA0001", kPortA})), (UnitOwner{"", "KBXA0001", kPortA}));
  EXPECT_EQ(ParseSpoolerTag("Kelbix unit serial= port=" + kPortB), (UnitOwner{"", "", kPortB}));
  EXPECT_FALSE(ParseSpoolerTag("04b8-0e15"));
  EXPECT_FALSE(ParseSpoolerTag("Kelbix unit serial=KBXA0001"));
}

// A sysfs tree as the kernel lays it out: devices under /devices, listed
// under bus/usb/devices by links.
class SysfsTest : public ::testing::Test {
 protected:
  // The attribute files end in a newline, as in the real sysfs, so the values have to be trimmed
  // before they are compared. An empty serial writes no file at all. Each device needs a name of
  // its own, because the links share one directory.
  void Device(const std::string& dir, const std::string& name, const std::string& serial,
              const std::string& product = "0e15") {
    const fs::path device = sysfs_.path() / "devices/platform" / dir / name;
    fs::create_directories(device / (name + ":1.0/hidraw/hidraw0"));
    WriteFile(device / "idVendor", "04b8\n");
    WriteFile(device / "idProduct", product + "\n");
    if (!serial.empty()) WriteFile(device / "serial", serial + "\n");
    fs::create_directories(sysfs_.path() / "bus/usb/devices");
    fs::create_symlink(device, sysfs_.path() / "bus/usb/devices" / name);
  }
  // The model asked about is fixed at 04b8:0e15; a device made with another product is there as a
  // bystander.
  bool Shared(const std::string& devpath) {
    return SerialSharedInSysfs(sysfs_.path(), devpath, "04b8", "0e15");
  }
  testing_support::TempDir sysfs_;
};

// The first check finds SAME on the device itself and on another model, and neither counts. Once
// 5-1 joins with the same model and serial, the answer turns true for both. The path may name an
// interface or a node deeper down, so the lookup has to climb to the device that holds the serial.
TEST_F(SysfsTest, ASerialIsSharedOnlyWithAnotherDeviceOfTheModel) {
  Device("dummy_hcd.0/usb1", "1-1", "SAME");
  Device("dummy_hcd.1/usb2", "2-1", "OWN");
  Device("dummy_hcd.2/usb3", "3-1", "SAME", "0202");  // another model
  Device("dummy_hcd.3/usb4", "4-1", "");
  EXPECT_FALSE(Shared("/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0"));
  Device("dummy_hcd.4/usb5", "5-1", "SAME");
  EXPECT_TRUE(Shared("/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0"));
  EXPECT_TRUE(Shared("/devices/platform/dummy_hcd.4/usb5/5-1/5-1:1.0/hidraw/hidraw0"));
  EXPECT_FALSE(Shared("/devices/platform/dummy_hcd.1/usb2/2-1/2-1:1.0"));
  EXPECT_FALSE(Shared("/devices/platform/dummy_hcd.3/usb4/4-1/4-1:1.0")) << "no serial";
  // A path that is not in the tree, or an empty one, reads as not shared rather than as an error.
  EXPECT_FALSE(Shared("/devices/platform/gone/usb9/9-1/9-1:1.0"));
  EXPECT_FALSE(Shared(""));
}

}  // namespace
}  // namespace peripheral

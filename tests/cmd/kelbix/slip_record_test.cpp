#include "cmd/kelbix/slip_record.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace app {
namespace {

// What a record of ("CODE", "/devices/usb1/1-1 100") answers for other
// codes and plug-ins.
TEST(SlipRecordTest, ARecordAnswersForItsCodeAndPlugInOnly) {
  testing_support::TempDir dir;
  const auto file = dir / ".kelbix-slip";
  const std::string plug = plugInOf("/devices/usb1/1-1", "100");
  EXPECT_FALSE(slipPrintedFor("CODE", plug, file)) << "no record yet";
  ASSERT_TRUE(rememberSlip("CODE", plug, file));

  struct Case {
    const char* code;
    std::string plug_in;
    bool printed;
  } cases[] = {
      {"CODE", plug, true},
      {"CODE2", plug, false},                                    // registered anew
      {"CODE", plugInOf("/devices/usb1/1-1", "200"), false},     // plugged in again
      {"CODE", plugInOf("/devices/usb1/1-2", "100"), false},     // another port
      {"CODE/devices/usb1/1-1", plugInOf("", "100"), false},     // the parts shifted
      {"CODE", plugInOf("/devices/usb1/1-1", ""), false},        // moment unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slipPrintedFor(c.code, c.plug_in, file), c.printed) << c.code << " | " << c.plug_in;
  }
}

TEST(SlipRecordTest, AnUnknownPlugInIsNeverRecorded) {
  testing_support::TempDir dir;
  const auto file = dir / ".kelbix-slip";
  EXPECT_EQ(plugInOf("/devices/usb1/1-1", ""), "");
  ASSERT_TRUE(rememberSlip("CODE", "", file));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace app

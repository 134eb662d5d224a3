// The uevent message parser on raw bytes: both forms that arrive on the
// netlink protocol, and the malformed messages a listener must survive.
#include "udev/uevent.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace udev {
namespace {

using namespace std::string_literals;

// EMPTY puts a property with an empty value into the round trip through both formatters.
Event Printer() {
  return Event{"add",
               "/devices/pci0000:00/usb1/1-1/1-1:1.0",
               {{"DEVICETYPE", "LP"}, {"VENDORID", "04b8"}, {"PRODUCTID", "0e15"}, {"EMPTY", ""}}};
}

// A udev message whose header fields are set by hand.
std::string UdevMessage(std::uint32_t magic_be, std::uint32_t offset, std::uint32_t length,
                        const std::string& block) {
  // The s suffix keeps the written NUL, so the prefix is 8 bytes long. Four fields and four zero
  // words of 4 bytes each follow: 8 + 16 + 16 = 40, the header size put below and the offset at
  // which the block starts.
  std::string header = "libudev\0"s;
  // Appends the value in the machine's own byte order, so a field that must be big-endian has to
  // be swapped by the caller.
  auto put = [&](std::uint32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
  put(magic_be);
  put(40);
  put(offset);
  put(length);
  for (int i = 0; i < 4; ++i) put(0);
  return header + block;
}
// Swapped in advance, so that on a little-endian machine put() lays down the bytes fe ed ca fe.
const std::uint32_t kMagicBe = __builtin_bswap32(0xfeedcafe);

TEST(ParseUevent, ReadsBothFormsIntoTheSameEvent) {
  for (const auto& message : {FormatUdevMessage(Printer()), FormatKernelMessage(Printer())}) {
    auto event = ParseUevent(message);
    ASSERT_TRUE(event) << event.error().message;
    EXPECT_EQ(event->action, "add");
    EXPECT_EQ(event->devpath, "/devices/pci0000:00/usb1/1-1/1-1:1.0");
    EXPECT_EQ(event->Property("DEVICETYPE"), "LP");
    EXPECT_EQ(event->Property("VENDORID"), "04b8");
    EXPECT_EQ(event->Property("EMPTY"), "");
    EXPECT_EQ(event->Property("DEVNAME"), "") << "a missing property reads as empty";
  }
}

TEST(ParseUevent, KernelFormAsTheKernelSendsIt) {
  // Without the s suffix the string would end at the first NUL, and the test would see no
  // properties.
  const std::string message =
      "change@/devices/virtual/net/lo\0ACTION=change\0DEVPATH=/devices/virtual/net/lo\0"
      "SUBSYSTEM=net\0VALUE=a=b\0SEQNUM=850"s;  // the last string without its NUL
  auto event = ParseUevent(message);
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(event->action, "change");
  EXPECT_EQ(event->Property("VALUE"), "a=b") << "only the first = separates";
  EXPECT_EQ(event->Property("SEQNUM"), "850");
}

TEST(ParseUevent, ActionsAreCheckedIgnoringCaseAndKeptAsSent) {
  for (const char* action : {"add", "remove", "change", "move", "online", "offline", "bind",
                             "unbind", "ADD", "Unbind"}) {
    // No properties follow the path: the part before the first NUL is enough for an event.
    auto event = ParseUevent(std::string(action) + "@/devices/x\0"s);
    ASSERT_TRUE(event) << action;
    EXPECT_EQ(event->action, action);
  }
}

TEST(ParseUevent, RefusesMalformedMessages) {
  // 11 bytes for ACTION and 19 for DEVPATH, NULs included, make 30; behind the 40-byte header the
  // message is 70 bytes long.
  const std::string block = "ACTION=add\0DEVPATH=/devices/x\0"s;
  const auto size = static_cast<std::uint32_t>(block.size());
  const std::string boom = "ACTION=boom\0DEVPATH=/devices/x\0"s;
  // The udev bounds cases are built around those 70 bytes. A length of size + 1 ends at 71, one
  // byte too far. Offset 41 plus length 0xffffffff is 40 in 32-bit arithmetic, which would seem to
  // lie inside the message, so the sum must not be trusted at that width.
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"empty", ""},
      {"no @", "hello world\0A=b\0"s},
      {"no device path", "add@\0"s},
      {"path not absolute", "add@devices\0"s},
      {"unknown action", "explode@/devices/x\0"s},
      {"empty action", "@/devices/x\0"s},
      {"property without =", "add@/devices/x\0NOVALUE\0"s},
      {"property without name", "add@/devices/x\0=value\0"s},
      {"udev header cut short", "libudev\0\xfe\xed\xca\xfe"s},
      {"udev magic wrong", UdevMessage(0x12345678, 40, size, block)},
      {"udev properties inside the header", UdevMessage(kMagicBe, 8, size, block)},
      {"udev properties past the end", UdevMessage(kMagicBe, 40, size + 1, block)},
      {"udev offset past the end", UdevMessage(kMagicBe, 400, 0, block)},
      {"udev length wrapping around", UdevMessage(kMagicBe, 41, 0xffffffff, block)},
      {"udev without DEVPATH", UdevMessage(kMagicBe, 40, 11, "ACTION=add\0"s)},
      {"udev unknown action",
       UdevMessage(kMagicBe, 40, static_cast<std::uint32_t>(boom.size()), boom)},
  };
  for (const auto& c : cases) {
    auto event = ParseUevent(c.message);
    EXPECT_FALSE(event) << c.name;
    // error() may be read only when parsing failed; a case wrongly accepted is already reported
    // above.
    if (!event) {
      EXPECT_FALSE(event.error().message.empty()) << c.name;
    }
  }
  // The same helper and block with matching fields must parse, which shows that the cases above
  // fail for what they change and not for a mistake in the helper.
  EXPECT_TRUE(ParseUevent(UdevMessage(kMagicBe, 40, size, block))) << "the well-formed control";
}

TEST(ParseUevent, ErrorsQuoteOutsideTextSafely) {
  // The last string has no "=", so parsing fails on text that holds a newline, which must not
  // reach the error message raw.
  auto event = ParseUevent("add@/devices/x\0BAD\nLINE\0"s);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message.find('\n'), std::string::npos) << event.error().message;
}

}  // namespace
}  // namespace udev

// The files that install the agent on a box, checked with systemd's and
// udev's own tools. What needs the hardware (a USB printer or drawer
// plugged in, their events marked) cannot be shown on this machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/environment.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WriteFile;

const fs::path kPackaging = KELBIX_PACKAGING_DIR;

testing_support::ProcessResult RunTool(const std::string& program, std::vector<std::string> args) {
  return RunProcess(
      ProcessOptions{program, std::move(args), ".", testing_support::CurrentEnvironment()});
}

// The lines of `text` that contain `what`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(what) != std::string::npos) found.push_back(line);
  }
  return found;
}

// verify checks that ExecStart exists: the built programs stand in. The
// queue helper's unit is a template: verified as an instance named as udev
// names it, after a sysfs path (a copy: verify refuses a link; and a name
// without the colons of a real interface's, which verify takes for
// something else).
TEST(PackagingTest, TheUnitsVerify) {
  const struct {
    const char* file;
    const char* installed;
    std::string built;
    const char* verified_as;
  } units[] = {
      {"kelbix.service", "ExecStart=/usr/bin/kelbix", KELBIX_BINARY, "kelbix.service"},
      {"kelbix-spooler-queue@.service", "ExecStart=/usr/libexec/kelbix/kelbix-spooler-queue",
       (kPackaging / "kelbix-spooler-queue").string(),
       "kelbix-spooler-queue@sys-devices-platform-dummy_hcd.0-usb1-1\\x2d1.service"},
  };
  for (const auto& unit : units) {
    SCOPED_TRACE(unit.file);
    testing_support::TempDir dir;
    std::string text = ReadFile(kPackaging / unit.file);
    const std::string installed = unit.installed;
    ASSERT_NE(text.find(installed), std::string::npos);
    text.replace(text.find(installed), installed.size(), "ExecStart=" + unit.built);
    WriteFile(dir / unit.verified_as, text);
    auto verified =
        RunTool("/usr/bin/systemd-analyze", {"verify", (dir / unit.verified_as).string()});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
  }
}

TEST(PackagingTest, TheRulesLoadWithoutErrors) {
  KELBIX_REQUIRE_ROOT();
  // udevadm test reads the rules of /run/udev/rules.d too: a tmpfs on /run,
  // in a mount namespace of its own, holds only ours. /run/udev itself is
  // there only where a udev daemon has run, so it is made inside.
  const std::string script =
      "mount -t tmpfs -o mode=0755 none /run && mkdir -p /run/udev/rules.d && "
      "cp \"$1\" /run/udev/rules.d/ && udevadm test /sys/class/net/lo";
  auto tested =
      RunTool("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                   "sh", (kPackaging / "60-kelbix.rules").string()});
  ASSERT_EQ(tested.exit_status, 0) << tested.err << tested.out;
  const std::string log = tested.out + tested.err;
  EXPECT_EQ(LinesWith(log, "Reading rules file: /run/udev/rules.d/60-kelbix.rules").size(), 1u)
      << log;
  // The group is made when the package is installed; no other complaint.
  for (const auto& line : LinesWith(log, "60-kelbix.rules:")) {
    EXPECT_NE(line.find("Unknown group 'kelbix'"), std::string::npos) << line;
  }
}

// The packaged hwdb with one drawer model added as the file says, compiled
// under `root` (into etc/udev/hwdb.bin).
testing_support::ProcessResult UpdateHwdbWithOneDrawer(const fs::path& root) {
  fs::create_directories(root / "etc/udev/hwdb.d");
  fs::copy_file(kPackaging / "60-kelbix.hwdb", root / "etc/udev/hwdb.d/60-kelbix.hwdb");
  WriteFile(root / "etc/udev/hwdb.d/61-drawer.hwdb",
            "kelbix:usb:v0fe6p811e\n KELBIX_CASH_DRAWER=1\n");
  return RunTool("/usr/bin/systemd-hwdb", {"update", "--strict", "--root", root.string()});
}

TEST(PackagingTest, ADrawerModelIsOneHwdbEntryAndNothingElseIsMarked) {
  testing_support::TempDir root;
  auto updated = UpdateHwdbWithOneDrawer(root.path());
  ASSERT_EQ(updated.exit_status, 0) << updated.err;
  auto query = [&](const std::string& modalias) {
    return RunTool("/usr/bin/systemd-hwdb", {"query", "--root", root.path().string(), modalias})
        .out;
  };
  EXPECT_EQ(query("kelbix:usb:v0fe6p811e"), "KELBIX_CASH_DRAWER=1\n");
  EXPECT_EQ(query("kelbix:usb:v046dpc31c"), "") << "a keyboard";
  EXPECT_EQ(query("kelbix:usb:v0fe6p811f"), "") << "the next product id";
}

// A device as udev reads it from sysfs: a directory under `sys` with its
// attribute files (uevent among them) and the link to its subsystem.
void AddDevice(const fs::path& sys, const std::string& devpath, const std::string& subsystem,
               const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path dir = sys / devpath;
  fs::create_directories(dir);
  fs::create_directories(sys / subsystem);
  fs::create_symlink(fs::relative(sys / subsystem, dir), dir / "subsystem");
  for (const auto& [name, content] : files) WriteFile(dir / name, content + "\n");
}

// A USB device (not an interface) with the ids and texts the rules read,
// and its interface 0 of class `interface_class`.
void AddUsbDevice(const fs::path& sys, const std::string& devpath, const std::string& vendor,
                  const std::string& product_id, const std::string& manufacturer,
                  const std::string& product, const std::string& serial,
                  const std::string& interface_class) {
  AddDevice(sys, devpath, "bus/usb",
            {{"uevent", "DEVTYPE=usb_device"},
             {"idVendor", vendor},
             {"idProduct", product_id},
             {"manufacturer", manufacturer},
             {"product", product},
             {"serial", serial},
             {"bcdDevice", "0100"}});
  const std::string name = fs::path(devpath).filename().string();
  AddDevice(sys, devpath + "/" + name + ":1.0", "bus/usb",
            {{"uevent", "DEVTYPE=usb_interface"},
             {"bInterfaceClass", interface_class},
             {"bInterfaceSubClass", "01"},
             {"bInterfaceProtocol", "02"},
             {"bInterfaceNumber", "00"}});
}

// The KEY=VALUE lines of what udevadm test prints: the event's properties.
std::map<std::string, std::string> Properties(const std::string& out) {
  std::map<std::string, std::string> properties;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string key = line.substr(0, equals);
    if (key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) {
      continue;
    }
    properties[key] = line.substr(equals + 1);
  }
  return properties;
}

// The packaged rules run on a made-up printer interface and drawer node
// for every action. The spooler's USB backend unbinds usblp and binds it
// again for every job and probe: a "bind", "unbind" or "change" event that
// dropped the marks would drop the systemd tag too, and systemd would stop
// the printer's queue helper with its device unit. Only "remove" is left
// unmarked. Each event runs in a namespace of its own with an empty /run,
// so no udev database of an earlier event lends it properties (but the
// printer's USB device's record, with the serial number that udev's own
// rules give the device and the printer interface takes from it); the
// machine's rules and hwdb are hidden, and sysfs is a tree the test made
// (udev's check that a device is on the kernel's sysfs is turned off).
TEST(PackagingTest, EveryActionButRemoveKeepsTheMarks) {
  KELBIX_REQUIRE_ROOT();
  testing_support::TempDir hwdb;
  auto updated = UpdateHwdbWithOneDrawer(hwdb.path());
  ASSERT_EQ(updated.exit_status, 0) << updated.err;

  testing_support::TempDir sys;
  // The controller and root hub above the units, for udev's path_id.
  const std::string hub = "devices/pci0000:00/0000:00:14.0/usb1/";
  fs::create_directories(sys.path() / "devices/pci0000:00");
  WriteFile(sys.path() / "devices/pci0000:00/uevent", "");
  AddDevice(sys.path(), "devices/pci0000:00/0000:00:14.0", "bus/pci", {{"uevent", ""}});
  AddDevice(sys.path(), hub, "bus/usb", {{"uevent", "DEVTYPE=usb_device"}});
  AddUsbDevice(sys.path(), hub + "1-1", "04b8", "0202", "EPSON", "TM-T88V", "KBX 01", "07");
  AddUsbDevice(sys.path(), hub + "1-2", "0fe6", "811e", "ICD", "S3-423 USB", "D0002", "03");
  AddDevice(sys.path(), hub + "1-2/1-2:1.0/0003:0FE6:811E.0001/hidraw/hidraw0", "class/hidraw",
            {{"uevent", "MAJOR=240\nMINOR=0\nDEVNAME=hidraw0"}});

  const std::string script =
      "mount -t tmpfs -o mode=0755 none /run && mkdir -p /run/udev/rules.d /run/udev/data && "
      "cp \"$1\" /run/udev/rules.d/ && "
      "printf 'E:ID_SERIAL_SHORT=KBX_01\\n' >/run/udev/data/+usb:1-1 && "
      "mount -t tmpfs -o mode=0755 none /etc/udev && cp \"$2\" /etc/udev/hwdb.bin && "
      "mount -t tmpfs none /usr/lib/udev/rules.d && mount --bind \"$3\" /sys && "
      "SYSTEMD_DEVICE_VERIFY_SYSFS=0 exec udevadm test --action=\"$4\" \"$5\"";
  const struct {
    const char* name;
    std::string syspath;
    std::map<std::string, std::string> marks;
  } devices[] = {
      {"printer interface",
       "/sys/" + hub + "1-1/1-1:1.0",
       {{"DEVICETYPE", "LP"},
        {"VENDORID", "04b8"},
        {"PRODUCTID", "0202"},
        {"MANUFACTURER", "EPSON"},
        {"PRODUCT", "TM-T88V"},
        {"CURRENT_TAGS", ":systemd:"},
        {"SYSTEMD_WANTS", "kelbix-spooler-queue@.service"},
        // ID_PATH comes from udev's own rules, hidden here.
        {"ID_SERIAL_SHORT", "KBX_01"}}},
      {"drawer node",
       "/sys/" + hub + "1-2/1-2:1.0/0003:0FE6:811E.0001/hidraw/hidraw0",
       {{"DEVICETYPE", "HID"},
        {"VENDORID", "0fe6"},
        {"PRODUCTID", "811e"},
        {"MANUFACTURER", "ICD"},
        {"PRODUCT", "S3-423 USB"},
        {"ID_PATH", "pci-0000:00:14.0-usb-0:2:1.0"},
        {"ID_SERIAL_SHORT", "D0002"}}},
  };
  for (const auto& device : devices) {
    for (const std::string action : {"add", "bind", "unbind", "change", "remove"}) {
      SCOPED_TRACE(std::string(device.name) + ", " + action);
      auto tested = RunTool(
          "/usr/bin/unshare",
          {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
           (kPackaging / "60-kelbix.rules").string(), (hwdb / "etc/udev/hwdb.bin").string(),
           sys.path().string(), action, device.syspath});
      ASSERT_EQ(tested.exit_status, 0) << tested.err << tested.out;
      auto properties = Properties(tested.out);
      ASSERT_EQ(properties["ACTION"], action) << tested.out;
      for (const auto& [key, value] : device.marks) {
        if (action == "remove") {
          EXPECT_EQ(properties.count(key), 0u) << key << ": " << tested.out;
        } else {
          EXPECT_EQ(properties[key], value) << key << ": " << tested.out;
        }
      }
    }
  }
}

}  // namespace

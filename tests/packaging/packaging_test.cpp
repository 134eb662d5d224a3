// The files that install the agent on a box, checked with systemd's and
// udev's own tools. What needs the hardware (a USB printer or drawer
// plugged in, their events marked) cannot be shown on this machine.
#include <gtest/gtest.h>

#include <filesystem>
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

TEST(PackagingTest, ADrawerModelIsOneHwdbEntryAndNothingElseIsMarked) {
  testing_support::TempDir root;
  fs::create_directories(root / "etc/udev/hwdb.d");
  fs::copy_file(kPackaging / "60-kelbix.hwdb", root / "etc/udev/hwdb.d/60-kelbix.hwdb");
  // A model added as the file says.
  WriteFile(root / "etc/udev/hwdb.d/61-drawer.hwdb",
            "kelbix:usb:v0fe6p811e\n KELBIX_CASH_DRAWER=1\n");
  auto updated =
      RunTool("/usr/bin/systemd-hwdb", {"update", "--strict", "--root", root.path().string()});
  ASSERT_EQ(updated.exit_status, 0) << updated.err;
  auto query = [&](const std::string& modalias) {
    return RunTool("/usr/bin/systemd-hwdb", {"query", "--root", root.path().string(), modalias})
        .out;
  };
  EXPECT_EQ(query("kelbix:usb:v0fe6p811e"), "KELBIX_CASH_DRAWER=1\n");
  EXPECT_EQ(query("kelbix:usb:v046dpc31c"), "") << "a keyboard";
  EXPECT_EQ(query("kelbix:usb:v0fe6p811f"), "") << "the next product id";
}

}  // namespace

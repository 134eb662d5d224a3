#include "testing/udevd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string_view>

#include "support/hex.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using support::Fail;
using support::Result;
using support::Status;

constexpr const char* kUdevd = "/lib/systemd/systemd-udevd";
constexpr std::chrono::milliseconds kStartTimeout = 20s;
constexpr std::chrono::milliseconds kStopGrace = 10s;

// Everything udevd would otherwise read from the machine is covered in its
// own mount namespace: /run (its control socket, database and the runtime
// rules directory), /sys (a sysfs mounted there shows the devices of the
// mounting process's network namespace) and every rules directory. The
// rules directory to use comes in as $1. The shell execs udevd, so the
// child's pid is the daemon's.
constexpr const char* kMountAndExec = R"(set -e
mount -t sysfs sysfs /sys
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir /run/udev
mount --bind "$1" /etc/udev/rules.d
for dir in /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
  if [ -d "$dir" ]; then mount -t tmpfs -o mode=0755 tmpfs "$dir"; fi
done
exec /lib/systemd/systemd-udevd
)";

// The kernel's test, less its Latin-1 letters, which no test needs.
bool IsAlnum(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string NewUuid() {
  std::random_device random;
  std::array<std::uint8_t, 16> bytes;
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string uuid;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid.push_back('-');
    support::AppendHex(uuid, bytes[i]);
  }
  return uuid;
}

std::filesystem::path ProcPath(pid_t pid, std::string_view rest) {
  return std::filesystem::path("/proc") / std::to_string(pid) / rest;
}

// No NOTIFY_SOCKET or log settings of the test's environment reach the
// daemon or the tools.
std::vector<std::string> MinimalEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
}

}  // namespace

std::string SynthArgRules() {
  std::string rules =
      "# Synthetic \"add\" events of lo, made by tests, dressed as a peripheral's.\n";
  const std::string match =
      R"(ACTION=="add", SUBSYSTEM=="net", KERNEL=="lo", ENV{SYNTH_ARG_DEVICETYPE}=="?*", )";
  for (const char* key : {"VENDORID", "PRODUCTID", "MANUFACTURER", "PRODUCT", "DEVICETYPE"}) {
    const std::string arg = std::string("SYNTH_ARG_") + key;
    rules += match + "ENV{" + arg + R"(}=="?*", ENV{)" + key + R"(}="$env{)" + arg + "}\"\n";
  }
  // Which unit of its model the device is: its serial, and its port as
  // path_id names a port of a dummy host controller (the kernel takes no
  // punctuation in the argument, only the controller's number).
  rules += match + R"(ENV{SYNTH_ARG_SERIAL}=="?*", ENV{ID_SERIAL_SHORT}="$env{SYNTH_ARG_SERIAL}")"
                   "\n";
  rules +=
      match +
      R"(ENV{SYNTH_ARG_PORT}=="?*", ENV{ID_PATH}="platform-dummy_hcd.$env{SYNTH_ARG_PORT}-usb-0:1:1.0")"
      "\n";
  // udevd refuses to let a rule set DEVNAME with ENV{} ("cannot be set"),
  // but takes it from an imported program's output.
  rules +=
      match +
      R"(ENV{SYNTH_ARG_DEVNAME}=="?*", IMPORT{program}="/bin/echo DEVNAME=$env{SYNTH_ARG_DEVNAME}")"
      "\n";
  return rules;
}

Result<std::unique_ptr<PrivateUdevd>> PrivateUdevd::Start(const NetNamespace& ns,
                                                          std::string rules) {
  if (::access(kUdevd, X_OK) != 0) {
    return Fail(std::string(kUdevd) + " is missing (Debian package udev)");
  }
  std::unique_ptr<PrivateUdevd> udevd(new PrivateUdevd());
  WriteFile(udevd->rules_file(), rules);

  ProcessOptions options;
  options.program = "/usr/bin/unshare";
  options.args = {"--mount", "--propagation", "private", "/bin/sh",
                  "-c",      kMountAndExec,   "sh",      udevd->rules_dir_.path().string()};
  options.env = MinimalEnvironment();
  options.timeout = std::chrono::hours(24);  // stopped by the destructor
  options.netns_fd = ns.fd();
  udevd->daemon_ = std::make_unique<ChildProcess>(options);
  if (auto ready = udevd->AwaitReady(); !ready) return std::unexpected(ready.error());
  return udevd;
}

// The control socket appears before the rules are read; a PING is answered
// by the event loop, which starts only after they are. Before the exec the
// pid's /proc/<pid>/root still shows the machine's /run, whose control
// socket (the machine's udevd's) must not be taken for ours.
Status PrivateUdevd::AwaitReady() {
  const pid_t daemon_pid = daemon_->pid();
  const auto udevd_binary = std::filesystem::canonical(kUdevd);
  const auto control = ProcPath(daemon_pid, "root/run/udev/control");
  bool control_made = WaitUntil(
      [&] {
        if (!daemon_->Running()) return true;
        std::error_code error;
        if (std::filesystem::read_symlink(ProcPath(daemon_pid, "exe"), error) != udevd_binary) {
          return false;
        }
        return std::filesystem::exists(control, error);
      },
      kStartTimeout, 10ms);
  if (!daemon_->Running()) {
    auto ended = daemon_->Wait();
    return Fail(ExitFailure("systemd-udevd (private)", ended));
  }
  if (!control_made) {
    return Fail("systemd-udevd made no control socket within the time allowed: " + log());
  }
  ProcessOptions ping;
  ping.program = "/usr/bin/nsenter";
  ping.args = {
      "--target",    std::to_string(daemon_pid), "--mount", "/bin/udevadm", "control", "--ping",
      "--timeout=20"};
  ping.env = MinimalEnvironment();
  ping.timeout = kStartTimeout + 5s;
  auto pinged = RunProcess(ping);
  if (pinged.exit_status != 0) {
    return Fail(ExitFailure("udevadm control --ping", pinged) + "\nudevd: " + log());
  }
  return {};
}

PrivateUdevd::~PrivateUdevd() {
  if (daemon_) daemon_->Stop(SIGTERM, kStopGrace);
}

Status PrivateUdevd::SynthesizeAdd(const std::vector<std::pair<std::string, std::string>>& args) {
  std::string request = "add " + NewUuid();
  for (const auto& [key, value] : args) {
    if (!IsAlnum(key) || !IsAlnum(value)) {
      return Fail("synthetic uevent argument \"" + key + "=" + value +
                  "\": the kernel takes only ASCII letters and digits, both sides non-empty");
    }
    request += " " + key + "=" + value;
  }
  return WriteUevent(request);
}

Status PrivateUdevd::SynthesizeRemove() { return WriteUevent("remove " + NewUuid()); }

Status PrivateUdevd::WriteUevent(const std::string& request) {
  // Through the daemon's root, where its own sysfs is mounted: the path
  // names the namespace's lo, not the machine's.
  const auto uevent = ProcPath(pid(), "root/sys/class/net/lo/uevent");
  support::UniqueFd fd(::open(uevent.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return support::SystemError("open " + uevent.string(), errno);
  // The kernel takes one write as one request.
  ssize_t written = ::write(fd.get(), request.data(), request.size());
  if (written < 0) return support::SystemError("write \"" + request + "\" to lo's uevent", errno);
  if (static_cast<std::size_t>(written) != request.size()) {
    return Fail("short write of \"" + request + "\" to lo's uevent");
  }
  return {};
}

}  // namespace testing_support

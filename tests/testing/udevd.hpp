// A systemd-udevd of the test's own, in a private network namespace and a
// mount namespace of its own, with only the test's rules: device events
// made up by the test (synthetic uevents of the namespace's `lo`) come out
// on that namespace's netlink, as the agent receives them, and nowhere else.
//
// The other way is not closed: the kernel sends events of devices that are
// not network interfaces to every network namespace, so the daemon also
// passes on the machine's own (a USB plug, a `udevadm trigger`), without the
// properties the rules add. Tests pick their events by those properties.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace testing_support {

// Rules that make an "add" of `lo` look like a peripheral: when the event
// carries SYNTH_ARG_DEVICETYPE, each of SYNTH_ARG_VENDORID, _PRODUCTID,
// _MANUFACTURER, _PRODUCT, _DEVICETYPE and _DEVNAME is copied to the
// property without the prefix; SYNTH_ARG_SERIAL becomes ID_SERIAL_SHORT and
// SYNTH_ARG_PORT=<n> the ID_PATH "platform-dummy_hcd.<n>-usb-0:1:1.0" (the
// unit, peripheral/unit.hpp). A property whose argument was not given is
// left unset rather than set empty ($env{} of an unset key is the empty
// text), so that a test can tell a missing property from an empty one.
std::string SynthArgRules();

class PrivateUdevd {
 public:
  // Starts /lib/systemd/systemd-udevd inside `ns` with a tmpfs on /run, a
  // fresh sysfs on /sys (showing the namespace's devices) and `rules` as its
  // only rules file, and returns once it has loaded them and answers on its
  // control socket. `ns` must outlive the daemon. Needs root.
  static support::Result<std::unique_ptr<PrivateUdevd>> Start(const NetNamespace& ns,
                                                              std::string rules);
  // SIGTERM, then SIGKILL if it has not ended within a few seconds. Its
  // mounts go with its mount namespace.
  ~PrivateUdevd();
  PrivateUdevd(const PrivateUdevd&) = delete;
  PrivateUdevd& operator=(const PrivateUdevd&) = delete;

  pid_t pid() const { return daemon_->pid(); }
  // The daemon's only rules file.
  std::filesystem::path rules_file() const { return rules_dir_ / kRulesFile; }
  // What the daemon has written to standard error, for failure messages.
  std::string log() const { return daemon_->err(); }

  // Makes the kernel send an "add" uevent of the namespace's `lo` carrying
  // a fresh SYNTH_UUID and SYNTH_ARG_<KEY>=<VALUE> for each pair. The kernel
  // takes only letters and digits, and no empty value: anything else is
  // refused here, before anything is written.
  support::Status SynthesizeAdd(const std::vector<std::pair<std::string, std::string>>& args);
  // The same with a "remove" uevent and no arguments: the device leaves
  // udevd's database, so the next add is a new plug-in (a new
  // USEC_INITIALIZED).
  support::Status SynthesizeRemove();

 private:
  static constexpr const char* kRulesFile = "50-kelbix-test.rules";

  PrivateUdevd() = default;
  support::Status AwaitReady();
  support::Status WriteUevent(const std::string& request);

  TempDir rules_dir_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace testing_support

// Sends device event messages on a private network namespace's uevent
// netlink, the way udevd does: multicast on udev's group, from root. Tests
// of the listener use it where a real udevd would add nothing but time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "support/error.hpp"
#include "support/unique_fd.hpp"
#include "testing/netns.hpp"

namespace testing_support {

class UeventSender {
 public:
  // A netlink socket inside `ns`. Needs root.
  static support::Result<UeventSender> Open(const NetNamespace& ns);

  // Multicasts `message` on udev's group (2), with the sender credentials
  // of `uid` when given (root may claim any), else the kernel's default:
  // those of this process.
  support::Status Send(std::string_view message, std::optional<uid_t> uid = {}) const;

 private:
  explicit UeventSender(support::UniqueFd fd) : fd_(std::move(fd)) {}
  support::UniqueFd fd_;
};

}  // namespace testing_support

namespace testing_support {

// Whether a socket of the uevent protocol is bound to udev's group in the
// network namespace of process `pid`: a listener that has logged that it
// monitors may not have bound its socket yet.
bool UeventListenerBound(pid_t pid);

}  // namespace testing_support

/*
 * Multicasts ready-made messages to udev's netlink group from inside a chosen network namespace,
 * and tells from /proc whether anyone there is listening. A test should see the listener bound
 * before it sends, because a multicast reaches only sockets that have already joined.
 */
#include "testing/uevent_sender.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

namespace {
// Serves as group number and as bit mask, which agree for group 2: 1 << (2 - 1) is 2.
constexpr unsigned kUdevGroup = 2;
}  // namespace

support::Result<UeventSender> UeventSender::Open(const NetNamespace& ns) {
  support::UniqueFd fd;
  int err = 0;
  auto inside = ns.RunInside([&] {
    fd.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    // Saved at once, inside the lambda: errno belongs to the thread and later calls may change it.
    err = errno;
  });
  if (!inside) return std::unexpected(inside.error());
  if (!fd) return support::SystemError("uevent sender socket", err);
  return UeventSender(std::move(fd));
}

support::Status UeventSender::Send(std::string_view message, std::optional<uid_t> uid) const {
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = kUdevGroup;
  // iovec has no const form; sendmsg only reads from the buffer.
  iovec data{const_cast<char*>(message.data()), message.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr header{};
  header.msg_name = &to;
  header.msg_namelen = sizeof to;
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  if (uid) {
    // Attached only when a uid is given; otherwise the kernel fills in the credentials itself.
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    auto* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred credentials{::getpid(), *uid, *uid};
    std::memcpy(CMSG_DATA(c), &credentials, sizeof credentials);
  }
  const ssize_t sent = ::sendmsg(fd_.get(), &header, 0);
  if (sent < 0) return support::SystemError("uevent send", errno);
  if (static_cast<std::size_t>(sent) != message.size())
    return support::Fail("uevent send: cut short");
  return {};
}

// The table under a process's /proc entry is that of its own network namespace. If the process is
// gone, nothing can be read and the answer is false.
bool UeventListenerBound(pid_t pid) {
  // Columns: sk Eth Pid Groups ..., the protocol and the group mask in hex.
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/netlink");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string socket, groups;
    int protocol = -1;
    long port = 0;
    fields >> socket >> protocol >> port >> groups;
    // The mask is hexadecimal: "00000002" has the udev bit, "00000001" only the kernel's group.
    if (protocol == NETLINK_KOBJECT_UEVENT &&
        (std::stoul(groups, nullptr, 16) & (1UL << (kUdevGroup - 1))) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace testing_support

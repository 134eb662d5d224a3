/*
 * Binds a Unix datagram socket inside its own temporary directory and reads it until one given
 * process reports that it is ready. Bind must come first, since it sets the path and descriptor
 * that the other methods share. AwaitReady then alternates between draining datagrams and asking
 * whether the process still runs. FillQueue loads the same queue beforehand, so that a wait has to
 * read through the filler first.
 */
#include "testing/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace testing_support {

using support::Fail;
using support::SystemError;

namespace {

using namespace std::chrono_literals;

// How often an ended sender is noticed while nothing arrives.
constexpr std::chrono::milliseconds kLivenessPoll = 50ms;

// Compares whole lines, so "READY=10" does not count. For "A=1\nREADY=1" the first pass ends at 3,
// the next starts at 4 and, finding no newline, runs to the end at 11 and matches.
bool SaysReady(std::string_view message) {
  for (std::size_t start = 0; start <= message.size();) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    if (message.substr(start, end - start) == "READY=1") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

support::Result<std::unique_ptr<NotifySocket>> NotifySocket::Bind() {
  std::unique_ptr<NotifySocket> socket(new NotifySocket());
  socket->path_ = (socket->dir_ / "notify").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too: copy() adds no terminator, so the last byte of the zeroed
  // sun_path has to stay unused.
  if (socket->path_.size() >= sizeof address.sun_path) {
    return Fail("notify socket path too long for AF_UNIX: " + socket->path_);
  }
  socket->path_.copy(address.sun_path, socket->path_.size());
  std::error_code error;
  namespace fs = std::filesystem;
  // Mode 0701: other users can pass through to a path they know but cannot list the directory.
  fs::permissions(socket->dir_.path(), fs::perms::owner_all | fs::perms::others_exec, error);
  if (error) return Fail("notify socket directory: " + error.message());
  socket->fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket->fd_) return SystemError("notify socket", errno);
  const int on = 1;
  // Set before bind gives the socket its path, so no datagram can be queued without credentials.
  if (::setsockopt(socket->fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return SystemError("SO_PASSCRED on the notify socket", errno);
  }
  if (::bind(socket->fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return SystemError("bind " + socket->path_, errno);
  }
  // Any user may send to it, as to systemd's.
  fs::permissions(socket->path_, fs::perms::all, error);
  if (error) return Fail("notify socket mode: " + error.message());
  return socket;
}

support::Status NotifySocket::FillQueue() {
  // Non-blocking, because nothing reads the queue meanwhile: a full queue must show as EAGAIN
  // instead of hanging the send.
  support::UniqueFd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!filler) return SystemError("notify queue filler socket", errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path_.copy(address.sun_path, path_.size());
  if (::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return SystemError("connect to " + path_, errno);
  }
  // The queue holds net.unix.max_dgram_qlen messages (10 by default); the
  // bound is for a kernel that would take them without end.
  constexpr int kMostMessages = 100000;
  constexpr std::string_view kFiller = "STATUS=filler";
  for (int sent = 0; sent < kMostMessages; ++sent) {
    if (::send(filler.get(), kFiller.data(), kFiller.size(), 0) >= 0) continue;
    // A full queue is the goal, so this is the success exit. The queued messages outlive the
    // filler socket, which closes on return.
    if (errno == EAGAIN) return {};
    return SystemError("fill the notify queue", errno);
  }
  return Fail("the notify queue took " + std::to_string(kMostMessages) + " messages");
}

support::Status NotifySocket::AwaitReady(pid_t pid, std::chrono::milliseconds timeout,
                                         const std::function<bool()>& running) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (bool ended = false;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked on each pass before the queue is read, so a stream of dropped messages cannot extend
    // the wait. A timeout of zero fails without reading anything.
    if (left <= 0ms) {
      return Fail("no READY=1 from process " + std::to_string(pid) + " within " +
                  std::to_string(timeout.count()) + " ms");
    }
    pollfd ready{fd_.get(), POLLIN, 0};
    // With 20 s left this polls for 50 ms, with 30 ms left for 30, and once the process has ended
    // it only looks without waiting.
    const int slice = ended ? 0 : static_cast<int>(std::min(left, kLivenessPoll).count());
    const int polled = ::poll(&ready, 1, slice);
    if (polled < 0 && errno != EINTR) return SystemError("poll the notify socket", errno);
    if (polled == 0) {
      // What it sent before it ended is queued by now: one more look after
      // the end is seen, then none.
      if (ended) return Fail("process " + std::to_string(pid) + " ended before READY=1");
      // Reached only when the queue was empty. Once true it stays true, so later passes drain what
      // is left until a poll finds nothing.
      ended = !running();
      continue;
    }
    if (polled < 0) continue;
    char message[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec data{message, sizeof message};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps a read that finds nothing from blocking past the deadline; EAGAIN just
    // goes round the loop again.
    const ssize_t received = ::recvmsg(fd_.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return SystemError("receive on the notify socket", errno);
    }
    const cmsghdr* credentials = CMSG_FIRSTHDR(&header);
    if (credentials == nullptr || credentials->cmsg_level != SOL_SOCKET ||
        credentials->cmsg_type != SCM_CREDENTIALS) {
      continue;
    }
    ucred sender{};
    std::memcpy(&sender, CMSG_DATA(credentials), sizeof sender);
    // The match is on the exact pid, so a READY=1 from a process the child forked is dropped like
    // a stranger's.
    if (sender.pid != pid) continue;
    if (SaysReady({message, static_cast<std::size_t>(received)})) return {};
  }
}

// Delegates to the overload above with the child's own pid and liveness check; the child's output
// is added only on failure.
support::Status NotifySocket::AwaitReady(ChildProcess& child, std::chrono::milliseconds timeout) {
  auto ready = AwaitReady(child.pid(), timeout, [&] { return child.Running(); });
  if (!ready) return Fail(ready.error().message + ":\n" + child.out() + child.err());
  return {};
}

}  // namespace testing_support

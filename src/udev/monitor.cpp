#include "udev/monitor.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace udev {
namespace {

// What udev's own tools ask for; without the privilege to force it the
// system's limit applies.
constexpr int kReceiveBuffer = 128 * 1024 * 1024;
// After a receive failure other than an overflow, so that a failure that
// persists cannot spin the thread.
constexpr int kFailurePauseMs = 1000;

support::Error ErrorWith(const char* what, int err) {
  return support::Error{std::string(what) + std::strerror(err)};
}

// Failure of both calls is ignored: a smaller buffer still works, it just overflows sooner when
// events come in bursts.
void SetReceiveBuffer(int fd, int size) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// Only root may send on these groups (the kernel, udevd); anything else
// speaking there is not to be trusted with device events.
bool FromRoot(const msghdr& header) {
  // CMSG_NXTHDR wants a non-const header, though the walk writes nothing to it.
  for (auto* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      return credentials.uid == 0;
    }
  }
  // A message without credentials counts as not from root.
  return false;
}

}  // namespace

support::Result<std::unique_ptr<Monitor>> Monitor::Open(unsigned group,
                                                        std::optional<int> receive_buffer) {
  // Non-blocking, because a receive that blocked could not be woken by Stop; with nothing to read
  // it fails with EAGAIN instead, which ReportFailure passes over.
  support::UniqueFd socket(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!socket) return support::SystemError("netlink socket", errno);
  SetReceiveBuffer(socket.get(), receive_buffer.value_or(kReceiveBuffer));
  // Asks the kernel to attach the sender's credentials; without them FromRoot would turn the
  // messages down.
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return support::SystemError("netlink credentials", errno);
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // A bit mask, so 1 and 2 are single groups and 3 would join both. The port id stays 0, which
  // lets the kernel choose a free one.
  address.nl_groups = group;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return support::SystemError("netlink bind", errno);
  }
  support::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return support::SystemError("eventfd", errno);
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<Monitor>(new Monitor(std::move(socket), std::move(wake)));
}

Monitor::Monitor(support::UniqueFd socket, support::UniqueFd wake)
    : socket_(std::move(socket)), wake_(std::move(wake)) {}

Monitor::~Monitor() {
  // Stop comes before the join, or the thread might wait for ever. Without a Start there is no
  // thread to join.
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Monitor::Start(Matcher matcher) {
  thread_ = std::thread([this, matcher = std::move(matcher)] { Run(matcher); });
}

std::optional<Monitor::Item> Monitor::Next(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return stopped_ || slot_.has_value(); };
  if (deadline) {
    if (!changed_.wait_until(lock, *deadline, ready)) return std::nullopt;
  } else {
    changed_.wait(lock, ready);
  }
  if (stopped_) return std::nullopt;
  auto item = std::move(slot_);
  slot_.reset();
  changed_.notify_all();
  return item;
}

bool Monitor::Stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void Monitor::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Set under the mutex, so a waiter cannot miss it between testing its condition and going to
    // sleep.
    stopped_ = true;
  }
  changed_.notify_all();
  // The counter is not read back, so the eventfd stays readable and later polls return at once.
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

bool Monitor::Deliver(Item item) {
  std::unique_lock lock(mutex_);
  // The one reading thread waits below until the slot is empty, so until Stop this overwrites no
  // untaken item.
  slot_ = std::move(item);
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopped_ || !slot_.has_value(); });
  return !stopped_;
}

bool Monitor::WaitReadable() {
  pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // A stop wins even when a message is waiting too. A socket error also ends the poll with true,
  // and the receive in ReadOne then picks it up.
  return fds[1].revents == 0;
}

bool Monitor::Pause(int ms) {
  pollfd wake{wake_.get(), POLLIN, 0};
  // A timeout gives 0 and a failed or interrupted poll gives -1; both count as not stopped.
  return ::poll(&wake, 1, ms) <= 0 || wake.revents == 0;
}

void Monitor::ReportFailure(const char* what, int err) {
  // Neither loses a message: Run simply polls again.
  if (err == EAGAIN || err == EINTR) return;
  (void)Deliver(ErrorWith(what, err));
  // An overflow means events were lost, but the socket goes on working.
  if (err != ENOBUFS) (void)Pause(kFailurePauseMs);
}

void Monitor::Run(const Matcher& matcher) {
  while (WaitReadable()) ReadOne(matcher);
}

void Monitor::ReadOne(const Matcher& matcher) {
  // The size of the next message first, so that it is always read whole.
  const ssize_t size = ::recv(socket_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size < 0) return ReportFailure("Unable to check available uevent, err: ", errno);
  // The peek gave the full length and left the message queued, so recvmsg finds room for all of
  // it.
  buffer_.resize(static_cast<std::size_t>(size));
  iovec data{buffer_.data(), buffer_.size()};
  // The CMSG macros read headers in place, so the bytes need a header's alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  sockaddr_nl sender{};
  msghdr header{};
  header.msg_name = &sender;
  header.msg_namelen = sizeof sender;
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(socket_.get(), &header, 0);
  if (got < 0) return ReportFailure("Unable to read uevent, err: ", errno);
  // Comes before the parsing and makes no report, so messages from other senders never hold up the
  // listener.
  if (!FromRoot(header)) return;
  if ((header.msg_flags & MSG_TRUNC) != 0) {
    (void)Deliver(support::Error{"Unable to parse uevent, err: message truncated"});
    return;
  }
  auto event = ParseUevent(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
  if (!event) {
    (void)Deliver(support::Error{"Unable to parse uevent, err: " + event.error().message});
    return;
  }
  // An event that is not admitted skips Deliver, so the thread does not wait for the listener over
  // it.
  if (matcher.Admits(*event)) (void)Deliver(std::move(*event));
}

}  // namespace udev

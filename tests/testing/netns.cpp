/*
 * Creates network namespaces, runs functions inside them, and bridges a loopback port from inside
 * to the same port outside. A thread's namespace is its own, so entering one happens on a separate
 * thread and the caller stays where it was. A socket stays in the namespace it was created in: the
 * bridge's listener is made inside, then handed to a thread that lives outside and makes the
 * onward connections there. That thread alone runs the poll loop and touches the links; the
 * destructor wakes it through an eventfd and joins it.
 */
#include "testing/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <string>

#include "testing/duplex.hpp"
#include "testing/environment.hpp"

namespace testing_support {
namespace {

using support::Fail;
using support::Result;
using support::Status;
using support::SystemError;
using support::UniqueFd;

// The network namespace of the calling thread, which /proc/self (the main
// thread's) would not give.
Result<UniqueFd> OpenThreadNamespace() {
  UniqueFd fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!fd) return SystemError("open /proc/thread-self/ns/net", errno);
  return fd;
}

Status BringLoopbackUp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return SystemError("socket for lo", errno);
  ifreq request{};
  // The request is zeroed and the last byte is left alone, so the name stays terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps the others.
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return SystemError("SIOCGIFFLAGS lo", errno);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) return SystemError("SIOCSIFFLAGS lo", errno);
  return {};
}

// The socket belongs to the namespace of the calling thread and stays there after that thread
// ends, which is why Bridge() calls this through RunInside().
Result<UniqueFd> ListenAt(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return SystemError("bridge socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return SystemError("bridge bind 127.0.0.1:" + std::to_string(port), errno);
  }
  if (::listen(fd.get(), 16) != 0) return SystemError("bridge listen", errno);
  return fd;
}

// A loopback connect completes or fails at once, so blocking is harmless;
// the socket is made non-blocking afterwards.
UniqueFd ConnectOutside(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
  return fd;
}

// Small forwarded pieces go out at once instead of waiting for earlier data to be acknowledged.
void SetNoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

bool RequireRoot() {
  return RequireService(::geteuid() == 0, "needs root: private network and mount namespaces");
}

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  Result<std::unique_ptr<NetNamespace>> made = Fail("namespace thread did not run");
  // unshare() moves only the calling thread; this one ends with it, so no
  // thread of the test process is left inside by accident.
  std::thread([&made] {
    // Must come before unshare(): afterwards the same path names the new namespace.
    auto outside = OpenThreadNamespace();
    if (!outside) {
      made = std::unexpected(outside.error());
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      made = SystemError("unshare(CLONE_NEWNET)", errno);
      return;
    }
    auto inside = OpenThreadNamespace();
    if (!inside) {
      made = std::unexpected(inside.error());
      return;
    }
    if (auto up = BringLoopbackUp(); !up) {
      made = std::unexpected(up.error());
      return;
    }
    // The open descriptor keeps the new namespace alive once this thread, its only member, has
    // ended.
    made = std::unique_ptr<NetNamespace>(new NetNamespace(std::move(*inside), std::move(*outside)));
  }).join();
  return made;
}

// Both descriptors refer to the namespace the calling thread is already in; nothing is unshared,
// but lo is brought up there.
Result<std::unique_ptr<NetNamespace>> NetNamespace::Current() {
  auto inside = OpenThreadNamespace();
  if (!inside) return std::unexpected(inside.error());
  auto outside = OpenThreadNamespace();
  if (!outside) return std::unexpected(outside.error());
  if (auto up = BringLoopbackUp(); !up) return std::unexpected(up.error());
  return std::unique_ptr<NetNamespace>(new NetNamespace(std::move(*inside), std::move(*outside)));
}

// Blocks until the function has returned, so it may capture the caller's locals by reference. If
// setns() fails, the function is not run and the error is returned.
Status NetNamespace::RunInside(const std::function<void()>& function) const {
  Status entered;
  std::exception_ptr thrown;
  std::thread([&] {
    if (::setns(fd_.get(), CLONE_NEWNET) != 0) {
      entered = SystemError("setns into the test namespace", errno);
      return;
    }
    try {
      function();
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is carried
      // over and rethrown in the caller.
      thrown = std::current_exception();
    }
  }).join();
  if (thrown) std::rethrow_exception(thrown);
  return entered;
}

Result<std::unique_ptr<TcpBridge>> NetNamespace::Bridge(int port) const {
  Result<UniqueFd> listener = Fail("not run");
  if (auto ran = RunInside([&] { listener = ListenAt(port); }); !ran) {
    return std::unexpected(ran.error());
  }
  // Two separate failures: ran reports entering the namespace, listener reports the socket, bind
  // or listen.
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<TcpBridge> bridge(new TcpBridge(port, std::move(*listener)));
  if (auto started = bridge->Start(outside_); !started) return std::unexpected(started.error());
  return bridge;
}

// `a` is the connection accepted inside, `b` the one made outside.
struct TcpBridge::Link : Duplex {
  using Duplex::Duplex;
};

TcpBridge::TcpBridge(int port, UniqueFd listener) : port_(port), listener_(std::move(listener)) {}

Status TcpBridge::Start(const UniqueFd& outside) {
  wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) return SystemError("bridge eventfd", errno);
  // The thread connects outside whichever namespace the caller is in; its
  // own copy of the descriptor, as the namespace object may go first.
  UniqueFd target(::fcntl(outside.get(), F_DUPFD_CLOEXEC, 0));
  if (!target) return SystemError("bridge dup", errno);
  // The thread uses this local by reference only until set_value(), and Start() waits for that
  // value before it returns. A failed setns() thus reaches the caller, and the finished thread is
  // joined by the destructor.
  std::promise<Status> entered;
  auto entered_result = entered.get_future();
  thread_ = std::thread([this, &entered, target = std::move(target)] {
    if (::setns(target.get(), CLONE_NEWNET) != 0) {
      entered.set_value(SystemError("bridge setns outside", errno));
      return;
    }
    entered.set_value({});
    Run();
  });
  return entered_result.get();
}

TcpBridge::~TcpBridge() {
  // Not joinable when Start() failed before creating the thread, in which case wake_ may not be
  // open either.
  if (thread_.joinable()) {
    ::eventfd_write(wake_.get(), 1);
    thread_.join();
  }
}

// Takes one connection per round; if more are waiting, the next poll() reports the listener again.
void TcpBridge::AcceptOne() {
  UniqueFd inside(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!inside) return;
  UniqueFd outside = ConnectOutside(port_);
  if (!outside) return;  // the client sees its connection closed
  SetNoDelay(inside.get());
  SetNoDelay(outside.get());
  links_.push_back(std::make_unique<Link>(std::move(inside), std::move(outside)));
}

void TcpBridge::Run() {
  for (;;) {
    // Rebuilt each round, since the events wanted depend on what each link has pending. Slot 0 is
    // the wake-up, slot 1 the listener, and link i has slots 2+2i and 3+2i: link 1 is at 4 and 5.
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const auto& link : links_) {
      fds.push_back({link->a.get(), link->Events(link->a.get()), 0});
      fds.push_back({link->b.get(), link->Events(link->b.get()), 0});
    }
    const std::size_t polled = links_.size();
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stops at once; bytes still pending in the links are dropped.
    if (fds[0].revents != 0) return;
    for (std::size_t i = 0; i < polled; ++i) {
      links_[i]->Pump(fds[2 + 2 * i].revents, fds[3 + 2 * i].revents);
    }
    // Erasing and accepting wait until every polled link is pumped, because both change links_ and
    // the indices would no longer match fds.
    std::erase_if(links_, [](const auto& link) { return link->Finished(); });
    if (fds[1].revents != 0) AcceptOne();
  }
}

}  // namespace testing_support

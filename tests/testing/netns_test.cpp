#include "testing/netns.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/process.hpp"
#include "testing/relay.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using support::Result;
using support::UniqueFd;

constexpr auto kTimeout = 20s;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// A blocking socket whose every call gives up after kTimeout, so that a
// bridge that loses data fails the test instead of hanging it.
UniqueFd BoundedSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kTimeout).count(), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// The connected socket, or the connect() errno.
struct Connected {
  UniqueFd fd;
  int error = 0;
};

Connected Connect(int port) {
  Connected result{BoundedSocket()};
  sockaddr_in addr = Loopback(port);
  if (::connect(result.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result.error = errno;
    result.fd.reset();
  }
  return result;
}

Connected ConnectInside(const NetNamespace& ns, int port) {
  Connected result;
  auto ran = ns.RunInside([&] { result = Connect(port); });
  EXPECT_TRUE(ran) << ran.error().message;
  return result;
}

// A non-blocking listener at 127.0.0.1:port inside.
Result<UniqueFd> ListenInside(const NetNamespace& ns, int port) {
  UniqueFd fd;
  int error = 0;
  if (auto ran = ns.RunInside([&] {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in addr = Loopback(port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd.get(), 4) != 0) {
          error = errno;
          fd.reset();
        }
      });
      !ran) {
    return std::unexpected(ran.error());
  }
  if (!fd) return support::SystemError("listen inside", error);
  return fd;
}

// A connection waiting on the (non-blocking) listener within `wait`.
UniqueFd Accept(int listener, std::chrono::milliseconds wait) {
  pollfd fd{listener, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(wait.count())) != 1) return {};
  UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kTimeout).count(), 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return connection;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the peer's end of sending; "<error>" after a failure or
// a timeout.
std::string ReceiveAll(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return data;
    if (n < 0) return data + "<error>";
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Large enough to fill the socket buffers on the way, so that the bridge
// has to wait for room; a pattern so that lost, doubled or reordered bytes
// show.
std::string Payload(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) % 251);
  return data;
}

class NetNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RequireRoot()) return;
    auto made = NetNamespace::Create();
    ASSERT_TRUE(made) << made.error().message;
    ns_ = std::move(*made);
    auto outside = ListenOnLoopback("outside", port_);
    ASSERT_TRUE(outside) << outside.error().message;
    outside_ = std::move(*outside);
  }

  std::unique_ptr<NetNamespace> ns_;
  int port_ = 0;
  UniqueFd outside_;  // listening on 127.0.0.1:port_ outside
};

// The same port on both sides, each connection reaching the listener of
// its own side: the namespace has a loopback of its own, up, and code run
// inside connects there.
TEST_F(NetNamespaceTest, InsideAndOutsideHaveTheirOwnLoopback) {
  Connected refused = ConnectInside(*ns_, port_);
  EXPECT_EQ(refused.error, ECONNREFUSED) << "the outside listener is reachable from inside";

  auto inside = ListenInside(*ns_, port_);
  ASSERT_TRUE(inside) << inside.error().message;

  Connected from_inside = ConnectInside(*ns_, port_);
  ASSERT_TRUE(from_inside.fd) << std::strerror(from_inside.error);
  EXPECT_TRUE(Accept(inside->get(), kTimeout));
  EXPECT_FALSE(Accept(outside_.get(), 0ms));

  Connected from_outside = Connect(port_);
  ASSERT_TRUE(from_outside.fd) << std::strerror(from_outside.error);
  EXPECT_TRUE(Accept(outside_.get(), kTimeout));
  EXPECT_FALSE(Accept(inside->get(), 0ms));
}

TEST_F(NetNamespaceTest, ChildProcessRunsInTheNamespaceGiven) {
  struct stat inside {};
  ASSERT_EQ(::fstat(ns_->fd(), &inside), 0);
  struct stat outside {};
  ASSERT_EQ(::stat("/proc/thread-self/ns/net", &outside), 0);
  ASSERT_NE(inside.st_ino, outside.st_ino);

  const std::vector<std::pair<int, ino_t>> cases{{ns_->fd(), inside.st_ino}, {-1, outside.st_ino}};
  for (auto [netns_fd, inode] : cases) {
    ProcessOptions options;
    options.program = "/usr/bin/readlink";
    options.args = {"/proc/self/ns/net"};
    options.netns_fd = netns_fd;
    auto result = RunProcess(options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "net:[" + std::to_string(inode) + "]\n") << "netns_fd " << netns_fd;
  }
}

// A program that unshare(1) started in a namespace of its own adopts that
// one, its loopback down as the kernel makes it, and a listener there is
// reached from a child it starts in it: what kelbix-sandbox does.
TEST(NetNamespaceCurrent, AdoptsTheCallersNamespaceWithLoopbackUp) {
  KELBIX_REQUIRE_ROOT();
  Result<std::unique_ptr<NetNamespace>> adopted = support::Fail("not run");
  ino_t fresh = 0;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    struct stat own {};
    if (::stat("/proc/thread-self/ns/net", &own) != 0) return;
    fresh = own.st_ino;
    adopted = NetNamespace::Current();
  }).join();
  ASSERT_NE(fresh, 0u) << "unshare failed";
  ASSERT_TRUE(adopted) << adopted.error().message;
  struct stat held {};
  ASSERT_EQ(::fstat((*adopted)->fd(), &held), 0);
  EXPECT_EQ(held.st_ino, fresh);

  int port = 0;
  Result<UniqueFd> listener = support::Fail("not run");
  ASSERT_TRUE((*adopted)->RunInside([&] { listener = ListenOnLoopback("adopted", port); }));
  ASSERT_TRUE(listener) << listener.error().message;
  Connected connected = ConnectInside(**adopted, port);
  ASSERT_TRUE(connected.fd) << std::strerror(connected.error);
}

// Both directions at once and far more than a socket buffer, each side's
// end of sending passed on separately: what an AMQP client and the broker
// do to each other.
TEST_F(NetNamespaceTest, BridgeCarriesBothDirectionsToTheListenerOutside) {
  auto bridge = ns_->Bridge(port_);
  ASSERT_TRUE(bridge) << bridge.error().message;
  EXPECT_EQ((*bridge)->port(), port_);

  Connected client = ConnectInside(*ns_, port_);
  ASSERT_TRUE(client.fd) << std::strerror(client.error);
  UniqueFd server = Accept(outside_.get(), kTimeout);
  ASSERT_TRUE(server);

  const std::string up = Payload(4 << 20, 1);
  const std::string down = Payload(3 << 20, 7);
  auto server_side = std::async(std::launch::async, [&] {
    bool sent = SendAll(server.get(), down);
    ::shutdown(server.get(), SHUT_WR);
    return std::pair{sent, ReceiveAll(server.get())};
  });
  auto client_sent = std::async(std::launch::async, [&] {
    bool sent = SendAll(client.fd.get(), up);
    ::shutdown(client.fd.get(), SHUT_WR);
    return sent;
  });
  std::string client_received = ReceiveAll(client.fd.get());
  auto [server_sent, server_received] = server_side.get();

  EXPECT_TRUE(client_sent.get());
  EXPECT_TRUE(server_sent);
  EXPECT_TRUE(client_received == down) << "client got " << client_received.size() << " bytes";
  EXPECT_TRUE(server_received == up) << "server got " << server_received.size() << " bytes";
}

TEST_F(NetNamespaceTest, BridgeClosesWhatItCannotForward) {
  auto bridge = ns_->Bridge(port_);
  ASSERT_TRUE(bridge) << bridge.error().message;
  outside_.reset();  // nothing listens outside any more

  Connected client = ConnectInside(*ns_, port_);
  ASSERT_TRUE(client.fd) << std::strerror(client.error);
  EXPECT_EQ(ReceiveAll(client.fd.get()), "");
}

TEST_F(NetNamespaceTest, BridgeEndsItsConnectionsAndListenerWhenDestroyed) {
  auto bridge = ns_->Bridge(port_);
  ASSERT_TRUE(bridge) << bridge.error().message;
  Connected client = ConnectInside(*ns_, port_);
  ASSERT_TRUE(client.fd) << std::strerror(client.error);
  UniqueFd server = Accept(outside_.get(), kTimeout);
  ASSERT_TRUE(server);

  bridge->reset();
  EXPECT_EQ(ReceiveAll(client.fd.get()), "");
  EXPECT_EQ(ReceiveAll(server.get()), "");
  EXPECT_EQ(ConnectInside(*ns_, port_).error, ECONNREFUSED);
}

}  // namespace
}  // namespace testing_support

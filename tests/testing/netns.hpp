// A private network namespace for tests of netlink and loopback traffic
// that no other program on the machine may see or send: the test process
// stays outside, code that must live inside runs on a thread that entered
// it, and a bridge carries a loopback port of the outside (the broker's) in.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace testing_support {

// For SetUp() or a test body: namespaces and mounts need root. Without it
// the test is skipped, or fails when CI is set. Returns whether we are root.
bool RequireRoot();

#define KELBIX_REQUIRE_ROOT()                      \
  do {                                             \
    if (!::testing_support::RequireRoot()) return; \
  } while (false)

class TcpBridge;

class NetNamespace {
 public:
  // A new namespace with `lo` up and nothing else. The namespace of the
  // calling thread is "outside" for Bridge(). Needs root.
  static support::Result<std::unique_ptr<NetNamespace>> Create();
  // The namespace the calling thread is in, with `lo` brought up: for a
  // program that was started inside a namespace of its own (by unshare(1))
  // rather than making one. Inside and outside are then the same.
  static support::Result<std::unique_ptr<NetNamespace>> Current();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Keeps the namespace alive; for setns() (ProcessOptions::netns_fd).
  int fd() const { return fd_.get(); }

  // Runs `function` on a thread inside the namespace and waits for it; what
  // it throws is thrown here. A socket made there stays in the namespace for
  // its whole life, whichever thread uses it later: that is how a listener
  // or a netlink socket of the test process is put inside.
  support::Status RunInside(const std::function<void()>& function) const;

  // Listens on 127.0.0.1:port inside and forwards every connection, both
  // ways, to 127.0.0.1:port outside (the port spaces are apart, so the
  // number is the same on both sides): the broker's URL works unchanged
  // inside.
  support::Result<std::unique_ptr<TcpBridge>> Bridge(int port) const;

 private:
  NetNamespace(support::UniqueFd fd, support::UniqueFd outside)
      : fd_(std::move(fd)), outside_(std::move(outside)) {}

  support::UniqueFd fd_;
  support::UniqueFd outside_;
};

class TcpBridge {
 public:
  // Closes every forwarded connection (the peers see them close) and the
  // listener.
  ~TcpBridge();
  TcpBridge(const TcpBridge&) = delete;
  TcpBridge& operator=(const TcpBridge&) = delete;

  int port() const { return port_; }

  struct Link;

 private:
  friend class NetNamespace;
  TcpBridge(int port, support::UniqueFd listener);
  support::Status Start(const support::UniqueFd& outside);
  void Run();
  void AcceptOne();

  int port_;
  support::UniqueFd listener_;
  support::UniqueFd wake_;                    // eventfd that gets the thread out of poll()
  std::vector<std::unique_ptr<Link>> links_;  // the thread's alone
  std::thread thread_;
};

}  // namespace testing_support

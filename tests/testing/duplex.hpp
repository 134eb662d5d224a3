// Forwarding of one TCP connection both ways between two non-blocking
// sockets, driven by the caller's poll(): what TcpRelay and TcpBridge share.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "support/unique_fd.hpp"

namespace testing_support {

// One direction: what was read from `from` and is not yet written to `to`.
// Nothing more is read while something is pending, so a slow reader slows
// the writer down as it would without anything in between.
struct Flow {
  int from = -1;
  int to = -1;
  std::string pending;
  bool eof = false;   // `from` has no more to send
  bool shut = false;  // and `to` has been told so
  bool failed = false;

  bool WantsRead() const { return pending.empty() && !eof; }

  void Read() {
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n > 0) {
      pending.assign(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      eof = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      failed = true;
    }
  }

  void Write() {
    ssize_t n = ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      pending.erase(0, static_cast<std::size_t>(n));
    } else if (errno != EAGAIN && errno != EINTR) {
      failed = true;
    }
  }

  void Pump(bool readable) {
    if (readable && WantsRead()) Read();
    if (!pending.empty()) Write();
    if (eof && pending.empty() && !shut) {
      ::shutdown(to, SHUT_WR);
      shut = true;
    }
  }
};

// Both directions between sockets `a` and `b`; over when either direction
// fails or both have passed their end on.
struct Duplex {
  support::UniqueFd a;
  support::UniqueFd b;
  Flow a_to_b{};
  Flow b_to_a{};

  Duplex(support::UniqueFd a_fd, support::UniqueFd b_fd) : a(std::move(a_fd)), b(std::move(b_fd)) {
    a_to_b.from = b_to_a.to = a.get();
    a_to_b.to = b_to_a.from = b.get();
  }

  bool Finished() const { return a_to_b.failed || b_to_a.failed || (a_to_b.shut && b_to_a.shut); }

  // What to poll `fd`, which is `a` or `b`, for.
  short Events(int fd) const {
    const Flow& reading = fd == a.get() ? a_to_b : b_to_a;
    const Flow& writing = fd == a.get() ? b_to_a : a_to_b;
    short events = 0;
    if (reading.WantsRead()) events |= POLLIN;
    if (!writing.pending.empty()) events |= POLLOUT;
    return events;
  }

  void Pump(short a_events, short b_events) {
    // An error (a reset) ends the connection; left alone, poll() would
    // report it again at once, forever.
    if (((a_events | b_events) & POLLERR) != 0) {
      a_to_b.failed = true;
      return;
    }
    a_to_b.Pump((a_events & (POLLIN | POLLHUP)) != 0);
    b_to_a.Pump((b_events & (POLLIN | POLLHUP)) != 0);
  }
};

}  // namespace testing_support

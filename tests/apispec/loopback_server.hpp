// Test servers on 127.0.0.1 at ports the kernel picks: a real HTTP server
// that records what reaches it, and sockets that accept nothing.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace apispec::loopback {

struct Received {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  // All values of a header field, in the order they arrived.
  std::vector<std::string> Values(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body = "{}";
};

// Answers every POST with `reply` (and the header "X-Reply: loopback") and
// records every request. Ready to serve when the constructor returns.
class LoopbackServer {
 public:
  explicit LoopbackServer(Reply reply = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string Url() const;
  std::vector<Received> Requests() const;

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Received> requests_;
};

// A socket listening on a fresh loopback port. The kernel completes
// connections to it, but nothing is read or answered unless a test calls
// ServeOneRaw.
struct RawListener {
  support::UniqueFd socket;
  int port = 0;
};
RawListener ListenRaw();

// Accepts one connection, reads one request (its head and a body of
// Content-Length bytes), sends `reply` as it is and returns the request
// exactly as it came over the wire. Gives up after `limit` without traffic.
support::Result<std::string> ServeOneRaw(const RawListener& listener, std::string_view reply,
                                         std::chrono::milliseconds limit);

// A loopback port that was just free and has nothing listening on it.
int ClosedPort();

}  // namespace apispec::loopback

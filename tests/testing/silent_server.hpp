// A loopback TCP server that takes every connection and then says nothing,
// never closing one: a hung server (a spooler that accepts and never
// answers) as its clients see it. So that a client without a time limit of
// its own cannot hang the test, the server gives up after a while: it
// closes every connection and stops listening, and such a client fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace testing_support {

class SilentServer {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing, for `give_up`.
  static support::Result<std::unique_ptr<SilentServer>> Start(std::chrono::milliseconds give_up);
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "127.0.0.1:<port>", e.g. for CUPS_SERVER.
  std::string address() const;
  int Accepted();
  // Waits until `count` connections have been closed by their clients, or
  // until the server gives up; whether the clients closed them.
  bool ClientsLeft(int count);
  bool GaveUp();

 private:
  SilentServer(support::UniqueFd listener, int port, std::chrono::milliseconds give_up);
  void Run(std::chrono::steady_clock::time_point give_up_at);
  void Accept();

  int port_ = 0;
  support::UniqueFd listener_;
  support::UniqueFd wake_;  // eventfd that gets the thread out of poll()

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<support::UniqueFd> connections_;
  int accepted_ = 0;
  int left_ = 0;  // connections their clients closed
  bool gave_up_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace testing_support

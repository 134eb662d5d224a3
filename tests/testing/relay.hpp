// A loopback TCP relay between a client under test and a server, for tests
// of what happens when the network between them goes silent: no data, no
// FIN, no RST, just nothing, which is what a pulled cable or a dead NAT
// mapping looks like from either end.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace testing_support {

// The local port of a connected or bound socket; 0 when it has none.
int LocalPort(int fd);

// A non-blocking TCP listener on 127.0.0.1 at a port of the system's
// choosing, written to `port`. Errors name `what` and the failed call.
support::Result<support::UniqueFd> ListenOnLoopback(std::string_view what, int& port);

class TcpRelay {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing and forwards
  // every accepted connection to target_host:target_port. Throws when the
  // listener cannot be set up.
  TcpRelay(std::string target_host, int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // The local ports of the relay's connections to the target, which the
  // target sees as peer ports (rabbitmqctl list_connections peer_port).
  std::vector<int> UpstreamPorts();

  // Once this returns, nothing more is forwarded on the connections there
  // are, in either direction, and no socket is closed: they stay open and
  // silent until CloseAll() or the relay's end. Connections accepted while
  // silent are held the same way, without reaching the target. What either
  // peer wrote before the call still goes through (on loopback a completed
  // write is already at the relay), so that a test knows on which side of
  // the silence, say, an acknowledgement fell.
  void GoSilent();
  // Connections accepted from now on are forwarded again; those silenced
  // stay silent.
  void Resume();
  // Closes both sockets of every connection, silent or not (the peers see
  // a FIN), and returns once they are closed.
  void CloseAll();

  // Shows a test what a client sends, as it goes through: `connection`
  // numbers the relay's connections from 0 in the order they were accepted.
  using ClientTap = std::function<void(int connection, std::string_view bytes)>;
  // From the next chunk on, every chunk read from a client is handed to `tap`
  // before any of it is forwarded, in the order read; an empty tap ends
  // that. The tap runs on the relay's thread with the relay locked, so it
  // must not call the relay, and once this returns the old tap is not
  // running and will not run again.
  void SetClientTap(ClientTap tap);

  struct Link;

 private:
  void Run();
  void HandleRequests();
  bool RunOnce(std::unique_lock<std::mutex>& lock);
  void AcceptOne();
  void Wake();

  std::string target_host_;
  int target_port_;
  int port_ = 0;
  support::UniqueFd listener_;
  support::UniqueFd wake_;  // eventfd that gets the thread out of poll()

  std::mutex mutex_;
  std::condition_variable handled_;  // a request below was carried out
  bool silent_ = false;
  bool silence_requested_ = false;
  bool close_all_requested_ = false;
  bool stop_ = false;
  ClientTap client_tap_;
  int accepted_ = 0;  // connections so far, for the tap's numbering
  std::vector<std::unique_ptr<Link>> links_;
  std::thread thread_;
};

}  // namespace testing_support

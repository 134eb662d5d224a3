// The udev event monitor: a NETLINK_KOBJECT_UEVENT socket bound to a
// multicast group, read on a thread of its own. Each message is read whole,
// taken only from a root sender, parsed and filtered; admitted events and
// errors are handed to the listener one at a time, without buffering, so
// while the listener is busy further events wait in the socket (which gets a
// large receive buffer, as udev's own tools give theirs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "support/error.hpp"
#include "support/unique_fd.hpp"
#include "udev/matcher.hpp"
#include "udev/uevent.hpp"

namespace udev {

class Monitor {
 public:
  // An admitted event, or an error to report ("Unable to ... uevent, err:
  // ..."). Monitoring goes on after every error.
  using Item = std::variant<Event, support::Error>;

  // Opens the socket and binds it to `group` in the caller's network
  // namespace. The receive buffer is large unless a size is given.
  static support::Result<std::unique_ptr<Monitor>> Open(
      unsigned group = kUdevGroup, std::optional<int> receive_buffer = std::nullopt);
  ~Monitor();  // stops and joins the reading thread
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts reading; call once.
  void Start(Matcher matcher);
  // The next admitted event or error, waiting for it (until `deadline`,
  // when one is given); nothing when the deadline passes first or once
  // stopped.
  std::optional<Item> Next(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Whether Stop was called.
  bool Stopped();
  // Stops reading and wakes Next(). Never blocks: the signal watcher calls
  // it on its way out of the process.
  void Stop();

 private:
  Monitor(support::UniqueFd socket, support::UniqueFd wake);
  void Run(const Matcher& matcher);
  // Waits for a message; false once stopped.
  bool WaitReadable();
  // Waits `ms` milliseconds; false when stopped first.
  bool Pause(int ms);
  void ReadOne(const Matcher& matcher);
  // Reports a failed receive (`what` and the error's text) and goes on.
  void ReportFailure(const char* what, int err);
  // Hands `item` over and waits until the listener has taken it; false when
  // stopped first.
  bool Deliver(Item item);

  support::UniqueFd socket_;
  support::UniqueFd wake_;  // eventfd: gets the thread out of poll()
  std::string buffer_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Item> slot_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace udev
